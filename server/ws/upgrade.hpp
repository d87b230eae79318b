// The server side of the WebSocket opening handshake: the checks on the upgrade request,
// the accept value and the exact 101 reply. The HTTP layer writes the bytes.
#pragma once

#include <string>
#include <string_view>

#include "common/text.hpp"

namespace qs::ws {

// The request fields the checks need. For Connection and Upgrade, all header fields of
// that name joined with ","; for version and key, the first field. Missing = empty.
struct UpgradeRequest {
  std::string_view method, connection, upgrade, version, key;
  // The request carries an Origin that names another site (the HTTP layer decides).
  bool crossSite = false;
};

// status 0: upgrade accepted, accept holds the Sec-WebSocket-Accept value.
// Otherwise 400, 403 or 405; the HTTP layer answers with the plain-text error reply carrying
// statusText(status) and the header "Sec-Websocket-Version: 13".
struct UpgradeCheck {
  int status = 0;
  std::string accept;
};

UpgradeCheck checkUpgrade(const UpgradeRequest& r);

// "Bad Request", "Forbidden", "Method Not Allowed", "Internal Server Error" for the statuses
// above: the one table of reason phrases.
using qs::statusText;

// The accept value for a client key: base64(SHA-1(key + the fixed GUID)).
std::string acceptValue(std::string_view key);

// The whole 101 reply, ending with the empty line; no other header.
std::string switchingProtocolsReply(std::string_view accept);

// True when the comma-separated list holds the token, letter case ignored.
bool headerHasToken(std::string_view list, std::string_view token);

}  // namespace qs::ws
