// Keyed digests of participant tokens: what the store keeps instead of a token. HMAC-SHA-256
// under a key of the store's own, so that a copy of the file yields no token and no digest can
// be computed ahead of time for another store.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qs {

class TokenDigest {
 public:
  // key: random bytes kept with the digests. An empty key is an error the caller avoids.
  explicit TokenDigest(std::string_view key);
  ~TokenDigest();
  TokenDigest(const TokenDigest&) = delete;
  TokenDigest& operator=(const TokenDigest&) = delete;

  // The 32-byte digest of token. Any thread.
  std::string operator()(std::string_view token) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Compares two digests in time that does not depend on where they differ.
bool sameDigest(std::string_view a, std::string_view b);

}  // namespace qs
