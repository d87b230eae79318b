// Something a connection keeps for as long as it lives and gives back when it ends (its place
// in the per-address counts), whatever its type, kept inline: a live connection holds it for
// hours, and this costs no allocation of its own. Move-only; takes a nothrow-movable value of
// at most kSize bytes.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace qs {

class Hold {
 public:
  static constexpr std::size_t kSize = 16;

  Hold() = default;
  template <class T, class V = std::decay_t<T>>
  requires(!std::is_same_v<V, Hold>) explicit Hold(T&& value) {
    static_assert(sizeof(V) <= kSize && alignof(V) <= alignof(void*));
    static_assert(std::is_nothrow_move_constructible_v<V>);
    ::new (static_cast<void*>(bytes_)) V(std::forward<T>(value));
    ops_ = [](void* from, void* to) noexcept {
      V* v = std::launder(static_cast<V*>(from));
      if (to) ::new (to) V(std::move(*v));
      v->~V();
    };
  }
  Hold(Hold&& other) noexcept { take(other); }
  Hold& operator=(Hold&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { reset(); }

  // Gives the value back now.
  void reset() noexcept {
    if (!ops_) return;
    auto ops = std::exchange(ops_, nullptr);
    ops(bytes_, nullptr);
  }
  explicit operator bool() const { return ops_ != nullptr; }

 private:
  void take(Hold& other) noexcept {
    if (!other.ops_) return;
    other.ops_(other.bytes_, bytes_);
    ops_ = std::exchange(other.ops_, nullptr);
  }

  alignas(void*) unsigned char bytes_[kSize];
  // Moves the value to `to` and ends it where it was; with no `to`, only ends it.
  void (*ops_)(void* from, void* to) noexcept = nullptr;
};

}  // namespace qs
