// The stored form of kept places: what goes in comes back, no token is ever written, and a
// record that no server writes is refused with a reason that names the fault.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "places/kept_record.hpp"

namespace qs::places {
namespace {

const TokenDigest& digest() {
  static TokenDigest d("a key of thirty-two bytes, about.");
  return d;
}

// An entry's status as records hold it, field 5 as text; so every record written so far reads.
const std::string kActiveField = std::string("\x05\x06") + "active";
// The second byte is the length of the text: 6 for active, 0x0f = 15 for pending_removal. The
// parts are joined with + because a hex escape takes in every hex digit that follows, so the a and
// c of active would become part of \x06.
const std::string kPendingField = std::string("\x05\x0f") + "pending_removal";

// Fills the token in the clear and leaves tokenDigest alone, so encodeKept has to make the digest
// itself. JoinedAt shifts with the number, so that mixed-up entries would show.
queue::Entry entry(std::string id, int64_t number, std::string token) {
  queue::Entry e;
  e.ID = std::move(id);
  e.Number = number;
  e.Name = "Аня " + std::to_string(number);
  e.JoinedAt = 1'700'000'000'000 + number;
  e.Status = queue::EntryStatus::active;
  e.token = std::move(token);
  e.owner = "192.0.2.7";
  return e;
}

// Three entries: the head marked gone by number 3, the second with a vote below the threshold.
queue::KeptState sample() {
  // The refusal cases lean on these values: the numbers rise 4, 7, 9 and the counter equals the
  // last of them, so a counter of 8 is enough to break the record. A gap of 0 is valid, a negative
  // one is not.
  queue::KeptState k;
  k.takenAt = 1'700'000'100'000;
  k.counter = 9;
  k.completedSlots = {12.5, 0.25, 300};
  k.departures.lastMs = 1'700'000'090'000;
  k.departures.intervalsMs = {1000, 2000, 0, 45000};
  k.entries.push_back(entry("aaaaaaaaaaaaaaaa", 4, "00112233445566778899aabbccddeeff"));
  k.entries.push_back(entry("bbbbbbbbbbbbbbbb", 7, "ffeeddccbbaa99887766554433221100"));
  k.entries.push_back(entry("cccccccccccccccc", 9, "0123456789abcdef0123456789abcdef"));
  k.entries[0].Status = queue::EntryStatus::pendingRemoval;
  k.entries[0].PendingBy = {9};
  k.entries[0].PendingAt = 1'700'000'095'000;
  // A vote below the threshold fills PendingBy but leaves the status active and PendingAt unset.
  k.entries[1].PendingBy = {4};
  k.entries[1].owner = "2001:db8::/64";
  // What keeps an address from starting removal after removal: who started the grace period,
  // and who may not mark or vote against a restored entry, until when.
  k.entries[0].startedBy = "192.0.2.7";
  k.entries[2].immuneFrom = {4, 7};
  k.entries[2].immuneOwners = {"192.0.2.7", "2001:db8::/64"};
  k.entries[2].immuneUntil = 1'700'000'400'000;
  return k;
}

TEST(KeptRecordTest, WhatIsWrittenReadsBackWithDigestsInPlaceOfTokens) {
  const queue::KeptState k = sample();
  const std::string record = encodeKept(k, digest());
  for (const auto& e : k.entries) EXPECT_EQ(record.find(e.token), std::string::npos) << e.token;
  // Both field texts must occur literally: a round trip alone would still pass if encoder and
  // decoder changed the spelling together, and records already stored would stop reading.
  EXPECT_NE(record.find(kPendingField), std::string::npos);
  EXPECT_NE(record.find(kActiveField), std::string::npos);

  auto back = decodeKept(record);
  ASSERT_TRUE(back) << back.message();
  EXPECT_EQ(back->takenAt, k.takenAt);
  EXPECT_EQ(back->counter, k.counter);
  EXPECT_EQ(back->completedSlots, k.completedSlots);
  EXPECT_EQ(back->departures.lastMs, k.departures.lastMs);
  EXPECT_EQ(back->departures.intervalsMs, k.departures.intervalsMs);
  ASSERT_EQ(back->entries.size(), k.entries.size());
  for (std::size_t i = 0; i < k.entries.size(); ++i) {
    const queue::Entry &a = k.entries[i], &b = back->entries[i];
    SCOPED_TRACE(a.ID);
    EXPECT_EQ(b.ID, a.ID);
    EXPECT_EQ(b.Number, a.Number);
    EXPECT_EQ(b.Name, a.Name);
    EXPECT_EQ(b.JoinedAt, a.JoinedAt);
    EXPECT_EQ(b.Status, a.Status);
    EXPECT_EQ(b.PendingBy, a.PendingBy);
    EXPECT_EQ(b.PendingAt, a.PendingAt);
    EXPECT_EQ(b.owner, a.owner);
    EXPECT_EQ(b.startedBy, a.startedBy);
    EXPECT_EQ(b.immuneFrom, a.immuneFrom);
    EXPECT_EQ(b.immuneOwners, a.immuneOwners);
    EXPECT_EQ(b.immuneUntil, a.immuneUntil);
    EXPECT_TRUE(b.token.empty());
    // Compared with the digest of the original token under the same key, since decoding gives back
    // no token.
    EXPECT_EQ(b.tokenDigest, digest()(a.token));
  }
  // An entry restored once and written again keeps its digest as it was.
  EXPECT_EQ(encodeKept(*back, digest()), record);
}

TEST(KeptRecordTest, DigestsDependOnTheKey) {
  TokenDigest other("another key of thirty-two bytes.");
  EXPECT_NE(other("0123456789abcdef0123456789abcdef"),
            digest()("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(digest()("x").size(), 32u);
}

// Appends one field (tag, raw body) to a record or to its last entry.
std::string field(uint8_t tag, std::string_view body) {
  std::string f;
  f.push_back(static_cast<char>(tag));
  f.push_back(static_cast<char>(body.size()));
  f.append(body);
  return f;
}

TEST(KeptRecordTest, FieldsOfALaterServerAreSkipped) {
  queue::KeptState k = sample();
  // Only the head stays, while its PendingBy still names number 9: the decoder accepts a mark by
  // someone who is not among the entries.
  k.entries.resize(1);
  std::string record = encodeKept(k, digest());
  // Tag 60 comes after the complete entry, hence at queue level.
  record += field(60, "queue-level news");
  auto back = decodeKept(record);
  ASSERT_TRUE(back) << back.message();
  EXPECT_EQ(back->entries.size(), 1u);
}

TEST(KeptRecordTest, RecordsNoServerWritesAreRefusedWithTheirReason) {
  // record is a function so that it is built inside the loop, under the trace that names the case;
  // reason need only be a part of the message.
  struct Case {
    const char* name;
    std::function<std::string()> record;
    const char* reason;
  };
  // encodeKept writes a faulty state as it stands, so the refusal has to come from decodeKept.
  // change is captured by value because the returned function runs after this call has ended.
  auto with = [](std::function<void(queue::KeptState&)> change) {
    return [change] {
      queue::KeptState k = sample();
      change(k);
      return encodeKept(k, digest());
    };
  };
  const std::string good = encodeKept(sample(), digest());
  // The record comes by value, so good stays whole for the other cases. With tag 0x63 in place of
  // 5 the text sits in a field that is not the status, and the entry is left without one.
  auto statusOfSeven = [](std::string record, std::string_view in) {
    const std::size_t at = record.find(kActiveField);
    EXPECT_NE(at, std::string::npos);
    return record.replace(at, in.size(), in);
  };
  // The first byte is the version, so good.substr(1) behind another byte changes nothing else.
  // Bytes added after good stand at queue level: 0x01 0x7f announces 127 bytes that do not follow,
  // field 2 gets a complete integer and one byte too many, and the 7 bytes in field 3 cannot be a
  // row of 8-byte doubles.
  const Case cases[] = {
      {"empty", [] { return std::string(); }, "empty record"},
      {"version 0", [&] { return std::string(1, '\0') + good.substr(1); }, "version 0"},
      {"future version", [&] { return std::string(1, '\x02') + good.substr(1); },
       "version 2 is newer"},
      {"cut in a field", [&] { return good.substr(0, good.size() - 3); }, "does not decode"},
      {"length past the end", [&] { return good + "\x01\x7f"; }, "truncated field"},
      {"varint of eleven bytes", [&] { return good + std::string(11, '\xff'); }, "truncated field"},
      {"integer with bytes after it", [&] { return good + field(2, "\x02\x02"); },
       "field 2 does not decode"},
      {"reals not in whole doubles", [&] { return good + field(3, "1234567"); },
       "field 3 does not decode"},
      {"entry cut short",
       [&] {
         // Field 6 itself is complete with 5 bytes, but inside it tag 1 announces 0x10 = 16 bytes
         // and 3 follow. It is entry 4 because the sample already holds three.
         return good + field(6,
                             "\x01\x10"
                             "abc");
       },
       "entry 4: truncated"},
      {"number twice", with([](auto& k) { k.entries[1].Number = 4; }), "number 4 twice"},
      {"numbers out of order", with([](auto& k) { std::swap(k.entries[0], k.entries[2]); }),
       "out of order"},
      {"id twice", with([](auto& k) { k.entries[2].ID = k.entries[0].ID; }),
       "id aaaaaaaaaaaaaaaa twice"},
      {"no id", with([](auto& k) { k.entries[1].ID.clear(); }), "without an id"},
      {"counter below a number", with([](auto& k) { k.counter = 8; }),
       "number 9 above the counter 8"},
      {"number zero", with([](auto& k) { k.entries[0].Number = 0; }), "number 0 below 1"},
      // Number 7's status is the first active one; the same length in its place keeps the
      // entry's length right.
      {"unknown status", [&] { return statusOfSeven(good, std::string("\x05\x06") + "unseen"); },
       "number 7 has an unknown status"},
      {"no status", [&] { return statusOfSeven(good, std::string("\x63\x06") + "active"); },
       "number 7 has an unknown status"},
      {"pending without its start", with([](auto& k) { k.entries[0].PendingAt.reset(); }),
       "pending without"},
      {"active with a grace period", with([](auto& k) { k.entries[2].PendingAt = 5; }),
       "active with"},
      {"no token digest", with([](auto& k) { k.entries[2].token.clear(); }),
       "number 9 has no token digest"},
      {"slot not a number", with([](auto& k) { k.completedSlots[1] = std::nan(""); }),
       "completed slot"},
      {"negative slot", with([](auto& k) { k.completedSlots[1] = -1; }), "completed slot"},
      {"negative gap", with([](auto& k) { k.departures.intervalsMs[0] = -5; }), "negative gap"},
      {"negative counter", with([](auto& k) {
         // The entries go first, since their numbers would be above a counter of -1, a fault with
         // a reason of its own.
         k.entries.clear();
         k.counter = -1;
       }),
       "negative counter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeKept(c.record());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.message().find(c.reason), std::string::npos) << r.message();
  }
}

// The key's length is checked on reading: encodeHeader turns the 5-byte key into bytes, and
// decodeHeader refuses them.
TEST(KeptRecordTest, HeaderReadsBackAndRefusesWhatItCannotUse) {
  const KeptHeader h{std::string(32, '\x5a'), 1'700'000'000'123};
  auto back = decodeHeader(encodeHeader(h));
  ASSERT_TRUE(back) << back.message();
  EXPECT_EQ(back->digestKey, h.digestKey);
  EXPECT_EQ(back->aliveAt, h.aliveAt);
  EXPECT_FALSE(decodeHeader(encodeHeader(KeptHeader{"short", 1})).ok());
  EXPECT_FALSE(decodeHeader("\x09").ok());
  EXPECT_FALSE(decodeHeader("").ok());
}

}  // namespace
}  // namespace qs::places
