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

std::size_t Directory::probe(std::string_view id, uint8_t& tag) const {
  const std::size_t hash = std::hash<std::string_view>{}(id);
  const std::size_t mask = slots_.size() - 1;
  tag = static_cast<uint8_t>(0x80 | (hash >> (8 * sizeof hash - 7)));
  std::size_t i = hash & mask;
  // An instance is read only when its tag matches: seven bits of the hash spare the probe a
  // miss in the cache at nearly every slot it passes.
  while (tags_[i] != 0 && (tags_[i] != tag || idOf(slots_[i]) != id)) i = (i + 1) & mask;
  return i;
}

const Directory::Ptr* Directory::find(std::string_view id) const {
  if (size_ == 0) return nullptr;
  uint8_t tag;
  const Ptr& p = slots_[probe(id, tag)];
  return p ? &p : nullptr;
}

Directory::Ptr Directory::put(Ptr q) {
  if (slotsFor(size_ + 1) > slots_.size()) grow(slotsFor(size_ + 1));
  uint8_t tag;
  const std::size_t i = probe(idOf(q), tag);
  if (!slots_[i]) ++size_;
  tags_[i] = tag;
  return std::exchange(slots_[i], std::move(q));
}

Directory::Ptr Directory::take(std::string_view id) {
  if (size_ == 0) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  uint8_t tag;
  std::size_t hole = probe(id, tag);
  Ptr out = std::move(slots_[hole]);
  if (!out) return nullptr;
  --size_;
  tags_[hole] = 0;
  // Every instance after the hole whose probe passes through it moves back into it, so that no
  // probe meets an empty slot before the instance it looks for.
  for (std::size_t j = (hole + 1) & mask; slots_[j]; j = (j + 1) & mask) {
    const std::size_t k = home(idOf(slots_[j]));
    const bool staysPut = hole < j ? (k > hole && k <= j) : (k > hole || k <= j);
    if (staysPut) continue;
    slots_[hole] = std::move(slots_[j]);
    tags_[hole] = std::exchange(tags_[j], 0);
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
  tags_.clear();
  tags_.shrink_to_fit();
  size_ = 0;
}

void Directory::grow(std::size_t slots) {
  std::vector<Ptr> old = std::exchange(slots_, std::vector<Ptr>(slots));
  tags_.assign(slots, 0);
  for (Ptr& p : old) {
    if (!p) continue;
    uint8_t tag;
    const std::size_t i = probe(idOf(p), tag);
    tags_[i] = tag;
    slots_[i] = std::move(p);
  }
}

}  // namespace qs::registry
