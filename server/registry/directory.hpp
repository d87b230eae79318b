// The live queues by identifier: an open-addressing table of the instances themselves, keyed by
// the identifier each instance holds. A city's idle queues cost their instances and one slot of
// sixteen bytes each, where a node-based map would add a node, a copy of the key and a bucket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace qs::registry {

struct QueueInstance;

class Directory {
 public:
  using Ptr = std::shared_ptr<QueueInstance>;

  // The instance with this identifier, or null.
  const Ptr* find(std::string_view id) const;
  // Puts q in, in place of one with the same identifier, which it returns.
  Ptr put(Ptr q);
  // Takes out the instance with this identifier; null when there is none.
  Ptr take(std::string_view id);

  // Room for n instances without growing.
  void reserve(std::size_t n);
  std::size_t size() const { return size_; }
  void clear();

  // Calls f(const Ptr&) for every instance, in no order; f must not change the table.
  template <class F>
  void forEach(F&& f) const {
    for (const Ptr& p : slots_) {
      if (p) f(p);
    }
  }

 private:
  // Linear probing over a power-of-two number of slots, at most seven in eight of them used.
  std::size_t home(std::string_view id) const;
  // The slot holding id, or the empty slot where the probe for it ends; tag is id's.
  std::size_t probe(std::string_view id, uint8_t& tag) const;
  void grow(std::size_t slots);

  std::vector<Ptr> slots_;
  // Beside each slot: 0 when it is empty, else the top bit and seven bits of its id's hash.
  std::vector<uint8_t> tags_;
  std::size_t size_ = 0;
};

}  // namespace qs::registry
