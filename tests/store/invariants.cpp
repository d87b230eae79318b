/*
 * Reads a whole store file into memory, picks the meta record with the higher transaction id among
 * those that validate, and follows it through the free list and the bucket trees. checkFile
 * settles the page size, tests both meta pages and copies the chosen record into a FileReport.
 * Checker takes page size, root and high-water mark from that report, so they must be set before
 * run(), and adds entries, runs and free ids to it. Each page is claimed in one ownership table,
 * which shows both pages used twice and pages nobody uses. The first broken rule ends the check
 * with an error.
 */
#include "invariants.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

// Deliberately shares no code with the store: a fault in its layout code must not be mirrored
// here and so pass unnoticed.
namespace qs::store::testing {
namespace {

// Reads a little-endian number by starting at its highest byte and shifting down: the bytes 02 01
// with width 2 give 0x0102. The offset is not tested against the size of f, so callers bound it
// first.
uint64_t le(const std::vector<uint8_t>& f, uint64_t off, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | f[off + i];
  return v;
}

// 64-bit FNV-1a: each byte is mixed in by xor before the multiplication. Swapping the two steps
// gives a different hash, and meta records would stop validating.
uint64_t fnv(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// When ok is false the other fields may still hold numbers from a record that failed its test, or
// zeros if the record lies past the end of the file.
struct MetaRec {
  bool ok = false;
  uint32_t pageSize = 0;
  uint64_t root = 0, freelist = 0, hwm = 0, txid = 0;
};

// The record follows the 16-byte page header and takes 64 bytes, 56 of content and 8 of checksum
// over them, hence the 80 bytes needed. The fields are copied whether or not the checksum matches.
MetaRec readMeta(const std::vector<uint8_t>& f, uint64_t off) {
  MetaRec m;
  if (off + 80 > f.size()) return m;
  uint64_t r = off + 16;
  m.ok = le(f, r, 4) == 0xED0CDAED && le(f, r + 4, 4) == 2 &&
         le(f, r + 56, 8) == fnv(f.data() + r, 56);
  m.pageSize = uint32_t(le(f, r + 8, 4));
  m.root = le(f, r + 16, 8);
  m.freelist = le(f, r + 32, 8);
  m.hwm = le(f, r + 40, 8);
  m.txid = le(f, r + 48, 8);
  return m;
}

// Gives decimal digits, so hex(16) is "16" and the page ids in the error texts are decimal.
std::string hex(uint64_t v) {
  return std::to_string(v);
}

// Holds references to the bytes and the report, so both must outlive it. inlineImage() builds a
// second Checker over a bucket's value just to use elements() on it.
class Checker {
 public:
  Checker(const std::vector<uint8_t>& f, FileReport& rep) : f_(f), rep_(rep) {}

  // Claims the free list before the trees, so a page that is both free and in use is reported when
  // walk() reaches it. The sweep comes last because a page can be called lost once both have been
  // followed.
  Result<void> run() {
    const uint64_t P = rep_.pageSize;
    owner_.assign(rep_.highWater, 0);
    owner_[0] = owner_[1] = 'm';
    // A free-list id of all ones means that the file has no free-list run.
    if (rep_.freeListPage != ~uint64_t{0}) {
      if (auto r = freeList(rep_.freeListPage); !r) return r;
    }
    std::vector<std::string> path;
    std::string first;
    if (auto r = walk(rep_.root, path, true, first); !r) return r;
    // With a high-water mark of 6, pages 2 to 5 must each have an owner by now.
    for (uint64_t id = 2; id < rep_.highWater; ++id) {
      if (owner_[id] == 0) return fail("page " + hex(id) + " is neither used nor free");
    }
    (void)P;
    return {};
  }

 private:
  // A zero in owner_ means unclaimed. The kinds are 'm' meta, 'f' free-list run, 'x' listed as
  // free, 'b' branch and 'l' leaf, and both kinds appear in the error for a double claim.
  Result<void> claim(uint64_t id, char kind) {
    if (id < 2 || id >= rep_.highWater) return fail("page " + hex(id) + " outside 2..hwm-1");
    if (owner_[id] != 0) {
      return fail("page " + hex(id) + " claimed twice ('" + std::string(1, owner_[id]) + "' and '" +
                  std::string(1, kind) + "')");
    }
    owner_[id] = kind;
    return {};
  }

  Result<void> freeList(uint64_t id) {
    const uint64_t P = rep_.pageSize;
    uint64_t off = id * P;
    if (le(f_, off, 8) != id) return fail("free-list page id mismatch");
    if (le(f_, off + 8, 2) != 0x10) return fail("free-list page flags");
    // Overflow counts the pages after the first, so a run covers id to id + overflow.
    uint64_t overflow = le(f_, off + 12, 4);
    for (uint64_t p = id; p <= id + overflow; ++p) {
      if (auto r = claim(p, 'f'); !r) return r;
    }
    rep_.runs[id] = 'f';
    uint64_t n = le(f_, off + 10, 2);
    uint64_t start = off + 16;
    // 0xFFFF in the two-byte count says that the real count is the 8-byte number behind the
    // header, and the ids then start 8 bytes later. A smaller number there is refused, so each
    // count has one valid form.
    if (n == 0xFFFF) {
      n = le(f_, start, 8);
      start += 8;
      if (n < 0xFFFF) return fail("8-byte free-list count below 0xFFFF");
    }
    if (start + 8 * n > off + (overflow + 1) * P) return fail("free list past its run");
    // The run is at least as long as the rule says for the ids it lists, floor((16 + 8m) / P)
    // + 1 pages. Its size may have been taken before its own pages left the list, so it may
    // be as long as the rule gives for the ids plus its own pages, but no longer.
    auto rule = [P](uint64_t ids) { return (16 + 8 * (ids >= 0xFFFF ? ids + 1 : ids)) / P + 1; };
    // With 1024-byte pages, 126 ids fill one page exactly (16 + 8 * 126 = 1024), yet the rule
    // gives 1024 / 1024 + 1 = 2 pages.
    if (overflow + 1 < rule(n)) return fail("free-list run too short");
    // With 1024-byte pages, 125 ids need one page, but a two-page run passes too: 125 + 2 = 127
    // ids take 1032 bytes, for which the rule gives 2.
    if (overflow + 1 > rule(n + overflow + 1)) return fail("free-list run too long");
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t pid = le(f_, start + 8 * i, 8);
      // The test for i keeps back() off an empty list. Equal neighbours fail as well, so an id
      // cannot be listed twice.
      if (i > 0 && pid <= rep_.freeIds.back()) return fail("free list not strictly ascending");
      rep_.freeIds.push_back(pid);
      if (auto r = claim(pid, 'x'); !r) return r;
    }
    return {};
  }

  // Checks the elements of a page (or inline image) at base of len bytes: positions, data
  // packed without gaps in key order, and zeros behind the data.
  Result<void> elements(uint64_t base, uint64_t len, bool leaf, uint64_t n,
                        const std::string& where,
                        std::vector<std::pair<std::string, std::string>>& out,
                        std::vector<uint32_t>& flags, std::vector<uint64_t>& children) {
    // Offset from base of the next key, starting behind the 16-byte header and 16 bytes per
    // element. With two elements the first key is at 48.
    uint64_t data = 16 + 16 * n;
    if (data > len) return fail(where + ": elements past the end");
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t e = base + 16 + 16 * i;
      uint64_t pos, ks, vs = 0;
      if (leaf) {
        flags.push_back(uint32_t(le(f_, e, 4)));
        pos = le(f_, e + 4, 4);
        ks = le(f_, e + 8, 4);
        vs = le(f_, e + 12, 4);
      } else {
        pos = le(f_, e, 4);
        ks = le(f_, e + 4, 4);
        children.push_back(le(f_, e + 8, 8));
      }
      // A position counts from its own element, not from the page. With two elements and a first
      // pair of 5 bytes, the second element sits at 32 and must say 21, since 32 + 21 = 48 + 5.
      if (16 + 16 * i + pos != data) return fail(where + ": element data not packed in order");
      if (ks == 0) return fail(where + ": empty key");
      // Must come before the strings are built, as their iterators would otherwise run past the
      // page.
      if (data + ks + vs > len) return fail(where + ": data past the end");
      std::string key(f_.begin() + long(base + data), f_.begin() + long(base + data + ks));
      std::string value(f_.begin() + long(base + data + ks),
                        f_.begin() + long(base + data + ks + vs));
      // std::string compares bytes as unsigned, so 0xFF sorts last. Equal keys fail too.
      if (!out.empty() && !(out.back().first < key)) return fail(where + ": keys not ascending");
      out.emplace_back(std::move(key), std::move(value));
      data += ks + vs;
    }
    for (uint64_t b = data; b < len; ++b) {
      if (f_[base + b] != 0) return fail(where + ": non-zero byte behind the data");
    }
    return {};
  }

  // Records the pairs of one leaf under the path of its bucket. Flags of 0 mark a plain pair and 1
  // a bucket, whose contents are followed from here by walk() or inlineImage().
  Result<void> leafEntries(const std::vector<std::string>& path,
                           const std::vector<std::pair<std::string, std::string>>& kv,
                           const std::vector<uint32_t>& flags, const std::string& where) {
    for (size_t i = 0; i < kv.size(); ++i) {
      std::vector<std::string> full = path;
      full.push_back(kv[i].first);
      if (flags[i] == 0) {
        rep_.entries[full] = kv[i].second;
        continue;
      }
      if (flags[i] != 1) return fail(where + ": element flags " + hex(flags[i]));
      rep_.entries[full] = std::nullopt;
      const std::string& v = kv[i].second;
      rep_.bucketValues[full] = v;
      if (v.size() < 16) return fail(where + ": bucket value too short");
      std::vector<uint8_t> bytes(v.begin(), v.end());
      uint64_t root = le(bytes, 0, 8);
      if (le(bytes, 8, 8) != 0) return fail(where + ": bucket sequence not 0");
      // A bucket value starts with an 8-byte root page id and an 8-byte sequence. A root other
      // than 0 means that the bucket has its own pages; 0 means that a page image follows in the
      // value.
      if (root != 0) {
        if (v.size() != 16) return fail(where + ": paged bucket value not 16 bytes");
        std::string first;
        if (auto r = walk(root, full, true, first); !r) return r;
        continue;
      }
      if (v.size() < 32) return fail(where + ": inline bucket without page image");
      // The image without the 16-byte bucket header may take a quarter page, 256 bytes for
      // 1024-byte pages.
      if (v.size() - 16 > rep_.pageSize / 4) return fail(where + ": inline bucket over P/4");
      if (auto r = inlineImage(bytes, full, where); !r) return r;
    }
    return {};
  }

  Result<void> inlineImage(const std::vector<uint8_t>& v, const std::vector<std::string>& path,
                           const std::string& where) {
    if (le(v, 16, 8) != 0 || le(v, 24, 2) != 0x02 || le(v, 28, 4) != 0) {
      return fail(where + ": inline image header");
    }
    // elements() reads nothing but the bytes given here and touches no ownership, so the empty
    // owner_ of this second Checker does not matter.
    Checker sub(v, rep_);
    std::vector<std::pair<std::string, std::string>> kv;
    std::vector<uint32_t> flags;
    std::vector<uint64_t> children;
    if (auto r = sub.elements(16, v.size() - 16, true, le(v, 26, 2), where + " (inline)", kv, flags,
                              children);
        !r) {
      return r;
    }
    // The value must end right behind its last pair: for the single pair "a" and "1" that is 16 +
    // 16 + 16 + 2 = 50 bytes.
    if (uint64_t(v.size()) != 16 + 16 + 16 * kv.size() + [&] {
          uint64_t s = 0;
          for (auto& [k, val] : kv) s += k.size() + val.size();
          return s;
        }()) {
      return fail(where + ": inline image size");
    }
    for (size_t i = 0; i < kv.size(); ++i) {
      if (flags[i] != 0) return fail(where + ": bucket inside an inline bucket");
      std::vector<std::string> full = path;
      full.push_back(kv[i].first);
      rep_.entries[full] = kv[i].second;
    }
    return {};
  }

  // Checks one run and what hangs below it, and hands its first key back through firstKey for the
  // parent to compare. A cycle of pages ends in claim(), which refuses a page already taken.
  Result<void> walk(uint64_t id, const std::vector<std::string>& path, bool isRoot,
                    std::string& firstKey) {
    const uint64_t P = rep_.pageSize;
    const std::string where = "page " + hex(id);
    if (id < 2 || id >= rep_.highWater) return fail(where + ": outside 2..hwm-1");
    uint64_t off = id * P;
    if (le(f_, off, 8) != id) return fail(where + ": page id mismatch");
    uint64_t flags = le(f_, off + 8, 2);
    if (flags != 0x01 && flags != 0x02) return fail(where + ": not a branch or leaf");
    bool leaf = flags == 0x02;
    uint64_t n = le(f_, off + 10, 2);
    uint64_t overflow = le(f_, off + 12, 4);
    if (id + overflow >= rep_.highWater) return fail(where + ": overflow past hwm");
    for (uint64_t p = id; p <= id + overflow; ++p) {
      if (auto r = claim(p, leaf ? 'l' : 'b'); !r) return r;
    }
    rep_.runs[id] = leaf ? 'l' : 'b';
    // Just the root leaf of a bucket may be empty; firstKey then stays as the caller set it.
    if (n == 0 && (!isRoot || !leaf)) return fail(where + ": empty page inside a tree");
    std::vector<std::pair<std::string, std::string>> kv;
    std::vector<uint32_t> eflags;
    std::vector<uint64_t> children;
    uint64_t len = (overflow + 1) * P;
    if (auto r = elements(off, len, leaf, n, where, kv, eflags, children); !r) return r;
    // A run is no longer than its content needs.
    uint64_t used = 16 + 16 * n;
    for (auto& [k, v] : kv) used += k.size() + v.size();
    // Rounds the content up to whole pages: 1100 bytes at 1024 per page need two, so a run of
    // three fails.
    if (overflow > 0 && (used + P - 1) / P != overflow + 1) return fail(where + ": run too long");
    if (n > 0) firstKey = kv[0].first;
    if (leaf) return leafEntries(path, kv, eflags, where);
    for (size_t i = 0; i < children.size(); ++i) {
      if (children[i] == id) return fail(where + ": branch names itself");
      std::string childFirst;
      if (auto r = walk(children[i], path, false, childFirst); !r) return r;
      if (childFirst != kv[i].first)
        return fail(where + ": branch key is not the child's first key");
    }
    return {};
  }

  const std::vector<uint8_t>& f_;
  FileReport& rep_;
  std::vector<char> owner_;
};

}  // namespace

Result<FileReport> checkFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  FileReport rep;
  rep.fileSize = f.size();

  // Page 0 starts at offset 0 whatever the page size, so its record is tried first. If it fails,
  // the second record is sought at each power of two from 1024 to 2^24 and must name its own
  // offset as the page size.
  MetaRec m0 = readMeta(f, 0);
  uint32_t P = m0.ok ? m0.pageSize : 0;
  for (uint64_t off = 1024; P == 0 && off <= (uint64_t{1} << 24); off *= 2) {
    MetaRec m = readMeta(f, off);
    if (m.ok && m.pageSize == off) P = m.pageSize;
  }
  if (P == 0) return fail("no meta record validates");
  if (f.size() < 2 * uint64_t(P)) return fail("file shorter than two pages");
  MetaRec metas[2] = {readMeta(f, 0), readMeta(f, P)};
  for (int i = 0; i < 2; ++i) {
    // One meta page may be damaged; its rules are then skipped and the other record is used.
    if (!metas[i].ok) continue;
    uint64_t off = uint64_t(i) * P;
    if (le(f, off, 8) != uint64_t(i) || le(f, off + 8, 2) != 0x04 || le(f, off + 10, 6) != 0) {
      return fail("meta page " + hex(i) + ": header");
    }
    // Even transaction ids belong in page 0 and odd ones in page 1, so two valid records cannot
    // have equal ids.
    if (metas[i].txid % 2 != uint64_t(i)) return fail("meta page " + hex(i) + ": txid parity");
    if (metas[i].pageSize != P) return fail("meta page " + hex(i) + ": page size");
    for (uint64_t b = off + 80; b < off + P; ++b) {
      if (f[b] != 0) return fail("meta page " + hex(i) + ": non-zero byte behind the record");
    }
  }
  int cur = metas[1].txid > metas[0].txid ? 1 : 0;
  // The comparison above also looks at a record that did not validate, whose id means nothing, so
  // the choice is turned round if it fell on such a one.
  if (!metas[cur].ok) cur = 1 - cur;
  if (!metas[cur].ok) return fail("neither meta record validates");
  const MetaRec& m = metas[cur];
  rep.pageSize = P;
  rep.currentMeta = cur;
  rep.txId = m.txid;
  rep.root = m.root;
  rep.freeListPage = m.freelist;
  rep.highWater = m.hwm;
  if (m.root >= m.hwm) return fail("root at or above hwm");
  // freeList() reads its page before it claims it, so the id has to be tested here.
  if (m.freelist != ~uint64_t{0} && m.freelist >= m.hwm) return fail("free list at or above hwm");
  if (m.hwm * P > f.size()) return fail("file shorter than hwm pages");

  Checker c(f, rep);
  if (auto r = c.run(); !r) return r.error();
  return rep;
}

// A path of two parts is the bucket name and a key. Deeper pairs have longer paths, and nested
// buckets have no value, so both are left out. An unknown name gives an empty map.
std::map<std::string, std::string> bucketPairs(const FileReport& report, const std::string& name) {
  std::map<std::string, std::string> out;
  for (const auto& [path, value] : report.entries) {
    if (path.size() == 2 && path[0] == name && value) out[path[1]] = *value;
  }
  return out;
}

}  // namespace qs::store::testing
