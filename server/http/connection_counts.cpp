#include "http/connection_counts.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

namespace qs::http {

ConnectionCounts::ConnectionCounts(ConnectionLimits limits) : limits_(limits) {}

ConnectionCounts::Place::~Place() {
  owner_->release(key_, exempt_);
}

bool ConnectionCounts::Place::moveTo(std::string_view key) {
  if (!exempt_ && key == key_) return true;
  ConnectionCounts& c = *owner_;
  std::lock_guard lock(c.mu_);
  auto it = c.byAddress_.find(std::string(key));
  const std::size_t held = it == c.byAddress_.end() ? 0 : it->second;
  if (c.limits_.perAddress != 0 && held >= c.limits_.perAddress) return false;
  if (c.scarceLocked() && held >= c.limits_.reserveBelow) return false;
  if (it == c.byAddress_.end()) it = c.byAddress_.emplace(std::string(key), 0).first;
  ++it->second;
  if (!exempt_) {
    auto old = c.byAddress_.find(key_);
    if (old != c.byAddress_.end() && --old->second == 0) c.byAddress_.erase(old);
  }
  key_ = std::string(key);
  exempt_ = false;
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
  ++open_;
  if (!exempt) {
    if (it == byAddress_.end()) it = byAddress_.emplace(key, 0).first;
    ++it->second;
  }
  out.place = std::shared_ptr<Place>(new Place(shared_from_this(), std::move(key), exempt));
  return out;
}

void ConnectionCounts::release(const std::string& key, bool exempt) {
  std::lock_guard lock(mu_);
  --open_;
  if (exempt) return;
  auto it = byAddress_.find(key);
  if (it != byAddress_.end() && --it->second == 0) byAddress_.erase(it);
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
