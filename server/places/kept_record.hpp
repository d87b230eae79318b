// The stored form of what a restart keeps of one queue, and of the header beside it.
//
// A kept record is a version byte and then fields, each a tag, a length and that many bytes:
// integers as zigzag varints, lists of integers as varints one after another, lists of reals as
// 8-byte IEEE doubles, text as its bytes; an entry is a field whose bytes are the entry's own
// fields. A reader skips tags it does not know, so a field can be added without a new version;
// the version changes only when a field changes its meaning, and a reader refuses a version newer
// than its own. Tokens are never written: an entry holds the keyed digest of its token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/digest.hpp"
#include "common/result.hpp"
#include "queue/queue_state.hpp"

namespace qs::places {

// The store's bucket of kept places, beside "queues", and the key of its header: queue
// identifiers are hexadecimal digits, so no queue is ever called "#".
inline constexpr std::string_view kBucket = "places";
inline constexpr std::string_view kHeaderKey = "#";

inline constexpr uint8_t kRecordVersion = 1;

// Writes the kept state; an entry that still knows its token is written with the token's digest.
std::string encodeKept(const queue::KeptState& kept, const TokenDigest& digest);

// Reads a record back and checks that it makes sense as a queue: numbers ascend and are unique
// and at most the counter, identifiers are unique, every status is a known one and agrees with
// its grace period's start, digests have their length. The error says which and why.
Result<queue::KeptState> decodeKept(std::string_view record);

// The header of the kept records: the key of the token digests, and the last time the server
// was known to hold what the records say (Unix milliseconds).
struct KeptHeader {
  std::string digestKey;
  int64_t aliveAt = 0;
};
std::string encodeHeader(const KeptHeader& h);
Result<KeptHeader> decodeHeader(std::string_view record);

}  // namespace qs::places
