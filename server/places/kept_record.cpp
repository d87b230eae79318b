#include "places/kept_record.hpp"

#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <type_traits>
#include <variant>
#include <vector>

namespace qs::places {

namespace {

// ---- Wire primitives ----

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

uint64_t zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
int64_t unzigzag(uint64_t v) {
  return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

// Reads bytes front to back; every read checks what is left.
struct Reader {
  std::string_view in;
  std::size_t at = 0;

  bool done() const { return at == in.size(); }
  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at == in.size()) return false;
      const auto b = static_cast<uint8_t>(in[at++]);
      // The tenth byte may only carry the top bit.
      if (shift == 63 && b > 1) return false;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  bool bytes(std::size_t n, std::string_view& out) {
    if (in.size() - at < n) return false;
    out = in.substr(at, n);
    at += n;
    return true;
  }
};

// ---- Field tables ----
//
// Each stored field is one line of a table: its tag and where it lives. Encoding and decoding
// both walk the table, so a field added to Entry or KeptState and to its table is written and
// read back with nothing else changed. Tags are never reused. Field types: a whole number, an
// optional one, text, and lists of whole numbers, of reals and of texts.

template <class T>
using Slot = std::variant<int64_t& (*)(T&), std::string& (*)(T&), std::optional<int64_t>& (*)(T&),
                          std::vector<int64_t>& (*)(T&), std::vector<double>& (*)(T&),
                          std::vector<std::string>& (*)(T&)>;

template <class T>
struct Field {
  uint32_t tag;
  Slot<T> slot;
};

#define QS_SLOT(T, expr) +[](T& x) -> decltype(auto) { return (x.expr); }

using queue::Entry;
using queue::EntryStatus;
using queue::KeptState;

// An entry as it is stored: its status is text, "active" or "pending_removal", so that what a
// record holds does not depend on the values of the enum; a record that holds other text, or
// none, is refused as a contradiction.
struct StoredEntry {
  Entry e;
  std::string status;
};

constexpr std::string_view kStoredActive = "active";
constexpr std::string_view kStoredPending = "pending_removal";

std::string_view storedStatus(EntryStatus s) {
  return s == EntryStatus::pendingRemoval ? kStoredPending : kStoredActive;
}

std::optional<EntryStatus> statusOf(std::string_view stored) {
  if (stored == kStoredActive) return EntryStatus::active;
  if (stored == kStoredPending) return EntryStatus::pendingRemoval;
  return std::nullopt;
}

const Field<StoredEntry> kEntryFields[] = {
    {1, QS_SLOT(StoredEntry, e.ID)},           {2, QS_SLOT(StoredEntry, e.Number)},
    {3, QS_SLOT(StoredEntry, e.Name)},         {4, QS_SLOT(StoredEntry, e.JoinedAt)},
    {5, QS_SLOT(StoredEntry, status)},         {6, QS_SLOT(StoredEntry, e.PendingBy)},
    {7, QS_SLOT(StoredEntry, e.PendingAt)},    {8, QS_SLOT(StoredEntry, e.tokenDigest)},
    {9, QS_SLOT(StoredEntry, e.owner)},        {10, QS_SLOT(StoredEntry, e.startedBy)},
    {11, QS_SLOT(StoredEntry, e.immuneFrom)},  {12, QS_SLOT(StoredEntry, e.immuneOwners)},
    {13, QS_SLOT(StoredEntry, e.immuneUntil)},
};

constexpr uint32_t kEntryTag = 6;  // in a queue's record: one entry, in queue order

const Field<KeptState> kQueueFields[] = {
    {1, QS_SLOT(KeptState, takenAt)},
    {2, QS_SLOT(KeptState, counter)},
    {3, QS_SLOT(KeptState, completedSlots)},
    {4, QS_SLOT(KeptState, departures.lastMs)},
    {5, QS_SLOT(KeptState, departures.intervalsMs)},
};

const Field<KeptHeader> kHeaderFields[] = {
    {1, QS_SLOT(KeptHeader, digestKey)},
    {2, QS_SLOT(KeptHeader, aliveAt)},
};

#undef QS_SLOT

void putField(std::string& out, uint32_t tag, std::string_view body) {
  putVarint(out, tag);
  putVarint(out, body.size());
  out.append(body);
}

// The body of one field; false when it has nothing to say (an empty list or text, no value).
template <class V>
bool bodyOf(const V& v, std::string& body) {
  body.clear();
  if constexpr (std::is_same_v<V, int64_t>) {
    putVarint(body, zigzag(v));
  } else if constexpr (std::is_same_v<V, std::string>) {
    if (v.empty()) return false;
    body = v;
  } else if constexpr (std::is_same_v<V, std::optional<int64_t>>) {
    if (!v) return false;
    putVarint(body, zigzag(*v));
  } else if constexpr (std::is_same_v<V, std::vector<int64_t>>) {
    if (v.empty()) return false;
    for (int64_t x : v) putVarint(body, zigzag(x));
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    if (v.empty()) return false;
    for (const std::string& x : v) {
      putVarint(body, x.size());
      body.append(x);
    }
  } else {
    static_assert(std::is_same_v<V, std::vector<double>>);
    if (v.empty()) return false;
    for (double d : v) {
      uint64_t bits = 0;
      std::memcpy(&bits, &d, sizeof bits);
      for (int i = 0; i < 8; ++i) body.push_back(static_cast<char>(bits >> (8 * i)));
    }
  }
  return true;
}

template <class V>
bool readBody(std::string_view body, V& v) {
  Reader r{body};
  uint64_t u = 0;
  if constexpr (std::is_same_v<V, int64_t>) {
    if (!r.varint(u) || !r.done()) return false;
    v = unzigzag(u);
  } else if constexpr (std::is_same_v<V, std::string>) {
    v.assign(body);
  } else if constexpr (std::is_same_v<V, std::optional<int64_t>>) {
    if (!r.varint(u) || !r.done()) return false;
    v = unzigzag(u);
  } else if constexpr (std::is_same_v<V, std::vector<int64_t>>) {
    v.clear();
    while (!r.done()) {
      if (!r.varint(u)) return false;
      v.push_back(unzigzag(u));
    }
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    v.clear();
    std::string_view x;
    while (!r.done()) {
      if (!r.varint(u) || !r.bytes(u, x)) return false;
      v.emplace_back(x);
    }
  } else {
    static_assert(std::is_same_v<V, std::vector<double>>);
    if (body.size() % 8 != 0) return false;
    v.clear();
    v.reserve(body.size() / 8);
    for (std::size_t i = 0; i < body.size(); i += 8) {
      uint64_t bits = 0;
      for (int b = 0; b < 8; ++b)
        bits |= static_cast<uint64_t>(static_cast<uint8_t>(body[i + b])) << (8 * b);
      double d = 0;
      std::memcpy(&d, &bits, sizeof d);
      v.push_back(d);
    }
  }
  return true;
}

template <class T, std::size_t N>
void encodeFields(const T& value, const Field<T> (&table)[N], std::string& out) {
  std::string body;
  for (const Field<T>& f : table) {
    std::visit(
        [&](auto slot) {
          // The slots hand out references for the decoder; encoding only reads through them.
          if (bodyOf(slot(const_cast<T&>(value)), body)) putField(out, f.tag, body);
        },
        f.slot);
  }
}

// Reads fields into value until the input ends; other gives the fields the table does not
// hold (it returns false to refuse one). An unknown tag is skipped.
template <class T, std::size_t N, class Other>
Result<void> decodeFields(Reader& r, T& value, const Field<T> (&table)[N], Other&& other) {
  while (!r.done()) {
    uint64_t tag = 0, len = 0;
    std::string_view body;
    if (!r.varint(tag) || !r.varint(len) || !r.bytes(len, body)) return fail("truncated field");
    const Field<T>* f = nullptr;
    for (const Field<T>& candidate : table) {
      if (candidate.tag == tag) f = &candidate;
    }
    if (f == nullptr) {
      if (auto taken = other(tag, body); !taken) return taken;
      continue;
    }
    const bool read = std::visit([&](auto slot) { return readBody(body, slot(value)); }, f->slot);
    if (!read) return fail("field " + std::to_string(tag) + " does not decode");
  }
  return {};
}

auto skipUnknown = [](uint64_t, std::string_view) -> Result<void> { return {}; };

Result<void> checkVersion(Reader& r) {
  std::string_view v;
  if (!r.bytes(1, v)) return fail("empty record");
  const auto version = static_cast<uint8_t>(v[0]);
  if (version == 0) return fail("version 0 is not a version");
  if (version > kRecordVersion) {
    return fail("version " + std::to_string(version) + " is newer than this server's " +
                std::to_string(kRecordVersion));
  }
  return {};
}

constexpr std::size_t kDigestSize = 32;

// What no server writes: the reason, or empty. k's entries are those read, in order.
std::string contradiction(const KeptState& k, const std::vector<StoredEntry>& entries) {
  if (k.counter < 0) return "a negative counter";
  for (double d : k.completedSlots) {
    if (!std::isfinite(d) || d < 0) return "a completed slot that is not a duration";
  }
  for (int64_t gap : k.departures.intervalsMs) {
    if (gap < 0) return "a negative gap between departures";
  }
  std::set<std::string_view> ids;
  int64_t previous = 0;
  for (const StoredEntry& stored : entries) {
    const Entry& e = stored.e;
    const std::string n = std::to_string(e.Number);
    if (e.ID.empty()) return "an entry without an id";
    if (!ids.insert(e.ID).second) return "id " + e.ID + " twice";
    if (e.Number < 1) return "number " + n + " below 1";
    if (e.Number <= previous) {
      return e.Number == previous ? "number " + n + " twice" : "number " + n + " out of order";
    }
    previous = e.Number;
    if (e.Number > k.counter)
      return "number " + n + " above the counter " + std::to_string(k.counter);
    const std::optional<EntryStatus> status = statusOf(stored.status);
    if (!status) return "number " + n + " has an unknown status";
    if (*status == EntryStatus::active && e.PendingAt) {
      return "number " + n + " is active with a grace period";
    }
    if (*status == EntryStatus::pendingRemoval && !e.PendingAt) {
      return "number " + n + " is pending without a grace period";
    }
    if (e.tokenDigest.size() != kDigestSize) return "number " + n + " has no token digest";
  }
  return {};
}

}  // namespace

std::string encodeKept(const KeptState& kept, const TokenDigest& digest) {
  std::string out(1, static_cast<char>(kRecordVersion));
  encodeFields(kept, kQueueFields, out);
  std::string body;
  StoredEntry stored;
  for (const Entry& e : kept.entries) {
    body.clear();
    stored.e = e;
    stored.status = storedStatus(e.Status);
    if (e.tokenDigest.empty() && !e.token.empty()) stored.e.tokenDigest = digest(e.token);
    encodeFields(stored, kEntryFields, body);
    putField(out, kEntryTag, body);
  }
  return out;
}

Result<KeptState> decodeKept(std::string_view record) {
  Reader r{record};
  if (auto v = checkVersion(r); !v) return v.error();
  KeptState k;
  std::vector<StoredEntry> entries;
  auto entry = [&](uint64_t tag, std::string_view body) -> Result<void> {
    if (tag != kEntryTag) return {};
    Reader er{body};
    StoredEntry e;
    if (auto read = decodeFields(er, e, kEntryFields, skipUnknown); !read) {
      return fail("entry " + std::to_string(entries.size() + 1) + ": " + read.message());
    }
    entries.push_back(std::move(e));
    return {};
  };
  if (auto read = decodeFields(r, k, kQueueFields, entry); !read)
    return fail("does not decode: " + read.message());
  if (std::string why = contradiction(k, entries); !why.empty()) {
    return fail("contradicts itself: " + why);
  }
  k.entries.reserve(entries.size());
  for (StoredEntry& stored : entries) {
    stored.e.Status = *statusOf(stored.status);
    k.entries.push_back(std::move(stored.e));
  }
  return k;
}

std::string encodeHeader(const KeptHeader& h) {
  std::string out(1, static_cast<char>(kRecordVersion));
  encodeFields(h, kHeaderFields, out);
  return out;
}

Result<KeptHeader> decodeHeader(std::string_view record) {
  Reader r{record};
  if (auto v = checkVersion(r); !v) return v.error();
  KeptHeader h;
  if (auto read = decodeFields(r, h, kHeaderFields, skipUnknown); !read) {
    return fail("does not decode: " + read.message());
  }
  if (h.digestKey.size() < 16) return fail("no digest key");
  return h;
}

}  // namespace qs::places
