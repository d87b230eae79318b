// Open connections by client address, HTTP and live together, against the process's
// descriptors. One address may hold at most a set number of connections, so that one home
// connection cannot take every descriptor; and the last few descriptors are kept for addresses
// that hold only a few connections, so that a newcomer still gets the page while a crowd
// (or an attacker under the per-address cap) fills the rest.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qs::http {

struct ConnectionLimits {
  // Connections one client address may hold; 0: no such cap.
  unsigned perAddress = 256;
  // Descriptors this process may open (0: no reserve is kept), of which reserve are only for
  // addresses holding fewer than reserveBelow connections. baseline counts the descriptors that
  // are no connections (the listeners, the store, the event loop).
  std::size_t descriptors = 0;
  std::size_t reserve = 0;
  std::size_t baseline = 0;
  unsigned reserveBelow = 8;
};

class ConnectionCounts : public std::enable_shared_from_this<ConnectionCounts> {
 public:
  explicit ConnectionCounts(ConnectionLimits limits);

  // One connection's place in the counts, given back when it goes (a moved-from one holds
  // none). An exempt one (a connection from the local proxy before its header named the
  // client) counts only towards the descriptors in use. A live connection keeps its place for
  // hours, so it is two words: the counts, which last as long as any place does, and the
  // address's entry in them, not a copy of its key.
  class Place {
   public:
    ~Place();
    Place(Place&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          entry_(std::exchange(other.entry_, nullptr)) {}
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    // Counts the connection against another address from now on; false, leaving it where it
    // was, when that address is at its cap, or holds reserveBelow while the reserve is in use.
    bool moveTo(std::string_view key);

   private:
    friend class ConnectionCounts;
    using Entry = std::pair<const std::string, std::size_t>;
    Place(ConnectionCounts* owner, Entry* entry) : owner_(owner), entry_(entry) {}
    ConnectionCounts* owner_;  // none once moved from
    Entry* entry_;             // the address counted against; none while exempt
  };

  enum class Refusal { none, perAddress, reserve };
  struct Admitted {
    std::optional<Place> place;  // none when refused
    Refusal refusal = Refusal::none;
    // Whether few descriptors are left: a refusal then closes at once instead of answering.
    bool scarce = false;
  };
  // A new connection from the address with this key (common/address.hpp's key), or exempt.
  Admitted admit(std::string key, bool exempt);

  std::size_t open() const;
  std::size_t of(std::string_view key) const;

 private:
  bool scarceLocked() const;
  void release(Place::Entry* entry);
  void dropLocked(Place::Entry* entry);

  ConnectionLimits limits_;
  mutable std::mutex mu_;
  std::size_t open_ = 0;
  // The counts themselves while any place is out: the last place to go may outlive the server.
  std::shared_ptr<ConnectionCounts> self_;
  // Entries are erased when their count falls to 0; until then places point at them.
  std::unordered_map<std::string, std::size_t> byAddress_;
};

// The limits with the descriptors this process may open now and those it holds besides its
// connections, read from the system; the reserve is about one in a hundred of them.
ConnectionLimits withSystemDescriptors(ConnectionLimits limits);

}  // namespace qs::http
