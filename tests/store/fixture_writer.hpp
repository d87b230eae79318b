// An independent writer and reader of store files, built from the file format alone and sharing
// no code with server/store, so that the store's files and the fixtures check each other.
//
// The writer lays out pages by hand (meta, leaf, branch, free list, overflow runs) and offers raw
// patching, so tests can build both valid files of any shape and precisely damaged ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace qs::fixture {

inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;
inline constexpr uint16_t kBranch = 0x01;
inline constexpr uint16_t kLeaf = 0x02;
inline constexpr uint16_t kMeta = 0x04;
inline constexpr uint16_t kFreelist = 0x10;
inline constexpr uint64_t kNoFreelist = ~uint64_t{0};

// 64-bit FNV-1a over the given bytes.
uint64_t fnv1a(const void* data, size_t n);

// Little-endian helpers over a byte string.
void putU16(std::string& b, size_t at, uint16_t v);
void putU32(std::string& b, size_t at, uint32_t v);
void putU64(std::string& b, size_t at, uint64_t v);
uint16_t getU16(const std::string& b, size_t at);
uint32_t getU32(const std::string& b, size_t at);
uint64_t getU64(const std::string& b, size_t at);

// The 64-byte meta record. `checksum` unset means "compute the right one".
struct Meta {
  uint32_t mt_magic = kMagic;
  uint32_t mt_version = kVersion;
  uint32_t mt_pageSize = 4096;
  uint32_t mt_flags = 0;
  uint64_t mt_root = 3;
  uint64_t mt_sequence = 0;
  uint64_t mt_freelist = 2;
  uint64_t mt_highWater = 4;
  uint64_t mt_txid = 0;
  std::optional<uint64_t> mt_checksum;
};

// Logical content of a bucket: plain values and nested buckets, kept in bytewise key order
// (std::string compares as unsigned chars through char_traits).
struct Bucket;
struct Item {
  std::string value;               // plain value (ignored when `bucket` is set)
  std::shared_ptr<Bucket> bucket;  // nested bucket

  Item() = default;
  Item(std::string v, std::shared_ptr<Bucket> b) : value(std::move(v)), bucket(std::move(b)) {}
  // Copies are deep, so a model copied before a change keeps its nested buckets as they were.
  Item(const Item& o);
  Item& operator=(const Item& o);
  Item(Item&&) = default;
  Item& operator=(Item&&) = default;
};
struct Bucket {
  std::map<std::string, Item> items;

  Bucket& put(std::string key, std::string value);
  Bucket& child(const std::string& key);  // creates the nested bucket when missing
};

bool operator==(const Bucket& a, const Bucket& b);
std::string describe(const Bucket& b);  // readable dump for failure messages

// How a tree is cut into pages. Zero limits mean "as many as fit in one page".
struct Layout {
  size_t leafMax = 0;
  size_t branchMax = 0;
  bool allowInline = true;  // nested buckets that meet the inline rule are written inline
};

// A file image under construction. Pages 0 and 1 are reserved for the meta pages; every other
// page is handed out by allocate() from 2 upwards, so the high-water mark is pages().
// The image is sparse: pages never written read as zeros and are not held in memory.
class FileImage {
 public:
  explicit FileImage(uint32_t pageSize);

  uint32_t pageSize() const { return p_; }
  uint64_t pages() const { return next_; }

  // Hands out a run of n pages (zero-filled) and returns its first id.
  uint64_t allocate(uint64_t n = 1);

  // Writes a whole tree for `b` and returns its root page id.
  uint64_t addTree(const Bucket& b, const Layout& layout = {});

  // Writes a leaf page holding raw elements (key, value, flags) and returns its id.
  struct LeafElem {
    std::string key, value;
    uint32_t flags = 0;
  };
  uint64_t addLeaf(const std::vector<LeafElem>& elems);
  struct BranchElem {
    std::string key;
    uint64_t child;
  };
  uint64_t addBranch(const std::vector<BranchElem>& elems);

  // Writes a free-list run for `ids` (in the order given) and returns its first page id.
  uint64_t addFreelist(const std::vector<uint64_t>& ids);

  // Writes a meta page into slot 0 or 1.
  void setMeta(int slot, const Meta& m);

  // Raw access for building damaged files. Offsets are absolute file offsets.
  void patch(uint64_t offset, const std::string& bytes);
  void patchU16(uint64_t offset, uint16_t v);
  void patchU32(uint64_t offset, uint32_t v);
  void patchU64(uint64_t offset, uint64_t v);
  std::string read(uint64_t offset, size_t n) const;

  // File length; at least pages() × P unless truncate() cut it.
  uint64_t size() const;
  void truncate(uint64_t size);
  void setSize(uint64_t size);  // grow (zeros) or cut

  std::string bytes() const;                            // whole image in memory
  Result<void> writeTo(const std::string& path) const;  // sparse write of the image

  // Encodes the 32-byte-plus image value of an inline bucket from raw elements.
  std::string inlineValue(const std::vector<LeafElem>& elems) const;

 private:
  std::string& page(uint64_t id);  // materialises a page
  uint64_t writeRun(const std::string& content, uint16_t flags, uint16_t count);
  std::string bucketValue(const Bucket& b, const Layout& layout);
  std::string leafBody(const std::vector<LeafElem>& elems, size_t& size) const;

  uint32_t p_;
  uint64_t next_ = 2;
  std::optional<uint64_t> size_;
  std::map<uint64_t, std::string> pages_;
};

// A complete valid file: the tree of `top`, `freePages` spare pages listed in the free list
// (or no free list at all when `freelistAllOnes`), and both meta pages naming the same state
// with transaction ids txid - 1 and txid.
struct BuildOptions {
  uint32_t pageSize = 4096;
  Layout layout;
  uint64_t freePages = 0;
  bool freelistAllOnes = false;
  uint64_t txid = 3;
};
FileImage buildFile(const Bucket& top, const BuildOptions& opt = {});

// A bucket value as stored: root 0 for an inline bucket, whose value holds its page image.
struct StoredBucket {
  uint64_t root = 0;
  size_t valueSize = 0;
};

// What an independent reading of a file finds.
struct Decoded {
  uint32_t pageSize = 0;
  Meta meta;                     // the current record
  int metaSlot = 0;              // which meta page serves
  Bucket top;                    // the top-level buckets and everything below them
  std::set<uint64_t> usedPages;  // pages of every tree and of the free-list run, overflow included
  std::vector<uint64_t> freePages;  // sorted
  bool freelistLongForm = false;    // count field 0xFFFF with a leading 8-byte count
  uint64_t freelistRunPages = 0;    // overflow + 1 of the free-list run
  std::set<std::string> inlineTop;  // top-level buckets stored inline
  std::map<std::vector<std::string>, StoredBucket> buckets;  // every bucket, by its path of names
};

// One page of a file, field by field, for checks of a single page: the header, then by kind
// the elements (branch, leaf), the ids (free list) or the record (meta, checksum unchecked).
struct PageFields {
  uint64_t id = 0;
  uint16_t flags = 0;
  uint16_t count = 0;
  uint32_t overflow = 0;
  struct Element {
    uint32_t flags = 0;  // leaf only
    uint32_t pos = 0;
    uint32_t keySize = 0;
    uint32_t valueSize = 0;  // leaf only
    uint64_t child = 0;      // branch only
    std::string key, value;
    uint64_t valueAt = 0;  // file offset of the value (leaf), for patching it
  };
  std::vector<Element> elements;
  std::optional<uint64_t> longCount;  // free list: the 8-byte count behind a count of 0xFFFF
  std::vector<uint64_t> ids;          // free list, in file order
  std::optional<Meta> meta;
};
Result<PageFields> decodePage(const std::string& bytes, uint32_t pageSize, uint64_t id);
// The same for the page that begins at byte offset at: a page buffer on its own, say (at 0).
Result<PageFields> decodePageAt(const std::string& bytes, uint64_t at, uint32_t pageSize);

// Reads and checks a whole file: meta pages, page headers, element bounds, key order,
// no page reached twice, nothing at or above the high-water mark, and free pages disjoint
// from tree pages. Fails with a description of the first problem found.
Result<Decoded> decodeFile(const std::string& bytes);

// Reads a file from disk into memory.
Result<std::string> readWholeFile(const std::string& path);

}  // namespace qs::fixture
