// Open connections by client address, HTTP and live together, against the process's
// descriptors. One address may hold at most a set number of connections, so that one home
// connection cannot take every descriptor; and the last few descriptors are kept for addresses
// that hold only a few connections, so that a newcomer still gets the page while a crowd
// (or an attacker under the per-address cap) fills the rest.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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

  // One connection's place in the counts, given back when the last copy goes. An exempt one
  // (a connection from the local proxy before its header named the client) counts only
  // towards the descriptors in use.
  class Place {
   public:
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    // Counts the connection against another address from now on; false, leaving it where it
    // was, when that address is at its cap, or holds reserveBelow while the reserve is in use.
    bool moveTo(std::string_view key);
    const std::string& key() const { return key_; }

   private:
    friend class ConnectionCounts;
    Place(std::shared_ptr<ConnectionCounts> owner, std::string key, bool exempt)
        : owner_(std::move(owner)), key_(std::move(key)), exempt_(exempt) {}
    std::shared_ptr<ConnectionCounts> owner_;
    std::string key_;
    bool exempt_;
  };

  enum class Refusal { none, perAddress, reserve };
  struct Admitted {
    std::shared_ptr<Place> place;  // none when refused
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
  void release(const std::string& key, bool exempt);

  ConnectionLimits limits_;
  mutable std::mutex mu_;
  std::size_t open_ = 0;
  std::unordered_map<std::string, std::size_t> byAddress_;
};

// The limits with the descriptors this process may open now and those it holds besides its
// connections, read from the system; the reserve is about one in a hundred of them.
ConnectionLimits withSystemDescriptors(ConnectionLimits limits);

}  // namespace qs::http
