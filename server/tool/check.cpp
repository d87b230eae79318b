/*
 * Reads a store file with plain positional reads, gathers findings about its damage and turns them
 * into one-line texts. checkFile opens the file and hands the descriptor to a Checker, which first
 * settles the page size and the current meta record, because the per-page arrays are sized from
 * that record. The walk then takes tree pages from a stack and claims them in owner_ and from_.
 * The free-list pass compares its ids with those claims, so it has to run after the walk. A
 * finding marked refused suppresses the final search for lost pages and is preferred when a single
 * reason is told.
 */
#include "tool/check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "common/log.hpp"
#include "places/kept_record.hpp"
#include "registry/registry.hpp"
#include "store/freelist.hpp"
#include "store/meta.hpp"
#include "store/page.hpp"

namespace qs::tool {

namespace {

using namespace qs::store;

constexpr std::string_view kQueues = "queues";
// A damaged file can have a fault on every page; the list stops here and counts the rest.
constexpr std::size_t kMaxFindings = 200;
// How much of a key a finding quotes.
constexpr std::size_t kKeyQuote = 40;

std::string num(uint64_t v) {
  return std::to_string(v);
}

std::string hex(uint64_t v) {
  // The longest text is "0x", 16 digits and the terminator, 19 bytes, so nothing is cut.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string keyText(std::string_view k) {
  return quote(k, kKeyQuote);
}

std::string pages(uint64_t n) {
  return num(n) + (n == 1 ? " page" : " pages");
}

// Where a page was reached from: 0 stands for the meta record.
std::string source(uint64_t from) {
  // 0 is free for this use because pages 0 and 1 hold the meta records and the walk takes no page
  // below 2.
  return from == 0 ? std::string("the meta record") : "page " + num(from);
}

// What a page's flags make of it, for a page found where another kind belongs.
std::string kindOf(uint16_t flags) {
  switch (flags) {
    case kBranchPage:
      return "a branch page";
    case kLeafPage:
      return "a leaf page";
    case kMetaPage:
      return "a meta page";
    case kFreelistPage:
      return "a free-list page";
    case 0:
      return "flags 0: an unwritten page";
    default:
      return "flags " + hex(flags);
  }
}

std::string bucketName(const std::string& path) {
  return path.empty() ? std::string("the top-level tree") : "bucket " + keyText(path);
}

// One element of a branch or leaf page (or page image) whose bounds were checked.
struct Element {
  uint32_t flags = 0;
  // Views into the buffer that was parsed, not copies: they hold only while visit() keeps its run.
  std::string_view key, value;
  uint64_t child = 0;
};

struct Parsed {
  bool leaf = true;
  std::vector<Element> elements;
};

// Serves for one run, which moves the result out. The descriptor is borrowed: checkFile opens it
// and closes it again.
class Checker {
 public:
  Checker(int fd, uint64_t size) : fd_(fd), size_(size) {}
  CheckResult run();

 private:
  struct Tree {
    std::string path;  // "" for the top level, "queues", "queues/x" below
    // -1 until the first leaf of the tree is reached; its level is then what the other leaves are
    // compared with.
    int leafLevel = -1;
  };
  // A page still to be read. Whoever pushes one has already checked that id lies in
  // 2..highWater-1, since visit() uses it as an index at once. The keys are owned strings because
  // the parent's buffer is gone by the time the child is visited.
  struct Visit {
    uint64_t id;
    uint64_t parent;  // 0: named by the meta record or a bucket value
    std::size_t tree;
    int level;
    std::optional<std::string> first;  // the key the parent's element gives the page
    std::optional<std::string> below;  // every key must sort below this
  };

  // With 200 findings kept, the 201st only raises heldBack and its text is dropped.
  void add(bool warning, bool refused, std::string text) {
    if (result_.findings.size() >= kMaxFindings) {
      ++result_.heldBack;
      return;
    }
    result_.findings.push_back({warning, refused, std::move(text)});
  }
  // refused marks a fault for which the store would not take the file. A plain problem, such as a
  // record that does not decode, leaves it false and does not hold back the later passes.
  void problem(std::string text, bool refused = false) { add(false, refused, std::move(text)); }
  void warning(std::string text) { add(true, false, std::move(text)); }

  // n bytes at off, or fewer at the end of the file.
  std::vector<uint8_t> read(uint64_t off, std::size_t n) const;
  bool metas();
  void walk();
  void visit(const Visit& v, std::vector<Visit>& todo);
  // Checks the elements of a page or page image; a fault ends the parse with a finding.
  std::optional<Parsed> parse(const uint8_t* data, std::size_t size, bool image,
                              const std::string& where);
  void leafElements(const Parsed& p, uint64_t id, std::size_t tree, const std::string& where,
                    std::vector<Visit>& todo);
  void record(std::string_view key, std::string_view value);
  void keptRecord(std::string_view key, std::string_view value);
  void freelist();
  void account();

  int fd_;
  uint64_t size_;
  uint32_t pageSize_ = 0;
  Meta current_;
  int currentSlot_ = -1;
  std::vector<Tree> trees_;
  // Per page below the high-water mark: who uses it (0 nobody, 1 a tree, 2 the free-list run),
  // the page it was reached from, and whether the free list names it.
  std::vector<uint8_t> owner_;
  std::vector<uint64_t> from_;
  std::vector<bool> listed_;
  bool sawQueues_ = false;
  CheckResult result_;
};

// A short result is how the caller learns of the end of the file or a failed read, so the size has
// to be compared before the bytes are decoded.
std::vector<uint8_t> Checker::read(uint64_t off, std::size_t n) const {
  std::vector<uint8_t> buf(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, buf.data() + got, n - got, off_t(off + got));
    // An interrupted call has read nothing and is repeated; other errors end the loop with what
    // was read so far.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += std::size_t(r);
  }
  buf.resize(got);
  return buf;
}

CheckResult Checker::run() {
  // On false the per-page arrays have no size yet, so none of the later passes may run.
  if (metas()) {
    walk();
    freelist();
    // What follows a fault that stopped the walk would only repeat it: pages below it look lost,
    // and the bucket it hid looks missing.
    const bool walked = std::none_of(result_.findings.begin(), result_.findings.end(),
                                     [](const Finding& f) { return f.refused; });
    // The test comes after freelist() on purpose: a refused fault in the free list also leaves
    // listed_ incomplete, and free pages would then be told as lost.
    if (walked) account();
    if (walked && !sawQueues_) problem("no bucket \"queues\" in the top-level tree");
  }
  return std::move(result_);
}

// Learns the page size as the store does, checks both meta pages and chooses the current one;
// false when nothing further can be read.
bool Checker::metas() {
  // The first meta record tells the page size; else the second one at a candidate offset.
  std::optional<uint32_t> learnt;
  // Tells a damaged store file, where the magic is still found, from a file of another kind.
  bool magicSeen = false;
  auto look = [&](uint64_t off) {
    std::vector<uint8_t> b = read(off, 4096);
    if (b.size() < kMetaOffset + kMetaRecordSize) return;
    const Meta m = decodeMeta(b.data() + kMetaOffset);
    if (m.magic == kMagic) magicSeen = true;
    // The size comes from the record itself, not from the offset it was found at, and the first
    // valid record decides.
    if (!learnt && validateMeta(m)) learnt = m.pageSize;
  };
  look(0);
  // The second meta page starts one page into the file, so its offset equals the page size. The
  // candidates run from 1024 to 1024 << 14, which is 16 MiB, and the search stops at the first
  // valid record.
  for (int i = 0; i <= 14 && !learnt; ++i) {
    const uint64_t off = uint64_t{1024} << i;
    if (off + 1024 >= size_) break;
    look(off);
  }
  if (!learnt && !magicSeen) {
    result_.storeFile = false;
    problem(size_ == 0 ? "the file is empty" : "no meta record anywhere: this is not a store file",
            true);
    return false;
  }
  if (learnt && !usablePageSize(*learnt)) {
    problem("the meta record names page size " + num(*learnt) + ", which no store file has", true);
    return false;
  }
  // Without a valid record the page size is a guess: what page 0 says when usable, else 4096.
  uint32_t p = 4096;
  // The magic was seen but no record was valid. Going on with a guessed size lets the finding
  // below say what is wrong with each meta page.
  if (learnt) {
    p = *learnt;
  } else if (std::vector<uint8_t> b = read(0, kMetaOffset + kMetaRecordSize);
             b.size() == kMetaOffset + kMetaRecordSize) {
    const uint32_t said = decodeMeta(b.data() + kMetaOffset).pageSize;
    if (usablePageSize(said)) p = said;
  }
  pageSize_ = p;
  if (learnt && size_ < 2 * uint64_t(p)) {
    problem("the file is " + num(size_) + " bytes, shorter than its two meta pages of " + num(p) +
                " bytes",
            true);
    return false;
  }

  Meta metas[2];
  bool valid[2] = {false, false};
  std::string why[2];
  // Rounded down, so a page that is cut off does not count: 20000 bytes at 4096 per page are 4
  // pages, and a high-water mark of 5 is then beyond the file.
  const uint64_t filePages = size_ / p;
  for (int slot = 0; slot < 2; ++slot) {
    std::vector<uint8_t> b = read(uint64_t(slot) * p, kMetaOffset + kMetaRecordSize);
    if (b.size() < kMetaOffset + kMetaRecordSize) {
      why[slot] = "cut off by the end of the file";
      continue;
    }
    const PageHeader h = readHeader(b.data());
    const Meta m = decodeMeta(b.data() + kMetaOffset);
    metas[slot] = m;
    // The branches go from the record itself to the numbers in it, and the first that fails gives
    // the reason. The later ones would mean little if the magic or the version were wrong.
    if (auto r = validateMeta(m); !r) {
      why[slot] = r.message() == "invalid database" ? "no meta record (magic " + hex(m.magic) + ")"
                  : r.message() == "version mismatch"
                      ? "format version " + num(m.version) + ", not " + num(kVersion)
                      : r.message();
    } else if (m.pageSize != p) {
      why[slot] = "page size " + num(m.pageSize) + ", not " + num(p);
    } else if (m.highWater < 4) {
      why[slot] =
          "high-water mark " + num(m.highWater) + ", below the 4 pages of the smallest file";
    } else if (m.root < 2 || m.root >= m.highWater) {
      // walk() starts at this page without another range check, so a root outside the arrays has
      // to be turned down here.
      why[slot] = "root page " + num(m.root) + " outside pages 2.." + num(m.highWater - 1);
    } else if (m.freelist != kNoPage && (m.freelist < 2 || m.freelist >= m.highWater)) {
      why[slot] = "free-list page " + num(m.freelist) + " outside pages 2.." + num(m.highWater - 1);
    } else {
      valid[slot] = true;
    }
    if (!valid[slot]) continue;
    // A wrong header is only a warning: the slot stays valid and can still be chosen as the
    // current one.
    if (h.id != uint64_t(slot) || h.flags != kMetaPage || h.count != 0 || h.overflow != 0) {
      warning("meta page " + num(slot) + ": its page header is not a meta page's (page id " +
              num(h.id) + ", " + kindOf(h.flags) + ")");
    }
    if (metaSlot(m.txid) != uint64_t(slot)) {
      warning("meta page " + num(slot) + " holds transaction " + num(m.txid) +
              ", whose record belongs in meta page " + num(metaSlot(m.txid)));
    }
  }
  const int cur = chooseMeta(metas, valid);
  if (cur < 0) {
    problem("no valid meta page (meta page 0: " + why[0] + "; meta page 1: " + why[1] + ")", true);
    return false;
  }
  const int other = 1 - cur;
  if (!valid[other]) {
    std::string text = "meta page " + num(other) + " is damaged: " + why[other] + "; meta page " +
                       num(cur) + " (transaction " + num(metas[cur].txid) + ") serves";
    // If page 1 is damaged and names transaction 9 while page 0 serves transaction 8, the text
    // adds that commit 9 is lost. Without the magic the transaction number would be noise, hence
    // the first half of the test.
    if (metas[other].magic == kMagic && metas[other].txid > metas[cur].txid) {
      text += ", and the newer commit that page " + num(other) + " names (transaction " +
              num(metas[other].txid) + ") is lost";
    }
    warning(text);
  } else if (metas[other].highWater > filePages) {
    warning("meta page " + num(other) + " (transaction " + num(metas[other].txid) + ") names " +
            num(metas[other].highWater) + " pages, beyond the file's " + num(filePages));
  }
  current_ = metas[cur];
  currentSlot_ = cur;
  if (current_.highWater > filePages) {
    problem("meta page " + num(cur) + " (transaction " + num(current_.txid) + ") names " +
                num(current_.highWater) + " pages, but the file holds " + num(filePages),
            true);
    return false;
  }
  // One entry per page below the high-water mark, so an index must be checked against it first.
  // The comparison with the file's size above keeps a damaged record from asking for huge arrays.
  owner_.assign(current_.highWater, 0);
  from_.assign(current_.highWater, 0);
  listed_.assign(current_.highWater, false);
  return true;
}

void Checker::walk() {
  // Index 0 is the top-level tree, which the first visit below refers to. Trees are named by index
  // because the vector grows during the walk.
  trees_.push_back(Tree{});
  std::vector<Visit> todo{Visit{current_.root, 0, 0, 0, std::nullopt, std::nullopt}};
  while (!todo.empty()) {
    // Taken off the stack before the visit, since visit() pushes children and bucket roots onto
    // the same stack.
    Visit v = std::move(todo.back());
    todo.pop_back();
    visit(v, todo);
  }
}

// Claims the page's run, checks header and elements, compares the edge keys with what the parent
// promised, then pushes the children or hands a leaf to leafElements(). A fault that makes the
// page unreadable ends this visit, but the pages already on the stack are still visited.
void Checker::visit(const Visit& v, std::vector<Visit>& todo) {
  const uint64_t hw = current_.highWater;
  const std::string at = "page " + num(v.id);
  // This also ends cycles: a child number that points back to an ancestor finds that page claimed
  // and goes no further.
  if (owner_[v.id] != 0) {
    problem(at + " is reached twice (from " + source(from_[v.id]) + " and from " +
                source(v.parent) + ")",
            true);
    return;
  }
  std::vector<uint8_t> head = read(v.id * pageSize_, kPageHeaderSize);
  if (head.size() < kPageHeaderSize) {
    problem(at + " lies beyond the end of the file", true);
    return;
  }
  const PageHeader h = readHeader(head.data());
  // Overflow counts the pages after the first, so page 10 with overflow 2 ends at page 12. The sum
  // is taken in 64 bits so that a damaged overflow cannot wrap below the high-water mark.
  const uint64_t runEnd = v.id + uint64_t(h.overflow);
  if (runEnd >= hw) {
    // Just the first page is claimed: the length of the run cannot be believed, and its end lies
    // outside the arrays.
    owner_[v.id] = 1;
    from_[v.id] = v.parent;
    problem(at + ": its run of " + pages(uint64_t(h.overflow) + 1) +
                " goes past the high-water mark " + num(hw),
            true);
    return;
  }
  for (uint64_t p = v.id; p <= runEnd; ++p) {
    if (owner_[p] != 0) {
      problem("page " + num(p) + " is reached twice (from " + source(from_[p]) +
                  " and, in the run of page " + num(v.id) + ", from " + source(v.parent) + ")",
              true);
      // The shared page keeps its first owner, and the rest of the run is still claimed.
      continue;
    }
    owner_[p] = 1;
    from_[p] = v.parent;
  }
  if (h.id != v.id) {
    problem(at + " has page id " + num(h.id) + " in its header", true);
    return;
  }
  if (h.flags != kBranchPage && h.flags != kLeafPage) {
    problem(at + " is not a tree page (" + kindOf(h.flags) + ")", true);
    return;
  }
  const std::size_t runSize = std::size_t((uint64_t(h.overflow) + 1) * pageSize_);
  // The run was found to end below the high-water mark, which bounds this buffer by the size of
  // the file.
  std::vector<uint8_t> run = read(v.id * pageSize_, runSize);
  if (run.size() < runSize) {
    problem(
        at + ": its run of " + pages(uint64_t(h.overflow) + 1) + " goes past the end of the file",
        true);
    return;
  }
  auto parsed = parse(run.data(), run.size(), false, at);
  if (!parsed) return;
  // leafElements() can grow trees_ and leave this reference dangling, so it must not be used after
  // that call.
  Tree& tree = trees_[v.tree];
  const auto& el = parsed->elements;
  // The first and last keys are enough here, because parse() has shown that the keys in between
  // ascend. An empty leaf has no edges to compare.
  if (!el.empty()) {
    if (v.first && el.front().key != *v.first) {
      problem(at + " begins with key " + keyText(el.front().key) + ", but its parent page " +
              num(v.parent) + " gives its first key as " + keyText(*v.first));
    }
    if (v.below && !(el.back().key < *v.below)) {
      problem(at + ": its last key " + keyText(el.back().key) + " is not below " +
              keyText(*v.below) + ", the first key of the next page under page " + num(v.parent));
    }
  }
  if (parsed->leaf) {
    if (tree.leafLevel < 0) {
      tree.leafLevel = v.level;
    } else if (tree.leafLevel != v.level) {
      problem(at + " is a leaf at level " + num(v.level) + ", but the other leaves of " +
              bucketName(tree.path) + " are at level " + num(tree.leafLevel));
    }
    leafElements(*parsed, v.id, v.tree, at, todo);
    return;
  }
  // The root is level 0. A branch at level kMaxDepth is not descended into, which bounds the depth
  // of the walk.
  if (v.level >= kMaxDepth) {
    problem(bucketName(tree.path) + " is deeper than " + num(kMaxDepth) + " levels at page " +
                num(v.id),
            true);
    return;
  }
  // Children are taken from the stack last first, so they are pushed from the last.
  for (std::size_t i = el.size(); i-- > 0;) {
    // Checked before the push because visit() uses the number as an index straight away. A bad
    // child is skipped and its siblings are still visited.
    const uint64_t c = el[i].child;
    if (c < 2 || c >= hw) {
      problem(at + " element " + num(i) + ": child page " + num(c) + " is outside pages 2.." +
                  num(hw - 1),
              true);
      continue;
    }
    // The next element's key is the upper bound, and the last child inherits the bound of this
    // page. With keys "a" and "m" under a bound of "t", the first child must stay below "m" and
    // the second below "t".
    Visit child{
        c,
        v.id,
        v.tree,
        v.level + 1,
        std::string(el[i].key),
        i + 1 < el.size() ? std::optional<std::string>(std::string(el[i + 1].key)) : v.below};
    todo.push_back(std::move(child));
  }
}

// The caller must pass at least a page header's worth of bytes, as the header is decoded before
// size is looked at. The views in the result point into data.
std::optional<Parsed> Checker::parse(const uint8_t* data, std::size_t size, bool image,
                                     const std::string& where) {
  const PageHeader h = readHeader(data);
  if (image && (h.id != 0 || h.flags != kLeafPage || h.overflow != 0)) {
    problem(where + ": the page image is not a single leaf (page id " + num(h.id) + ", " +
                kindOf(h.flags) + ", overflow " + num(h.overflow) + ")",
            true);
    return std::nullopt;
  }
  Parsed p;
  p.leaf = h.flags == kLeafPage;
  const std::size_t n = h.count;
  // In a free-list page this value says that the real count follows the header; a tree page has no
  // such form.
  if (n == 0xFFFF) {
    problem(where + ": element count 0xFFFF, which no page has", true);
    return std::nullopt;
  }
  // A leaf may be empty, but a branch without elements would lead nowhere.
  if (!p.leaf && n == 0) {
    problem(where + " is a branch page without elements", true);
    return std::nullopt;
  }
  // The offset of element n, one past the last, is the end of the element table.
  if (elementOffset(n) > size) {
    problem(where + ": its " + num(n) + " elements do not fit in its " + num(size) + " bytes",
            true);
    return std::nullopt;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t* e = data + elementOffset(i);
    Element out;
    // vsize stays 0 for a branch element, so one bounds check below serves both kinds.
    uint64_t pos, ksize, vsize = 0;
    if (p.leaf) {
      const LeafElement le = decode<LeafElement>(e);
      // An image takes no flags at all. Since no bucket can sit in an inline bucket,
      // leafElements() calls itself at most one level deep.
      if (le.flags > kBucketFlag || (image && le.flags != 0)) {
        problem(where + " element " + num(i) + ": flags " + hex(le.flags) +
                    (image ? " (an inline bucket holds no bucket)" : ""),
                true);
        return std::nullopt;
      }
      out.flags = le.flags;
      pos = le.pos;
      ksize = le.keySize;
      vsize = le.valueSize;
    } else {
      const BranchElement be = decode<BranchElement>(e);
      out.child = be.child;
      pos = be.pos;
      ksize = be.keySize;
    }
    if (ksize == 0) {
      problem(where + " element " + num(i) + ": an empty key", true);
      return std::nullopt;
    }
    // pos counts from the element, not from the start of the page. An element at offset 32 with
    // pos 100, a 5-byte key and a 20-byte value ends at 157, which must not exceed size. This has
    // to hold before the views below are formed.
    if (elementOffset(i) + pos + ksize + vsize > size) {
      problem(where + " element " + num(i) + ": its key or value runs past the end of the page",
              true);
      return std::nullopt;
    }
    out.key = std::string_view(reinterpret_cast<const char*>(e + pos), ksize);
    out.value = std::string_view(reinterpret_cast<const char*>(e + pos + ksize), vsize);
    // Strictly ascending, so a duplicate key fails as well. string_view compares the bytes as
    // unsigned values.
    if (i > 0 && !(p.elements.back().key < out.key)) {
      problem(where + ": keys out of order at element " + num(i) + " (" +
                  keyText(p.elements.back().key) + " before " + keyText(out.key) + ")",
              true);
      return std::nullopt;
    }
    p.elements.push_back(out);
  }
  return p;
}

// Plain values are decoded by the bucket they lie in, and those of other buckets are passed over.
// Bucket values either push their root page for the walk or, when inline, are handled on the spot
// by a nested call.
void Checker::leafElements(const Parsed& p, uint64_t id, std::size_t tree, const std::string& where,
                           std::vector<Visit>& todo) {
  const uint64_t hw = current_.highWater;
  for (std::size_t i = 0; i < p.elements.size(); ++i) {
    const Element& e = p.elements[i];
    // A copy, because adding to trees_ further down can move the strings that a reference would
    // point to.
    const std::string path = trees_[tree].path;
    const std::string at = where + " element " + num(i);
    if (!(e.flags & kBucketFlag)) {
      if (path.empty()) {
        problem("the top-level tree holds a plain value under " + keyText(e.key) + " (" + where +
                ")");
      } else if (path == kQueues) {
        record(e.key, e.value);
      } else if (path == places::kBucket) {
        keptRecord(e.key, e.value);
      }
      continue;
    }
    // The element is still followed as a bucket after this finding, so that its pages count as in
    // use.
    if (path == kQueues)
      problem("record " + keyText(e.key) + ": a nested bucket, not a record (" + where + ")");
    const std::string childPath =
        path.empty() ? std::string(e.key) : path + "/" + std::string(e.key);
    // Set just for a bucket; a plain value stored under "queues" leaves it false.
    if (path.empty() && e.key == kQueues) sawQueues_ = true;
    if (e.value.size() < kBucketHeaderSize) {
      problem(at + " (" + bucketName(childPath) + "): a bucket value of " + num(e.value.size()) +
                  " bytes, shorter than its header",
              true);
      continue;
    }
    const BucketHeader b = decode<BucketHeader>(reinterpret_cast<const uint8_t*>(e.value.data()));
    // A root of 0 marks an inline bucket. Otherwise the value must be the bare header, and the
    // root has to be in range before it is pushed.
    if (b.root != 0) {
      if (e.value.size() != kBucketHeaderSize) {
        problem(at + " (" + bucketName(childPath) + "): a bucket value with both a root page and " +
                    num(e.value.size() - kBucketHeaderSize) + " bytes of page image",
                true);
        continue;
      }
      if (b.root < 2 || b.root >= hw) {
        problem(at + " (" + bucketName(childPath) + "): root page " + num(b.root) +
                    " is outside pages 2.." + num(hw - 1),
                true);
        continue;
      }
      trees_.push_back(Tree{childPath, -1});
      // The parent is the leaf page that holds the bucket value, so that a page reached twice can
      // be traced to it. There are no key bounds, since the keys of a nested bucket are
      // independent of those around it.
      todo.push_back(Visit{b.root, id, trees_.size() - 1, 0, std::nullopt, std::nullopt});
      continue;
    }
    // An inline bucket: its leaf is the page image behind the header.
    const std::string_view image = e.value.substr(kBucketHeaderSize);
    const std::string inner = "the inline " + bucketName(childPath) + " in " + where;
    if (image.size() < kPageHeaderSize) {
      problem(inner + ": the page image is shorter than a page header", true);
      continue;
    }
    auto parsed = parse(reinterpret_cast<const uint8_t*>(image.data()), image.size(), true, inner);
    if (!parsed) continue;
    // The image is a single leaf, so the leaf level is known to be 0 from the start.
    trees_.push_back(Tree{childPath, 0});
    // The image has no page of its own, so id remains that of the page around it.
    leafElements(*parsed, id, trees_.size() - 1, inner, todo);
  }
}

void Checker::record(std::string_view key, std::string_view value) {
  // Counted before decoding, so the total includes records that do not decode.
  ++result_.records;
  auto m = registry::decodeMeta(value);
  if (!m) {
    problem("record " + keyText(key) + " does not decode: " + m.message());
  } else if (m->ID != key) {
    // The server loads it under its "id"; this server never writes such a record.
    warning("record " + keyText(key) + ": its id is " + keyText(m->ID));
  }
}

// The places kept across a restart, when the server keeps them: every record must read back.
void Checker::keptRecord(std::string_view key, std::string_view value) {
  // The header shares the bucket with the records and has its own format, so its key is picked out
  // first.
  if (key == places::kHeaderKey) {
    if (auto h = places::decodeHeader(value); !h)
      problem("the kept places' header does not decode: " + h.message());
  } else if (auto r = places::decodeKept(value); !r) {
    problem("kept record " + keyText(key) + ": " + r.message());
  }
}

void Checker::freelist() {
  const uint64_t fl = current_.freelist;
  if (fl == kNoPage) return;  // the free pages are those no tree uses; opening writes a list
  const uint64_t hw = current_.highWater;
  const std::string at = "free-list page " + num(fl);
  std::vector<uint8_t> head = read(fl * pageSize_, kPageHeaderSize);
  if (head.size() < kPageHeaderSize) {
    problem(at + " lies beyond the end of the file", true);
    return;
  }
  const PageHeader h = readHeader(head.data());
  if (h.id != fl) {
    problem(at + " has page id " + num(h.id) + " in its header", true);
    return;
  }
  if (h.flags != kFreelistPage) {
    problem("page " + num(fl) + " is not a free-list page (" + kindOf(h.flags) + ")", true);
    return;
  }
  const uint64_t runEnd = fl + uint64_t(h.overflow);
  if (runEnd >= hw) {
    problem(at + ": its run of " + pages(uint64_t(h.overflow) + 1) +
                " goes past the high-water mark " + num(hw),
            true);
    return;
  }
  for (uint64_t p = fl; p <= runEnd; ++p) {
    if (owner_[p] == 1) {
      problem("page " + num(p) + " is both in a tree (reached from " + source(from_[p]) +
                  ") and in the free-list run of page " + num(fl),
              true);
    }
    // Set even where a tree had the page, so an id in the list that names it is told as holding
    // the free list itself. from_ is left as it was.
    owner_[p] = 2;
  }
  const std::size_t runSize = std::size_t((uint64_t(h.overflow) + 1) * pageSize_);
  std::vector<uint8_t> run = read(fl * pageSize_, runSize);
  if (run.size() < runSize) {
    problem(at + ": its run goes past the end of the file", true);
    return;
  }
  uint64_t n = h.count;
  std::size_t start = kPageHeaderSize;
  // The count does not fit in the header: it follows as 8 bytes, and the ids start after it. A
  // list of 70000 ids is stored this way.
  if (n == 0xFFFF) {
    n = get64(run.data() + kPageHeaderSize);
    if (n > uint64_t(std::numeric_limits<int64_t>::max())) {
      problem(at + ": its count " + num(n) + " does not fit a signed 64-bit number", true);
      return;
    }
    start += 8;
  }
  // Dividing avoids overflow: with n at 2^61, n * 8 would wrap to 0 and seem to fit. The check
  // also bounds the vector allocated next.
  if (n > (runSize - start) / 8) {
    problem(
        at + ": its " + num(n) + " ids do not fit in its run of " + pages(uint64_t(h.overflow) + 1),
        true);
    return;
  }
  std::vector<uint64_t> ids(n);
  bool ascending = true;
  for (uint64_t i = 0; i < n; ++i) {
    ids[i] = get64(run.data() + start + 8 * i);
    // Just the first break in the order is looked at. Equal neighbours are passed over silently
    // here, as the pass over the sorted ids reports them.
    if (i > 0 && ids[i] <= ids[i - 1] && ascending) {
      ascending = false;
      if (ids[i] != ids[i - 1]) {
        problem(at + ": the ids are not in ascending order (" + num(ids[i]) + " after " +
                num(ids[i - 1]) + ")");
      }
    }
  }
  const uint64_t need = Freelist::runPages(n, pageSize_);
  // A mismatch is only a warning. A commit sizes the run before allocating it, and the allocation
  // can shorten the list, so a run may be longer than its ids need.
  if (uint64_t(h.overflow) + 1 != need) {
    warning(at + ": a run of " + pages(uint64_t(h.overflow) + 1) + ", where " + num(n) +
            " ids take " + num(need));
  }
  // Sorting puts duplicates side by side even when the file's order is wrong: 7, 5, 7 becomes 5,
  // 7, 7, and the second 7 is reported.
  std::sort(ids.begin(), ids.end());
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t id = ids[i];
    // Must come before listed_ and owner_ are indexed with the id.
    if (id < 2 || id >= hw) {
      problem("the free list names page " + num(id) + ", outside pages 2.." + num(hw - 1), true);
      continue;
    }
    if (i > 0 && ids[i - 1] == id) {
      problem("the free list names page " + num(id) + " twice", true);
      continue;
    }
    listed_[id] = true;
    if (owner_[id] == 1) {
      problem(
          "page " + num(id) + " is listed free but in use (reached from " + source(from_[id]) + ")",
          true);
    } else if (owner_[id] == 2) {
      problem("page " + num(id) + " is listed free but holds the free list itself", true);
    }
  }
}

// Every page from 2 below the high-water mark is in use or free; runs of lost pages are told
// as one finding.
void Checker::account() {
  // Without a list nothing is marked free, and each unused page would be told as lost.
  if (current_.freelist == kNoPage) return;
  const uint64_t hw = current_.highWater;
  for (uint64_t id = 2; id < hw;) {
    if (owner_[id] != 0 || listed_[id]) {
      ++id;
      continue;
    }
    // Stretches the range while the next page is unclaimed too. If pages 5, 6 and 9 are lost, the
    // findings are "pages 5 to 6" and "page 9".
    uint64_t end = id;
    while (end + 1 < hw && owner_[end + 1] == 0 && !listed_[end + 1]) ++end;
    warning(
        (end == id ? "page " + num(id) + " is" : "pages " + num(id) + " to " + num(end) + " are") +
        " neither in use nor listed free (lost; compact leaves them out)");
    id = end + 1;
  }
}

}  // namespace

std::size_t CheckResult::problems() const {
  return std::size_t(
      std::count_if(findings.begin(), findings.end(), [](const Finding& f) { return !f.warning; }));
}

std::size_t CheckResult::warnings() const {
  return findings.size() - problems();
}

// A refused fault wins even over a plain problem found earlier. The result is null when there are
// just warnings, and the pointer is good as long as the findings are unchanged.
const Finding* CheckResult::reason() const {
  for (const Finding& f : findings) {
    if (f.refused) return &f;
  }
  for (const Finding& f : findings) {
    if (!f.warning) return &f;
  }
  return nullptr;
}

// An error here means that the file could not be examined; damage is told through the CheckResult
// instead.
Result<CheckResult> checkFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close() may change errno.
    const int e = errno;
    ::close(fd);
    return fail(std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  CheckResult r = Checker(fd, uint64_t(st.st_size)).run();
  ::close(fd);
  return r;
}

std::string lockedText(const std::string& path) {
  return path + " is locked by another process (a running server?)";
}

// Returns an empty string when there is nothing worse than a warning, so the caller can test for
// that.
std::string damageText(const std::string& path, const CheckResult& result) {
  if (!result.storeFile) return path + " is not a store file";
  const Finding* f = result.reason();
  if (f == nullptr) return {};
  return path + " is damaged: " + f->text;
}

// Explains why the store did not open. readFrom, when given, is the file that is examined, while
// the texts still name path.
std::string openFailure(const std::string& path, const std::string& storeError,
                        const std::string& readFrom) {
  // Decided before any reading: a file held by another process says nothing about damage.
  if (storeError == "timeout") return lockedText(path);
  auto checked = checkFile(readFrom.empty() ? path : readFrom);
  if (!checked) return path + " cannot be opened: " + checked.message();
  // Only a fault the store refuses a file for explains the failure: a file without "queues",
  // say, is a new store that a full disk kept from its first commit.
  if (!checked->storeFile) return damageText(path, *checked);
  // reason() would not do here, as it falls back to problems that the store does not refuse a file
  // for.
  for (const Finding& f : checked->findings) {
    if (f.refused) return path + " is damaged: " + f.text;
  }
  return path + " cannot be opened: " + storeError;
}

}  // namespace qs::tool
