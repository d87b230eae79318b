#include "common/socket.hpp"

#include <atomic>
#include <vector>

namespace qs {

namespace {

// The set of shared strands of one io_context, made with its first live connection.
class SharedStrands : public boost::asio::io_context::service {
 public:
  static inline boost::asio::io_context::id id;

  explicit SharedStrands(boost::asio::io_context& io) : boost::asio::io_context::service(io) {
    strands_.reserve(kSharedStrands);
    for (std::size_t i = 0; i < kSharedStrands; ++i)
      strands_.push_back(boost::asio::make_strand(io.get_executor()));
  }

  const Strand& next() {
    return strands_[next_.fetch_add(1, std::memory_order_relaxed) % strands_.size()];
  }

 private:
  void shutdown() override {}

  std::vector<Strand> strands_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace

const Strand& sharedStrand(boost::asio::io_context& io) {
  return boost::asio::use_service<SharedStrands>(io).next();
}

}  // namespace qs
