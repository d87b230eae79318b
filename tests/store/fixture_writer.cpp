/*
 * Builds a paged key/value file in memory from a nested Bucket model, and decodes such a file back
 * into the same model so the two can be compared. buildFile lays out tree runs, then the free
 * list, then the two meta pages, which need the finished page numbers. FileImage holds sparse
 * pages that can be patched at arbitrary offsets before bytes or writeTo emits them. decodeFile
 * picks a meta page, then Reader walks the tree and after it the free list, sharing one set of
 * used pages to catch double ownership. decodePageAt inspects a single run without following its
 * children.
 */
#include "store/fixture_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <sstream>

namespace qs::fixture {

// 64-bit FNV-1a: each byte is xored in before the multiply, and the product wraps modulo 2^64.
// Writer and reader both use it for the meta checksum, so a change here alters both sides at once.
uint64_t fnv1a(const void* data, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// Stores the lowest byte first whatever the host byte order, so 0x1234 becomes the bytes 34 12.
// The string must already reach past at + 1, because indexing neither grows nor checks it; the
// wider variants work the same way.
void putU16(std::string& b, size_t at, uint16_t v) {
  for (int i = 0; i < 2; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void putU32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void putU64(std::string& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
static uint64_t getN(const std::string& b, size_t at, int n) {
  uint64_t v = 0;
  // Starts at the highest byte and shifts down to the lowest, undoing the put functions. The
  // unsigned char cast keeps a byte such as 0x80 from sign-extending and filling the upper bits
  // with ones.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
uint16_t getU16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(getN(b, at, 2));
}
uint32_t getU32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(getN(b, at, 4));
}
uint64_t getU64(const std::string& b, size_t at) {
  return getN(b, at, 8);
}

// Clones the nested bucket instead of sharing the pointer, so editing a copied item leaves the
// original's contents alone.
Item::Item(const Item& o)
    : value(o.value), bucket(o.bucket ? std::make_shared<Bucket>(*o.bucket) : nullptr) {}

Item& Item::operator=(const Item& o) {
  // The right side is a temporary, so this selects move assignment and does not call itself again.
  // The full copy exists before the old bucket is released, which keeps the assignment valid even
  // when o lives inside that bucket.
  if (this != &o) *this = Item(o);
  return *this;
}

// Overwrites whatever the key held, a nested bucket included, and returns the bucket itself so
// that calls can be chained.
Bucket& Bucket::put(std::string key, std::string value) {
  items[std::move(key)] = Item{std::move(value), nullptr};
  return *this;
}

// Returns the existing nested bucket or creates an empty one. A plain value already stored under
// the key is discarded when the item turns into a bucket.
Bucket& Bucket::child(const std::string& key) {
  Item& it = items[key];
  if (!it.bucket) it = Item{{}, std::make_shared<Bucket>()};
  return *it.bucket;
}

bool operator==(const Bucket& a, const Bucket& b) {
  // Equal sizes are what let the loop below advance both iterators while testing only the first
  // one against its end.
  if (a.items.size() != b.items.size()) return false;
  for (auto i = a.items.begin(), j = b.items.begin(); i != a.items.end(); ++i, ++j) {
    if (i->first != j->first || bool(i->second.bucket) != bool(j->second.bucket)) return false;
    if (i->second.bucket ? !(*i->second.bucket == *j->second.bucket)
                         : i->second.value != j->second.value)
      return false;
  }
  return true;
}

// Keys longer than 40 bytes are cut and marked with dots. Values are cut at 40 bytes without a
// mark, but the printed byte count is that of the full value.
static void describeInto(std::ostringstream& out, const Bucket& b, int depth) {
  for (const auto& [k, it] : b.items) {
    out << std::string(2 * depth, ' ') << '"' << k.substr(0, 40) << (k.size() > 40 ? "..." : "")
        << '"';
    if (it.bucket) {
      out << " {\n";
      describeInto(out, *it.bucket, depth + 1);
      out << std::string(2 * depth, ' ') << "}\n";
    } else {
      out << " = " << it.value.size() << " bytes \"" << it.value.substr(0, 40) << "\"\n";
    }
  }
}

std::string describe(const Bucket& b) {
  std::ostringstream out;
  describeInto(out, b, 0);
  return out.str();
}

// ---- writer ----

FileImage::FileImage(uint32_t pageSize) : p_(pageSize) {}

// Creates a zero-filled page on first use. This does not advance next_, so touching a page neither
// reserves its id nor enlarges the image.
std::string& FileImage::page(uint64_t id) {
  std::string& pg = pages_[id];
  if (pg.empty()) pg.assign(p_, '\0');
  return pg;
}

// Reserves n consecutive ids and returns the first. No page content is created, so a reserved page
// that is never written reads as zeros.
uint64_t FileImage::allocate(uint64_t n) {
  uint64_t id = next_;
  next_ += n;
  return id;
}

// Splits the bytes at page boundaries, because each page is a separate string. With 1024-byte
// pages, 8 bytes at offset 1020 put 4 at the end of page 0 and 4 at the start of page 1.
void FileImage::patch(uint64_t offset, const std::string& bytes) {
  for (size_t i = 0; i < bytes.size();) {
    uint64_t at = offset + i;
    std::string& pg = page(at / p_);
    size_t in = at % p_;
    size_t n = std::min<size_t>(p_ - in, bytes.size() - i);
    std::memcpy(pg.data() + in, bytes.data() + i, n);
    i += n;
  }
}

void FileImage::patchU16(uint64_t offset, uint16_t v) {
  std::string b(2, '\0');
  putU16(b, 0, v);
  patch(offset, b);
}
void FileImage::patchU32(uint64_t offset, uint32_t v) {
  std::string b(4, '\0');
  putU32(b, 0, v);
  patch(offset, b);
}
void FileImage::patchU64(uint64_t offset, uint64_t v) {
  std::string b(8, '\0');
  putU64(b, 0, v);
  patch(offset, b);
}

std::string FileImage::read(uint64_t offset, size_t n) const {
  std::string out(n, '\0');
  for (size_t i = 0; i < n;) {
    uint64_t at = offset + i;
    size_t in = at % p_;
    size_t k = std::min<size_t>(p_ - in, n - i);
    auto it = pages_.find(at / p_);
    // A page that was never touched is skipped, leaving the zeros that out was filled with.
    // Reading past the end of the image therefore gives zeros and not an error.
    if (it != pages_.end()) std::memcpy(out.data() + i, it->second.data() + in, k);
    i += k;
  }
  return out;
}

uint64_t FileImage::size() const {
  // Once truncate or setSize has fixed a size, later allocations no longer change the reported
  // one.
  return size_ ? *size_ : next_ * p_;
}
void FileImage::truncate(uint64_t size) {
  // Takes the smaller of the two sizes, so this can shrink the image but not extend it; setSize
  // accepts either direction. The pages beyond the cut stay in memory.
  size_ = std::min(size, this->size());
}
void FileImage::setSize(uint64_t size) {
  size_ = size;
}

std::string FileImage::bytes() const {
  return read(0, size());
}

Result<void> FileImage::writeTo(const std::string& path) const {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  uint64_t end = size();
  for (const auto& [id, pg] : pages_) {
    uint64_t at = id * p_;
    // Stopping at the first page past the end relies on pages_ being iterated in ascending id
    // order.
    if (at >= end) break;
    // The last page is written partially when the size is not a multiple of the page size: with
    // 1024-byte pages and a size of 1500, page 1 contributes 476 bytes.
    size_t n = std::min<uint64_t>(p_, end - at);
    if (::pwrite(fd, pg.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
      ::close(fd);
      return fail("short write");
    }
  }
  // Gives the file its exact length even when the final pages were never created; the gaps left
  // between written pages read back as zeros.
  if (::ftruncate(fd, static_cast<off_t>(end)) != 0) {
    ::close(fd);
    return fail(std::strerror(errno));
  }
  ::close(fd);
  return {};
}

// Places content in a fresh run and writes the page header over its first 16 bytes, so callers
// must leave those free. The overflow field counts the pages after the first: 1025 bytes on
// 1024-byte pages need 2 pages, stored as overflow 1.
uint64_t FileImage::writeRun(const std::string& content, uint16_t flags, uint16_t count) {
  uint64_t runPages = std::max<uint64_t>(1, (content.size() + p_ - 1) / p_);
  uint64_t id = allocate(runPages);
  std::string body = content;
  // Guarantees room for the header when the content is shorter than 16 bytes.
  body.resize(std::max<size_t>(body.size(), 16));
  putU64(body, 0, id);
  putU16(body, 8, flags);
  putU16(body, 10, count);
  putU32(body, 12, static_cast<uint32_t>(runPages - 1));
  patch(id * p_, body);
  page(id + runPages - 1);  // the run's last page exists even when its tail is zeros
  return id;
}

// Lays out 16 bytes for the header, 16 per element, then each key directly followed by its value.
// Positions count from the element's own start. For a=xy and b=z the size is 16 + 32 + 5 = 53; the
// first element at 16 points 32 ahead to byte 48, and the second at 32 points 19 ahead to byte 51.
// The header stays zero for the caller to fill in.
std::string FileImage::leafBody(const std::vector<LeafElem>& elems, size_t& size) const {
  size_t n = elems.size();
  size = 16 + 16 * n;
  for (const auto& e : elems) size += e.key.size() + e.value.size();
  std::string body(size, '\0');
  size_t data = 16 + 16 * n;
  for (size_t i = 0; i < n; ++i) {
    size_t el = 16 + 16 * i;
    putU32(body, el, elems[i].flags);
    putU32(body, el + 4, static_cast<uint32_t>(data - el));
    putU32(body, el + 8, static_cast<uint32_t>(elems[i].key.size()));
    putU32(body, el + 12, static_cast<uint32_t>(elems[i].value.size()));
    std::memcpy(body.data() + data, elems[i].key.data(), elems[i].key.size());
    data += elems[i].key.size();
    std::memcpy(body.data() + data, elems[i].value.data(), elems[i].value.size());
    data += elems[i].value.size();
  }
  return body;
}

uint64_t FileImage::addLeaf(const std::vector<LeafElem>& elems) {
  size_t size;
  return writeRun(leafBody(elems, size), kLeaf, static_cast<uint16_t>(elems.size()));
}

// Branch elements are also 16 bytes but ordered differently from leaf ones: position, key size,
// then an 8-byte child page id. Only keys follow the array.
uint64_t FileImage::addBranch(const std::vector<BranchElem>& elems) {
  size_t n = elems.size();
  size_t size = 16 + 16 * n;
  for (const auto& e : elems) size += e.key.size();
  std::string body(size, '\0');
  size_t data = 16 + 16 * n;
  for (size_t i = 0; i < n; ++i) {
    size_t el = 16 + 16 * i;
    putU32(body, el, static_cast<uint32_t>(data - el));
    putU32(body, el + 4, static_cast<uint32_t>(elems[i].key.size()));
    putU64(body, el + 8, elems[i].child);
    std::memcpy(body.data() + data, elems[i].key.data(), elems[i].key.size());
    data += elems[i].key.size();
  }
  return writeRun(body, kBranch, static_cast<uint16_t>(n));
}

// Puts a 16-byte bucket header in front of a complete leaf image. The zero root in that header is
// what tells Reader::bucket that the contents are inline, and the image's own id and overflow must
// stay zero to pass its checks.
std::string FileImage::inlineValue(const std::vector<LeafElem>& elems) const {
  size_t size;
  std::string image = leafBody(elems, size);
  putU16(image, 8, kLeaf);
  putU16(image, 10, static_cast<uint16_t>(elems.size()));
  return std::string(16, '\0') + image;
}

// Produces the value a parent leaf stores for a nested bucket: either the inline image or a
// 16-byte header holding the root page id of a separate tree.
std::string FileImage::bucketValue(const Bucket& b, const Layout& layout) {
  bool plainOnly = std::none_of(b.items.begin(), b.items.end(),
                                [](const auto& kv) { return bool(kv.second.bucket); });
  size_t size = 16;
  for (const auto& [k, it] : b.items) size += 16 + k.size() + it.value.size();
  // Inline images may not contain nested buckets, since the reader rejects those element flags
  // there. The limit applies to the image without the bucket header: with 1024-byte pages an image
  // of up to 256 bytes fits, making a value of up to 272.
  if (layout.allowInline && plainOnly && size <= p_ / 4) {
    std::vector<LeafElem> elems;
    for (const auto& [k, it] : b.items) elems.push_back({k, it.value, 0});
    return inlineValue(elems);
  }
  std::string v(16, '\0');
  putU64(v, 0, addTree(b, layout));
  return v;
}

// Writes nested buckets first, because their root ids are part of the values in this tree's
// leaves. Child trees therefore get lower page ids than the tree that refers to them. The result
// is the root page id.
uint64_t FileImage::addTree(const Bucket& b, const Layout& layout) {
  std::vector<LeafElem> elems;
  for (const auto& [k, it] : b.items) {
    if (it.bucket)
      elems.push_back({k, bucketValue(*it.bucket, layout), 1});
    else
      elems.push_back({k, it.value, 0});
  }

  // Cut the leaf level, then build branch levels over it until one root is left.
  std::vector<BranchElem> level;
  std::vector<LeafElem> chunk;
  size_t chunkSize = 16;
  // Closes the current leaf and records its first key as the separator for the level above. The
  // key is copied out before the chunk is cleared.
  auto flushLeaf = [&] {
    std::string first = chunk.empty() ? std::string() : chunk.front().key;
    level.push_back({first, addLeaf(chunk)});
    chunk.clear();
    chunkSize = 16;
  };
  for (auto& e : elems) {
    size_t sz = 16 + e.key.size() + e.value.size();
    // Flushing needs a non-empty chunk, so an element larger than a page gets a leaf run of its
    // own with overflow pages, and the next element starts a new leaf. A leafMax of 0 means no
    // limit on the element count.
    if (!chunk.empty() &&
        ((layout.leafMax && chunk.size() == layout.leafMax) || chunkSize + sz > p_))
      flushLeaf();
    chunk.push_back(std::move(e));
    chunkSize += sz;
  }
  // An empty bucket still gets one leaf with no elements, so there is a root to return.
  if (!chunk.empty() || level.empty()) flushLeaf();

  // Each pass groups the level under new branches until one page remains: 5 leaves with branchMax
  // 2 become 3 branches, then 2, then 1. A pass has to shrink the level for the loop to end, so
  // branchMax must be 0, meaning no limit, or at least 2.
  while (level.size() > 1) {
    std::vector<BranchElem> up, part;
    size_t partSize = 16;
    auto flushBranch = [&] {
      up.push_back({part.front().key, addBranch(part)});
      part.clear();
      partSize = 16;
    };
    for (auto& e : level) {
      size_t sz = 16 + e.key.size();
      if (!part.empty() &&
          ((layout.branchMax && part.size() == layout.branchMax) || partSize + sz > p_))
        flushBranch();
      part.push_back(std::move(e));
      partSize += sz;
    }
    // No emptiness check is needed: the level has at least two entries here, and each flush inside
    // the loop is followed by a push.
    flushBranch();
    level = std::move(up);
  }
  return level.front().child;
}

uint64_t FileImage::addFreelist(const std::vector<uint64_t>& ids) {
  uint64_t n = ids.size();
  // The header count has 16 bits and 0xFFFF marks the long form, so exactly 65535 ids already need
  // it. The real count then takes the first 8-byte slot and the ids start at byte 24 instead of
  // 16.
  bool longForm = n >= 0xFFFF;
  uint64_t m = n + (longForm ? 1 : 0);
  // The run is sized the way a writer of the format sizes it: one page more than needed when
  // the content is an exact multiple of the page size.
  uint64_t runPages = (16 + 8 * m) / p_ + 1;
  // The body covers the whole run, so patching it creates each page. With 1024-byte pages, 126 ids
  // fill 16 + 1008 = 1024 bytes exactly and the run still gets a second page.
  std::string body(runPages * p_, '\0');
  size_t at = 16;
  if (longForm) {
    putU64(body, at, n);
    at += 8;
  }
  for (uint64_t id : ids) {
    putU64(body, at, id);
    at += 8;
  }
  uint64_t id = allocate(runPages);
  putU64(body, 0, id);
  putU16(body, 8, kFreelist);
  putU16(body, 10, static_cast<uint16_t>(longForm ? 0xFFFF : n));
  putU32(body, 12, static_cast<uint32_t>(runPages - 1));
  patch(id * p_, body);
  return id;
}

// Replaces the whole page, dropping earlier patches to it. Supplying mt_checksum stores that
// number unchanged, which lets a caller produce a meta page that fails verification.
void FileImage::setMeta(int slot, const Meta& m) {
  std::string pg(p_, '\0');
  putU64(pg, 0, static_cast<uint64_t>(slot));
  putU16(pg, 8, kMeta);
  putU32(pg, 16, m.mt_magic);
  putU32(pg, 20, m.mt_version);
  putU32(pg, 24, m.mt_pageSize);
  putU32(pg, 28, m.mt_flags);
  putU64(pg, 32, m.mt_root);
  putU64(pg, 40, m.mt_sequence);
  putU64(pg, 48, m.mt_freelist);
  putU64(pg, 56, m.mt_highWater);
  putU64(pg, 64, m.mt_txid);
  // The hash covers bytes 16 to 71, that is all record fields before the checksum, so it has to be
  // computed after they are stored.
  putU64(pg, 72, m.mt_checksum ? *m.mt_checksum : fnv1a(pg.data() + 16, 56));
  page(static_cast<uint64_t>(slot)) = pg;
}

FileImage buildFile(const Bucket& top, const BuildOptions& opt) {
  FileImage img(opt.pageSize);
  // Spare pages first, so free ids sit below the tree and a reuse is easy to see.
  std::vector<uint64_t> spare;
  for (uint64_t i = 0; i < opt.freePages; ++i) spare.push_back(img.allocate());
  uint64_t root = img.addTree(top, opt.layout);
  uint64_t freelist = opt.freelistAllOnes ? kNoFreelist : img.addFreelist(spare);
  // Writes the older meta first and the newer one second, each in the slot given by the parity of
  // its transaction id. For txid 5, slot 0 gets 4 and slot 1 gets 5. Both refer to the same root
  // and free list, so either one leads to the same contents.
  for (int back = 1; back >= 0; --back) {
    Meta m;
    m.mt_pageSize = opt.pageSize;
    m.mt_root = root;
    m.mt_freelist = freelist;
    m.mt_highWater = img.pages();
    m.mt_txid = opt.txid - back;
    img.setMeta(static_cast<int>(m.mt_txid % 2), m);
  }
  return img;
}

// ---- reader ----

namespace {

// The record of the meta page at file offset at (which holds at least 80 bytes), unchecked.
Meta metaRecord(const std::string& b, uint64_t at) {
  Meta m;
  m.mt_magic = getU32(b, at + 16);
  m.mt_version = getU32(b, at + 20);
  m.mt_pageSize = getU32(b, at + 24);
  m.mt_flags = getU32(b, at + 28);
  m.mt_root = getU64(b, at + 32);
  m.mt_sequence = getU64(b, at + 40);
  m.mt_freelist = getU64(b, at + 48);
  m.mt_highWater = getU64(b, at + 56);
  m.mt_txid = getU64(b, at + 64);
  m.mt_checksum = getU64(b, at + 72);
  return m;
}

// Holds the state of one decoding pass. meta works right away, but p and hwm must be set before
// tree or freelist runs. The input is held by reference and must outlive the reader.
struct Reader {
  const std::string& b;
  uint64_t p = 0;
  uint64_t hwm = 0;
  Decoded out;
  int nesting = 0;                // buckets entered; 0 while in the top-level tree
  std::vector<std::string> path;  // names of the buckets entered

  Result<Meta> meta(size_t at) const {
    // The record ends 80 bytes into the page: a 16-byte header and 64 bytes of fields. Page id and
    // flags are not looked at here; decodeFile checks them.
    if (at + 80 > b.size()) return fail("meta record outside the file");
    Meta m = metaRecord(b, at);
    if (m.mt_magic != kMagic) return fail("invalid database");
    if (m.mt_version != kVersion) return fail("version mismatch");
    if (*m.mt_checksum != fnv1a(b.data() + at + 16, 56)) return fail("checksum error");
    return m;
  }

  Result<void> claim(uint64_t id, uint64_t runPages, const char* what) {
    // Pages 0 and 1 belong to the metas. Comparing with hwm - id avoids an overflowing sum and is
    // valid because id < hwm was tested first: with hwm 10 and id 8, a run of 3 exceeds the
    // remaining 2.
    if (id < 2 || id >= hwm || runPages > hwm - id)
      return fail(std::string(what) + " page " + std::to_string(id) + " outside 2.." +
                  std::to_string(hwm));
    for (uint64_t i = 0; i < runPages; ++i)
      if (!out.usedPages.insert(id + i).second)
        return fail("page " + std::to_string(id + i) + " used twice");
    return {};
  }

  // Elements of one leaf body (a page run or an inline image), bounds-checked against `len`.
  Result<void> leafItems(const char* base, uint64_t len, uint16_t n, Bucket& into, bool inl) {
    std::string body(base, len);
    if (16 + 16ull * n > len) return fail("element array outside the page");
    std::string prev;
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t el = 16 + 16 * i;
      uint32_t flags = getU32(body, el);
      // The 32-bit fields are widened to 64 bits so that the sum in the bounds check cannot wrap.
      uint64_t pos = getU32(body, el + 4), ks = getU32(body, el + 8), vs = getU32(body, el + 12);
      if (el + pos + ks + vs > len) return fail("element data outside the page");
      std::string key = body.substr(el + pos, ks);
      std::string val = body.substr(el + pos + ks, vs);
      if (key.empty()) return fail("empty key");
      // The comparison is strict, so a repeated key fails as well as a descending one.
      if (i > 0 && !(prev < key)) return fail("keys out of order");
      prev = key;
      if (flags == 0) {
        into.items[key] = Item{val, nullptr};
      } else if (flags == 1 && !inl) {
        if (nesting == 0 && val.size() >= 8 && getU64(val, 0) == 0) out.inlineTop.insert(key);
        auto child = std::make_shared<Bucket>();
        ++nesting;
        path.push_back(key);
        // The entry is keyed by the full path, so the bucket's name must already be pushed. It
        // records the root id and the size of the stored value, where root 0 means inline.
        if (val.size() >= 8) out.buckets[path] = StoredBucket{getU64(val, 0), val.size()};
        auto r = bucket(val, *child);
        // path and nesting are restored before the result is tested, so they stay balanced on
        // failure too.
        path.pop_back();
        --nesting;
        if (!r) return r;
        into.items[key] = Item{{}, child};
      } else {
        return fail("bad leaf element flags " + std::to_string(flags));
      }
    }
    return {};
  }

  Result<void> bucket(const std::string& v, Bucket& into) {
    if (v.size() < 16) return fail("bucket value shorter than 16 bytes");
    if (getU64(v, 8) != 0) return fail("bucket sequence not 0");
    uint64_t root = getU64(v, 0);
    if (root != 0) {
      if (v.size() != 16) return fail("non-inline bucket value not 16 bytes");
      // A nested bucket has its own key space, so its tree starts without bounds and at depth 0.
      return tree(root, into, "", std::nullopt, 0);
    }
    if (v.size() < 32) return fail("inline bucket image shorter than a page header");
    std::string img = v.substr(16);
    if (getU64(img, 0) != 0 || getU16(img, 8) != kLeaf || getU32(img, 12) != 0)
      return fail("bad inline page header");
    return leafItems(img.data(), img.size(), getU16(img, 10), into, true);
  }

  // Walks a tree; every key found must lie in [lo, hi) when those bounds are given.
  Result<void> tree(uint64_t id, Bucket& into, const std::string& lo,
                    const std::optional<std::string>& hi, int depth) {
    if (depth > 64) return fail("tree too deep");
    if (id < 2 || id >= hwm) return fail("tree page " + std::to_string(id) + " outside the file");
    uint64_t at = id * p;
    if (at + p > b.size()) return fail("page beyond the end of the file");
    uint64_t overflow = getU32(b, at + 12);
    // Claiming the run before descending makes a cycle or a shared child fail as a page used
    // twice.
    if (auto r = claim(id, overflow + 1, "tree"); !r) return r;
    uint64_t len = (overflow + 1) * p;
    if (at + len > b.size()) return fail("page run beyond the end of the file");
    if (getU64(b, at) != id) return fail("page id mismatch at page " + std::to_string(id));
    uint16_t flags = getU16(b, at + 8), n = getU16(b, at + 10);
    if (flags == kLeaf) {
      // Items go into a scratch bucket first, so each key can be checked against the range
      // inherited from the branches before it is merged.
      Bucket here;
      if (auto r = leafItems(b.data() + at, len, n, here, false); !r) return r;
      for (auto& [k, it] : here.items) {
        if (k < lo || (hi && !(k < *hi))) return fail("key outside its branch range");
        into.items[k] = std::move(it);
      }
      return {};
    }
    if (flags != kBranch) return fail("page " + std::to_string(id) + " is not branch or leaf");
    std::string body = b.substr(at, len);
    if (n == 0) return fail("empty branch page");
    if (16 + 16ull * n > len) return fail("element array outside the page");
    std::vector<std::pair<std::string, uint64_t>> kids;
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t el = 16 + 16 * i;
      uint64_t pos = getU32(body, el), ks = getU32(body, el + 4);
      if (el + pos + ks > len) return fail("element data outside the page");
      kids.push_back({body.substr(el + pos, ks), getU64(body, el + 8)});
      if (i > 0 && !(kids[i - 1].first < kids[i].first)) return fail("keys out of order");
    }
    for (size_t i = 0; i < kids.size(); ++i) {
      std::string l = i == 0 ? lo : kids[i].first;
      // Each child's range ends at the next sibling's key, and the last child inherits the
      // parent's upper bound. With separators c and m and no outer bounds, child 0 may hold keys
      // below m, even ones before c, and child 1 holds keys from m upward.
      std::optional<std::string> h = i + 1 < kids.size() ? kids[i + 1].first : hi;
      if (auto r = tree(kids[i].second, into, l, h, depth + 1); !r) return r;
    }
    return {};
  }

  // Must run after the tree walk, since the in-use check depends on usedPages being complete. The
  // list's own run is claimed first, so a list that names its own pages is rejected too.
  Result<void> freelist(uint64_t id) {
    if (id == kNoFreelist) return {};
    if (id < 2 || id >= hwm) return fail("free-list page outside the file");
    uint64_t at = id * p;
    if (at + p > b.size()) return fail("free-list page beyond the end of the file");
    if (getU64(b, at) != id) return fail("free-list page id mismatch");
    if (getU16(b, at + 8) != kFreelist) return fail("free-list page has wrong flags");
    uint64_t overflow = getU32(b, at + 12);
    if (auto r = claim(id, overflow + 1, "free-list"); !r) return r;
    uint64_t len = (overflow + 1) * p;
    if (at + len > b.size()) return fail("free-list run beyond the end of the file");
    out.freelistRunPages = overflow + 1;
    uint64_t n = getU16(b, at + 10), start = 16;
    if (n == 0xFFFF) {
      n = getU64(b, at + 16);
      start = 24;
      out.freelistLongForm = true;
      if (n > static_cast<uint64_t>(INT64_MAX)) return fail("free-list count too large");
    }
    // Dividing the available space avoids the overflow that multiplying a huge stored count by 8
    // could cause.
    if (n > (len - start) / 8) return fail("free-list ids outside the run");
    for (uint64_t i = 0; i < n; ++i) out.freePages.push_back(getU64(b, at + start + 8 * i));
    // Sorting puts duplicates next to each other for the check below and makes the result
    // independent of the stored order.
    std::sort(out.freePages.begin(), out.freePages.end());
    for (size_t i = 0; i < out.freePages.size(); ++i) {
      uint64_t f = out.freePages[i];
      if (f < 2 || f >= hwm) return fail("free page " + std::to_string(f) + " outside the file");
      if (i > 0 && out.freePages[i - 1] == f) return fail("free page listed twice");
      if (out.usedPages.count(f)) return fail("free page " + std::to_string(f) + " in use");
    }
    return {};
  }
};

}  // namespace

Result<Decoded> decodeFile(const std::string& bytes) {
  Reader r{bytes, 0, 0, {}, 0, {}};
  auto m0 = r.meta(0);
  uint64_t p = 0;
  if (m0) p = m0->mt_pageSize;
  // Runs only when meta 0 gave no page size. Meta 1 starts one page into the file, so each power
  // of two from 1024 to 16 MiB is tried as its offset, and it counts only if its recorded page
  // size equals that offset and its page id is 1.
  for (uint64_t c = 1024; !p && c <= (1u << 24) && c + 80 <= bytes.size(); c *= 2) {
    auto m1 = r.meta(c);
    if (m1 && m1->mt_pageSize == c && getU64(bytes, c) == 1) p = c;
  }
  if (!p) return m0 ? fail("no page size") : m0.error();
  // A power of two shares no bits with the number below it: 4096 & 4095 is 0, while 3072 & 3071 is
  // 2048 and is rejected.
  if (p < 1024 || (p & (p - 1))) return fail("odd page size " + std::to_string(p));
  if (bytes.size() < 2 * p) return fail("file size too small");
  r.p = p;
  m0 = r.meta(0);
  auto m1 = r.meta(p);
  // A bad header turns a good record into a failure, so the other meta can still be chosen.
  if (m0 && (getU64(bytes, 0) != 0 || getU16(bytes, 8) != kMeta)) m0 = fail("bad meta header 0");
  if (m1 && (getU64(bytes, p) != 1 || getU16(bytes, p + 8) != kMeta))
    m1 = fail("bad meta header 1");
  if (!m0 && !m1) return m0.error();
  int slot;
  if (m0 && m1)
    slot = m1->mt_txid > m0->mt_txid ? 1 : 0;
  else
    slot = m0 ? 0 : 1;
  const Meta& m = slot == 0 ? *m0 : *m1;
  if (m.mt_pageSize != p) return fail("page sizes of the meta pages differ");
  if (m.mt_txid % 2 != static_cast<uint64_t>(slot)) return fail("meta page of the wrong parity");
  r.hwm = m.mt_highWater;
  // Having hwm within the file also bounds the page offsets computed later: any id below hwm times
  // p lies inside the input.
  if (r.hwm > bytes.size() / p) return fail("high-water mark beyond the end of the file");
  r.out.pageSize = static_cast<uint32_t>(p);
  r.out.meta = m;
  r.out.metaSlot = slot;
  if (m.mt_sequence != 0) return fail("root sequence not 0");
  if (auto e = r.tree(m.mt_root, r.out.top, "", std::nullopt, 0); !e) return e.error();
  // The top level may hold buckets only, so a plain value there makes the decode fail even if its
  // page is well formed.
  for (const auto& [k, it] : r.out.top.items)
    if (!it.bucket) return fail("plain value \"" + k + "\" at the top level");
  if (auto e = r.freelist(m.mt_freelist); !e) return e.error();
  return std::move(r.out);
}

Result<PageFields> decodePage(const std::string& bytes, uint32_t pageSize, uint64_t id) {
  return decodePageAt(bytes, id * pageSize, pageSize);
}

// Decodes whatever run starts at a byte offset. Bounds are enforced, but the page id, meta
// checksum and key order are reported or passed over without being judged, so damaged pages can
// still be inspected.
Result<PageFields> decodePageAt(const std::string& bytes, uint64_t at, uint32_t pageSize) {
  const std::string id = "at " + std::to_string(at);
  if (at + pageSize > bytes.size()) return fail("page " + id + " outside the file");
  PageFields pf;
  pf.id = getU64(bytes, at);
  pf.flags = getU16(bytes, at + 8);
  pf.count = getU16(bytes, at + 10);
  pf.overflow = getU32(bytes, at + 12);
  // Widening before the addition keeps an overflow of 0xFFFFFFFF from wrapping to a run of zero
  // pages.
  const uint64_t end = at + (uint64_t(pf.overflow) + 1) * pageSize;
  if (end > bytes.size()) return fail("run of the page " + id + " outside the file");
  auto field = [&](uint64_t off, int width) -> Result<uint64_t> {
    if (off + width > end) return fail("field outside the run of the page " + id);
    return getN(bytes, off, width);
  };
  if (pf.flags == kMeta) {
    pf.meta = metaRecord(bytes, at);
    return pf;
  }
  if (pf.flags == kFreelist) {
    uint64_t n = pf.count, start = at + 16;
    if (n == 0xFFFF) {
      auto c = field(start, 8);
      if (!c) return c.error();
      // longCount is set only for the long form, so a caller can tell which encoding was used;
      // count keeps the raw 0xFFFF.
      pf.longCount = n = *c;
      start += 8;
    }
    if (n > (end - start) / 8) return fail("free-list ids outside the run");
    for (uint64_t i = 0; i < n; ++i) pf.ids.push_back(getU64(bytes, start + 8 * i));
    return pf;
  }
  if (pf.flags != kLeaf && pf.flags != kBranch) return fail("unknown page kind");
  const bool leaf = pf.flags == kLeaf;
  for (uint64_t i = 0; i < pf.count; ++i) {
    const uint64_t el = at + 16 + 16 * i;
    if (el + 16 > end) return fail("element array outside the run");
    PageFields::Element e;
    if (leaf) {
      e.flags = getU32(bytes, el);
      e.pos = getU32(bytes, el + 4);
      e.keySize = getU32(bytes, el + 8);
      e.valueSize = getU32(bytes, el + 12);
    } else {
      e.pos = getU32(bytes, el);
      e.keySize = getU32(bytes, el + 4);
      e.child = getU64(bytes, el + 8);
    }
    const uint64_t keyAt = el + e.pos;
    if (keyAt + e.keySize + e.valueSize > end) return fail("element data outside the run");
    e.key = bytes.substr(keyAt, e.keySize);
    // This is an offset into the whole file, unlike pos, which counts from the element.
    e.valueAt = keyAt + e.keySize;
    e.value = bytes.substr(e.valueAt, e.valueSize);
    pf.elements.push_back(std::move(e));
  }
  return pf;
}

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    // A read may return fewer bytes than asked for, so the loop continues until 0 signals the end
    // of the file.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace qs::fixture
