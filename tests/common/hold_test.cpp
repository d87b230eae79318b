#include "common/hold.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace qs {
namespace {

// Gives back its ticket when it ends, as a connection's place in the counts does; a moved-from
// one gives back nothing.
struct Ticket {
  explicit Ticket(int* given) : given(given) {}
  Ticket(Ticket&& o) noexcept : given(std::exchange(o.given, nullptr)) {}
  ~Ticket() {
    if (given) ++*given;
  }
  int* given;
};

// Whatever happens to the holds, each ticket is given back exactly once: when the hold that
// has it last ends or lets it go, never by a hold it was moved out of.
TEST(Hold, GivesItsValueBackExactlyOnce) {
  struct Case {
    const char* name;
    void (*run)(int& first, int& second);
    int secondGiven;  // by the end
  };
  const Case cases[] = {
      {"ends",
       [](int& first, int&) {
         Hold h(Ticket{&first});
         EXPECT_EQ(first, 0);
       },
       0},
      {"moved into another",
       [](int& first, int&) {
         Hold a(Ticket{&first});
         Hold b(std::move(a));
         EXPECT_FALSE(a);
         EXPECT_TRUE(b);
         a = Hold();
         EXPECT_EQ(first, 0);
       },
       0},
      {"reset",
       [](int& first, int&) {
         Hold h(Ticket{&first});
         h.reset();
         EXPECT_FALSE(h);
         EXPECT_EQ(first, 1);
       },
       0},
      {"overwritten by a move",
       [](int& first, int& second) {
         Hold a(Ticket{&first});
         Hold b(Ticket{&second});
         a = std::move(b);
         EXPECT_EQ(first, 1);
         EXPECT_EQ(second, 0);
       },
       1},
  };
  for (const Case& c : cases) {
    int first = 0, second = 0;
    c.run(first, second);
    EXPECT_EQ(first, 1) << c.name;
    EXPECT_EQ(second, c.secondGiven) << c.name;
  }
}

TEST(Hold, KeepsAnOwningPointerAlive) {
  auto shared = std::make_shared<int>(7);
  std::weak_ptr<int> watch = shared;
  Hold h(std::move(shared));
  EXPECT_FALSE(watch.expired());
  Hold moved(std::move(h));
  EXPECT_FALSE(watch.expired());
  moved.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace qs
