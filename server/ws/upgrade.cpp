/*
 * Decides whether a request may switch to WebSocket and builds the text that confirms the switch.
 * checkUpgrade tests the request fields in a fixed order and stops at the first failure; a request
 * that passes gets its accept string from acceptValue, for use in switchingProtocolsReply. Base64
 * runs both ways here: the client's key is decoded only to measure it, and the digest is encoded
 * for the reply.
 */
#include "ws/upgrade.hpp"

#include <array>
#include <boost/uuid/detail/sha1.hpp>
#include <cstdint>
#include <optional>

namespace qs::ws {

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  auto pos = kAlphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// Standard base64 with padding; nullopt for anything else.
std::optional<std::string> base64Decode(std::string_view s) {
  // An empty string passes this test and decodes to an empty result, not nullopt.
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    // Padding counts only at the end of the last group; a '=' elsewhere fails the alphabet lookup
    // below. "QQ==" has pad 2: v becomes 0x410000 and one byte, 'A', comes out.
    if (last && s[i + 3] == '=') pad = (s[i + 2] == '=') ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = 0;
      if (k < 4 - pad) {
        d = base64Value(s[i + k]);
        if (d < 0) return std::nullopt;
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

std::string base64Encode(const uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (std::size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(p[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? kAlphabet[v & 63] : '=');
  }
  return out;
}

}  // namespace

bool headerHasToken(std::string_view list, std::string_view token) {
  while (true) {
    // Without a comma, substr(0, npos) takes the whole rest, so the last item is still compared
    // before the loop ends.
    auto comma = list.find(',');
    if (equalFold(trimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

UpgradeCheck checkUpgrade(const UpgradeRequest& r) {
  // The order matters: a HEAD with the upgrade headers is told 405, a plain GET 400.
  if (!headerHasToken(r.connection, "upgrade")) return {400, {}};
  if (!headerHasToken(r.upgrade, "websocket")) return {400, {}};
  if (r.method != "GET") return {405, {}};
  if (!headerHasToken(r.version, "13")) return {400, {}};
  // A page of another site may not open the live channel in its visitors' browsers; clients
  // that send no Origin (not browsers) are let through.
  if (r.crossSite) return {403, {}};
  if (r.key.empty()) return {400, {}};
  auto raw = base64Decode(r.key);
  // Sixteen bytes take 24 characters of base64, the last two of them '='.
  if (!raw || raw->size() != 16) return {400, {}};
  return {0, acceptValue(r.key)};
}

std::string acceptValue(std::string_view key) {
  boost::uuids::detail::sha1 h;
  // The key is hashed as the characters the client sent, not as the 16 bytes they decode to.
  h.process_bytes(key.data(), key.size());
  h.process_bytes(kGuid.data(), kGuid.size());
  boost::uuids::detail::sha1::digest_type d;
  h.get_digest(d);
  std::array<uint8_t, 20> bytes{};
  for (int i = 0; i < 5; ++i) {
    // Each digest word is written highest byte first, whatever the machine's own byte order: the
    // shifts are 24, 16, 8 and 0.
    for (int k = 0; k < 4; ++k) bytes[i * 4 + k] = static_cast<uint8_t>(d[i] >> (24 - 8 * k));
  }
  return base64Encode(bytes.data(), bytes.size());
}

std::string switchingProtocolsReply(std::string_view accept) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  out.append(accept);
  out.append("\r\n\r\n");
  return out;
}

}  // namespace qs::ws
