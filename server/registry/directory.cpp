#include "registry/directory.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <utility>

#include "registry/registry.hpp"

namespace qs::registry {

namespace {

constexpr std::size_t kMinSlots = 16;

std::string_view idOf(const Directory::Ptr& p) {
  return p->meta.ID;
}

// Slots needed for n instances at most seven in eight full.
std::size_t slotsFor(std::size_t n) {
  return std::bit_ceil(std::max(kMinSlots, n + n / 7 + 1));
}

}  // namespace

std::size_t Directory::home(std::string_view id) const {
  return std::hash<std::string_view>{}(id) & (slots_.size() - 1);
}

std::size_t Directory::probe(std::string_view id) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(id);
  while (slots_[i] && idOf(slots_[i]) != id) i = (i + 1) & mask;
  return i;
}

const Directory::Ptr* Directory::find(std::string_view id) const {
  if (size_ == 0) return nullptr;
  const Ptr& p = slots_[probe(id)];
  return p ? &p : nullptr;
}

Directory::Ptr Directory::put(Ptr q) {
  if (slotsFor(size_ + 1) > slots_.size()) grow(slotsFor(size_ + 1));
  Ptr& slot = slots_[probe(idOf(q))];
  if (!slot) ++size_;
  return std::exchange(slot, std::move(q));
}

Directory::Ptr Directory::take(std::string_view id) {
  if (size_ == 0) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = probe(id);
  Ptr out = std::move(slots_[hole]);
  if (!out) return nullptr;
  --size_;
  // Every instance after the hole whose probe passes through it moves back into it, so that no
  // probe meets an empty slot before the instance it looks for.
  for (std::size_t j = (hole + 1) & mask; slots_[j]; j = (j + 1) & mask) {
    const std::size_t k = home(idOf(slots_[j]));
    const bool staysPut = hole < j ? (k > hole && k <= j) : (k > hole || k <= j);
    if (staysPut) continue;
    slots_[hole] = std::move(slots_[j]);
    hole = j;
  }
  return out;
}

void Directory::reserve(std::size_t n) {
  if (slotsFor(n) > slots_.size()) grow(slotsFor(n));
}

void Directory::clear() {
  slots_.clear();
  slots_.shrink_to_fit();
  size_ = 0;
}

void Directory::grow(std::size_t slots) {
  std::vector<Ptr> old = std::exchange(slots_, std::vector<Ptr>(slots));
  for (Ptr& p : old) {
    if (p) slots_[probe(idOf(p))] = std::move(p);
  }
}

}  // namespace qs::registry
