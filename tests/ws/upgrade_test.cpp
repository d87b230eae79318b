/*
 * Checks the server side of the WebSocket opening handshake: the accept value for a key, the
 * status for a request, the status texts and the exact bytes of the 101 reply. The request table
 * starts from one valid request and spoils one or two fields per row. Rows with two faults pin the
 * order of the checks, since the status shows which fault was found first. An accepted row is
 * compared with acceptValue, which has its own test against a fixed answer.
 */
#include "ws/upgrade.hpp"

#include <gtest/gtest.h>

namespace qs::ws {
namespace {

// 24 characters with two of padding stand for 5 * 3 + 1 = 16 bytes, the length a key must have.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// The values go in by position, so reordering the string fields of UpgradeRequest would still
// compile but fill the wrong ones.
UpgradeRequest good() {
  return {"GET", "Upgrade", "websocket", "13", kKey};
}

TEST(Upgrade, AcceptValueOfTheHandshakeExample) {
  EXPECT_EQ(acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Upgrade, Checks) {
  struct Case {
    const char* name;
    UpgradeRequest req;
    // 0 means the upgrade is accepted; otherwise the HTTP status of the refusal.
    int status;
  };
  // Each call changes a fresh copy, so no row sees another's change.
  auto with = [](auto change) {
    UpgradeRequest r = good();
    change(r);
    return r;
  };
  // The 17-byte key also has 24 characters, so text length alone cannot tell it from a valid one.
  const Case cases[] = {
      {"plain request", good(), 0},
      {"connection list, any case", with([](auto& r) { r.connection = "keep-alive, UPGRADE"; }), 0},
      {"connection fields joined", with([](auto& r) { r.connection = "keep-alive,Upgrade"; }), 0},
      {"upgrade token in a list", with([](auto& r) { r.upgrade = "h2c, WebSocket"; }), 0},
      {"blanks around tokens", with([](auto& r) { r.connection = " \tupgrade\t "; }), 0},
      {"no connection header", with([](auto& r) { r.connection = ""; }), 400},
      {"connection holds upgrade only as a part",
       with([](auto& r) { r.connection = "upgrades, keep-alive"; }), 400},
      {"no upgrade header", with([](auto& r) { r.upgrade = ""; }), 400},
      {"upgrade to something else", with([](auto& r) { r.upgrade = "h2c"; }), 400},
      {"HEAD with upgrade headers", with([](auto& r) { r.method = "HEAD"; }), 405},
      {"POST with upgrade headers", with([](auto& r) { r.method = "POST"; }), 405},
      {"HEAD without upgrade headers is a bad request first", with([](auto& r) {
         // Expecting 400, not 405, puts the upgrade headers before the method.
         r.method = "HEAD";
         r.connection = "";
       }),
       400},
      {"method before version", with([](auto& r) {
         r.method = "HEAD";
         r.version = "8";
       }),
       405},
      {"no version", with([](auto& r) { r.version = ""; }), 400},
      {"old version", with([](auto& r) { r.version = "8"; }), 400},
      {"version in a list", with([](auto& r) { r.version = "8, 13"; }), 0},
      {"other origins are fine", good(), 0},
      {"another site", with([](auto& r) { r.crossSite = true; }), 403},
      {"method before the site", with([](auto& r) {
         r.crossSite = true;
         r.method = "HEAD";
       }),
       405},
      {"version before the site", with([](auto& r) {
         r.crossSite = true;
         r.version = "8";
       }),
       400},
      {"the site before the key", with([](auto& r) {
         // With the rows above, this fixes the order: upgrade headers, method, version, site, key.
         r.crossSite = true;
         r.key = "";
       }),
       403},
      {"no key", with([](auto& r) { r.key = ""; }), 400},
      {"key of 15 bytes", with([](auto& r) { r.key = "YWJjZGVmZ2hpamtsbW5v"; }), 400},
      {"key of 17 bytes", with([](auto& r) { r.key = "YWJjZGVmZ2hpamtsbW5vcHE="; }), 400},
      {"key without padding", with([](auto& r) { r.key = "dGhlIHNhbXBsZSBub25jZQ"; }), 400},
      {"key not base64", with([](auto& r) { r.key = "dGhlIHNhbXBsZSBub25jZ!=="; }), 400},
      {"url-safe alphabet", with([](auto& r) { r.key = "-_-_-_-_-_-_-_-_-_-_-w=="; }), 400},
      {"standard alphabet", with([](auto& r) { r.key = "+/+/+/+/+/+/+/+/+/+/+w=="; }), 0},
  };
  for (const auto& c : cases) {
    UpgradeCheck got = checkUpgrade(c.req);
    EXPECT_EQ(got.status, c.status) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(got.accept, acceptValue(c.req.key)) << c.name;
    } else {
      // A refusal must carry no accept value.
      EXPECT_TRUE(got.accept.empty()) << c.name;
    }
  }
}

TEST(Upgrade, StatusTexts) {
  EXPECT_EQ(statusText(400), "Bad Request");
  EXPECT_EQ(statusText(403), "Forbidden");
  EXPECT_EQ(statusText(405), "Method Not Allowed");
  EXPECT_EQ(statusText(500), "Internal Server Error");
}

TEST(Upgrade, SwitchingProtocolsBytes) {
  // Compared whole, so header order, each CRLF and the blank line ending the headers all count.
  EXPECT_EQ(switchingProtocolsReply("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "\r\n");
}

}  // namespace
}  // namespace qs::ws
