#include "http/connection_counts.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

namespace qs::http {

ConnectionCounts::ConnectionCounts(ConnectionLimits limits) : limits_(limits) {}

ConnectionCounts::Place::~Place() {
  if (owner_) owner_->release(entry_);
}

bool ConnectionCounts::Place::moveTo(std::string_view key) {
  if (entry_ && key == entry_->first) return true;
  ConnectionCounts& c = *owner_;
  std::lock_guard lock(c.mu_);
  auto it = c.byAddress_.find(std::string(key));
  const std::size_t held = it == c.byAddress_.end() ? 0 : it->second;
  if (c.limits_.perAddress != 0 && held >= c.limits_.perAddress) return false;
  if (c.scarceLocked() && held >= c.limits_.reserveBelow) return false;
  if (it == c.byAddress_.end()) it = c.byAddress_.emplace(std::string(key), 0).first;
  ++it->second;
  if (entry_) c.dropLocked(entry_);
  entry_ = &*it;
  return true;
}

bool ConnectionCounts::scarceLocked() const {
  if (limits_.descriptors == 0) return false;
  const std::size_t used = limits_.baseline + open_;
  return used + limits_.reserve >= limits_.descriptors;
}

ConnectionCounts::Admitted ConnectionCounts::admit(std::string key, bool exempt) {
  std::lock_guard lock(mu_);
  Admitted out;
  out.scarce = scarceLocked();
  std::size_t held = 0;
  auto it = byAddress_.find(key);
  if (!exempt && it != byAddress_.end()) held = it->second;
  if (!exempt && limits_.perAddress != 0 && held >= limits_.perAddress) {
    out.refusal = Refusal::perAddress;
    return out;
  }
  // The reserve is for addresses that hold few connections; the local proxy's connections
  // stand for many people and are let in.
  if (out.scarce && !exempt && held >= limits_.reserveBelow) {
    out.refusal = Refusal::reserve;
    return out;
  }
  if (open_++ == 0) self_ = shared_from_this();
  Place::Entry* entry = nullptr;
  if (!exempt) {
    if (it == byAddress_.end()) it = byAddress_.emplace(std::move(key), 0).first;
    ++it->second;
    entry = &*it;
  }
  out.place.emplace(Place(this, entry));
  return out;
}

void ConnectionCounts::release(Place::Entry* entry) {
  std::shared_ptr<ConnectionCounts> last;  // may end these counts, once the lock is let go
  std::lock_guard lock(mu_);
  if (entry) dropLocked(entry);
  if (--open_ == 0) last = std::move(self_);
}

void ConnectionCounts::dropLocked(Place::Entry* entry) {
  if (--entry->second > 0) return;
  // Pointers to the entries stay valid as the table grows; only this one goes.
  byAddress_.erase(byAddress_.find(entry->first));
}

std::size_t ConnectionCounts::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t ConnectionCounts::of(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = byAddress_.find(std::string(key));
  return it == byAddress_.end() ? 0 : it->second;
}

ConnectionLimits withSystemDescriptors(ConnectionLimits limits) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return limits;
  limits.descriptors = static_cast<std::size_t>(lim.rlim_cur);
  limits.reserve = std::max<std::size_t>(4, limits.descriptors / 100);
  std::size_t held = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++held;
    closedir(d);
    held = held >= 3 ? held - 3 : 0;  // ".", ".." and the directory's own descriptor
  }
  // The threads that start after this (the pool's event descriptors, the store's thread, the
  // operator's listener) take a few more.
  limits.baseline = held + 16;
  return limits;
}

}  // namespace qs::http
