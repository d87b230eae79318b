#include "registry/registry.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>

#include "common/after_strand.hpp"
#include "common/cores.hpp"
#include "common/log.hpp"
#include "common/pool.hpp"
#include "common/rand.hpp"
#include "common/text.hpp"
#include "json/json.hpp"
#include "metrics/metrics.hpp"
#include "store/store.hpp"

namespace qs::registry {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kBucket = "queues";

// The record's members in their stored order; encoding and decoding both walk this table.
struct RecordField {
  std::string_view key;
  std::variant<std::string QueueMeta::*, int64_t QueueMeta::*> member;
};
constexpr RecordField kRecordFields[] = {
    {"id", &QueueMeta::ID},
    {"name", &QueueMeta::Name},
    {"createdAt", &QueueMeta::CreatedAt},
    {"lastActiveAt", &QueueMeta::LastActiveAt},
};
constexpr std::size_t kRecordFieldCount = std::size(kRecordFields);
// The one member that follows them, in an unlisted queue's record only, and how encodeMeta
// writes it.
constexpr std::string_view kUnlisted = "unlisted";
constexpr std::string_view kUnlistedTail = ",\"unlisted\":true";

}  // namespace

std::string encodeMeta(const QueueMeta& m) {
  std::string out;
  out.reserve(64 + m.Name.size());
  json::Writer w(out);
  w.beginObject();
  for (const RecordField& f : kRecordFields) {
    w.key(f.key);
    std::visit(
        [&](auto member) {
          if constexpr (std::is_same_v<decltype(member), std::string QueueMeta::*>) {
            w.string(m.*member);
          } else {
            w.integer(m.*member);
          }
        },
        f.member);
  }
  if (m.Unlisted) {
    w.key(kUnlisted);
    w.boolean(true);
  }
  w.endObject();
  return out;
}

// The record exactly as encodeMeta writes it, read in one pass: a store of a city's queues is
// decoded at every start. Anything else (white space, escapes, other keys or order, numbers
// that would need a range check, bytes that are not well-formed UTF-8) gives nullopt, and the
// general decoder reads it by its own rules.
std::optional<QueueMeta> decodeStoredForm(std::string_view t) {
  QueueMeta m;
  std::size_t p = 0;
  // Byte by byte: the pieces are a few bytes long, shorter than the call a compare costs.
  auto expect = [&](std::string_view s) {
    if (t.size() - p < s.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (t[p + i] != s[i]) return false;
    }
    p += s.size();
    return true;
  };
  auto text = [&](std::string& out) {
    if (!expect("\"")) return false;
    const std::size_t from = p;
    while (p < t.size()) {
      const auto c = static_cast<unsigned char>(t[p]);
      if (c == '"') {
        // Made to its length: assigning to the empty string would double its capacity, and a
        // city's names would each take a larger block of the heap than they need.
        out = std::string(t.substr(from, p - from));
        ++p;
        return true;
      }
      if (c < 0x20 || c == '\\') return false;
      if (c < 0x80) {
        ++p;
        continue;
      }
      const Rune r = decodeRune(t, p);
      if (!r.valid) return false;
      p += r.len;
    }
    return false;
  };
  auto integer = [&](int64_t& out) {
    const bool negative = p < t.size() && t[p] == '-';
    if (negative) ++p;
    const std::size_t from = p;
    int64_t v = 0;
    // Eighteen digits cannot overflow; a longer number is left to the general decoder, as the
    // next byte is then no separator. A leading zero before more digits is not JSON.
    while (p < t.size() && p - from < 18 && t[p] >= '0' && t[p] <= '9') v = v * 10 + (t[p++] - '0');
    const std::size_t digits = p - from;
    if (digits == 0 || (digits > 1 && t[from] == '0')) return false;
    out = negative ? -v : v;
    return true;
  };
  for (std::size_t i = 0; i < kRecordFieldCount; ++i) {
    const RecordField& f = kRecordFields[i];
    if (!expect(i == 0 ? "{\"" : ",\"") || !expect(f.key) || !expect("\":")) return std::nullopt;
    const bool read = std::visit(
        [&](auto member) {
          if constexpr (std::is_same_v<decltype(member), std::string QueueMeta::*>) {
            return text(m.*member);
          } else {
            return integer(m.*member);
          }
        },
        f.member);
    if (!read) return std::nullopt;
  }
  m.Unlisted = expect(kUnlistedTail);
  if (!expect("}") || p != t.size()) return std::nullopt;
  return m;
}

Result<QueueMeta> decodeGeneralForm(std::string_view text) {
  QueueMeta m;
  std::array<json::Field, kRecordFieldCount + 1> fields;
  for (std::size_t i = 0; i < kRecordFieldCount; ++i) {
    fields[i].key = kRecordFields[i].key;
    std::visit([&](auto member) { fields[i].target = &(m.*member); }, kRecordFields[i].member);
  }
  fields[kRecordFieldCount] = {kUnlisted, &m.Unlisted};
  if (auto r = json::decodeObject(text, fields); !r) return r.error();
  return m;
}

Result<QueueMeta> decodeMeta(std::string_view text) {
  if (auto stored = decodeStoredForm(text)) return std::move(*stored);
  return decodeGeneralForm(text);
}

bool inactive(int64_t lastActiveAtMs, TimePoint now) {
  // Nanoseconds in 128 bits: a hostile record's time must not overflow the comparison.
  const __int128 nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const __int128 lastNs = static_cast<__int128>(lastActiveAtMs) * 1000000;
  const __int128 limitNs = static_cast<__int128>(kInactivityLimit.count()) * 1000000;
  return nowNs - lastNs > limitNs;
}

Registry::Registry(asio::any_io_executor hubs, std::unique_ptr<store::Store> db, std::string path,
                   Options options)
    : hubs_(std::move(hubs)),
      db_(std::move(db)),
      path_(std::move(path)),
      options_(std::move(options)),
      commitLog_(std::chrono::minutes(1), options_.clock) {
  sweepTimer_ = std::make_unique<asio::steady_timer>(storeIo_);
  touchTimer_ = std::make_unique<asio::steady_timer>(storeIo_);
  storeThread_ = std::thread([this] {
    auto guard = asio::make_work_guard(storeIo_);
    storeIo_.run();
  });
}

Registry::~Registry() {
  // Touches still waiting for their period are written now.
  flushStore();
  asio::post(storeIo_, [this] {
    sweepTimer_->cancel();
    touchTimer_->cancel();
  });
  storeIo_.stop();
  if (storeThread_.joinable()) storeThread_.join();
  // Creates that no commit took are answered, so that no request waits for ever.
  for (PendingCreate& c : pending_.creates) c.done(fail("registry closed"));
  std::vector<std::shared_ptr<QueueInstance>> all;
  {
    std::unique_lock lock(mu_);
    all.reserve(queues_.size());
    queues_.forEach([&](const std::shared_ptr<QueueInstance>& q) { all.push_back(q); });
    queues_.clear();
  }
  for (auto& h : retire(all)) h->shutdown();
  if (db_) (void)db_->close();
}

Result<std::shared_ptr<Registry>> Registry::open(const std::string& path,
                                                 asio::any_io_executor hubs, Options options) {
  store::Options so;
  so.mode = 0600;
  so.lockWait = options.lockWait;
  so.wrapFile = options.wrapFile;
  auto db = store::open(path, so);
  if (!db) return db.error();
  std::unique_ptr<store::Store> store = std::move(db).value();
  auto made = store->update([](store::Tx& tx) -> Result<void> {
    auto b = tx.createBucketIfNotExists(kBucket);
    if (!b) return b.error();
    return {};
  });
  if (!made) {
    (void)store->close();
    return made.error();
  }
  std::shared_ptr<Registry> reg(
      new Registry(std::move(hubs), std::move(store), path, std::move(options)));
  if (auto loaded = reg->load(); !loaded) return loaded.error();
  // The scan has brought in every page of the queues' tree; what the directory needs of them is
  // in memory now, and later reads find the few pages they touch again. Letting go of a city's
  // pages takes a millisecond, which the store thread spends while the port already accepts.
  asio::post(reg->storeIo_, [db = reg->db_.get()] { db->releaseResident(); });
  reg->publishFileFigures();
  reg->scheduleSweep();
  return reg;
}

namespace {

// Loading runs in three steps inside one read transaction: list the records, decode them,
// merge what they make into the directory in key order. A city's queues cost their allocations
// and first touches of memory far more than the scan, and that work shares nothing between
// queues, so the records are listed in chunks, and helper threads decode each chunk as soon as
// it is listed; once this thread has listed the last record it decodes too, and merges.

constexpr std::size_t kChunkRecords = 1024;

// A record as listed. Both views point into the store's mapping, which stays put until the read
// transaction ends.
struct StoredRecord {
  std::string_view key, value;
};

// A chunk of records and what decoding makes of them, in a mapping of its own: chunks come and
// go during the load, and the heap's memory would stay behind them as holes among the queues.
struct Chunk {
  static void* operator new(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
  static void operator delete(void* p, std::size_t bytes) { ::munmap(p, bytes); }

  std::size_t count = 0;
  StoredRecord records[kChunkRecords];
  // An instance for each record of an active queue, null for the others.
  std::shared_ptr<QueueInstance> made[kChunkRecords];
  // The log lines of the records that could not be read.
  std::vector<std::string> skipped;
  // Up once made and skipped are written, by the thread that decoded the chunk.
  std::atomic<bool> ready{false};
};

// 2. Decodes a chunk. Each instance is allocated by the decoding thread; merging only links it
// in.
void decodeChunk(Chunk& c, TimePoint now) {
  for (std::size_t i = 0; i < c.count; ++i) {
    const StoredRecord& r = c.records[i];
    auto meta = decodeMeta(r.value);
    if (!meta) {
      c.skipped.push_back("skipping corrupt queue " + std::string(r.key) + ": " + meta.message());
      continue;
    }
    if (inactive(meta->LastActiveAt, now)) continue;
    c.made[i] = std::make_shared<QueueInstance>(std::move(meta).value());
  }
}

// 3. Links a chunk's instances into the directory and logs its skipped records. Chunks are
// merged in key order, so a later record naming an identifier again is the live one.
void mergeChunk(Chunk& c, Directory& queues) {
  for (const std::string& line : c.skipped) logLine(line);
  for (std::size_t i = 0; i < c.count; ++i) {
    if (c.made[i]) queues.put(std::move(c.made[i]));
  }
}

// The chunks from the listing thread to the decoding ones, in key order.
class Chunks {
 public:
  // The listing's side: a chunk is listed, or the last one was.
  void add(std::unique_ptr<Chunk> c) {
    {
      std::lock_guard lock(mu_);
      chunks_.push_back(std::move(c));
    }
    listed_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    listed_.notify_all();
  }

  // Decodes the next chunk nobody has claimed, waiting for one to be listed; false once every
  // chunk is claimed and the listing is closed.
  bool decodeNext(TimePoint now) {
    Chunk* c;
    {
      std::unique_lock lock(mu_);
      listed_.wait(lock, [&] { return claimed_ < chunks_.size() || closed_; });
      if (claimed_ == chunks_.size()) return false;
      c = chunks_[claimed_++].get();
    }
    decodeChunk(*c, now);
    c->ready.store(true, std::memory_order_release);
    c->ready.notify_one();
    return true;
  }

  // Once closed: merges the chunks in order as soon as each is decoded, decoding others on
  // this thread while the next one to merge is not ready yet.
  void mergeAll(TimePoint now, Directory& queues) {
    for (std::size_t i = 0;; ++i) {
      Chunk* c;
      {
        std::lock_guard lock(mu_);
        if (i == chunks_.size()) return;
        c = chunks_[i].get();
      }
      while (!c->ready.load(std::memory_order_acquire)) {
        if (!decodeNext(now)) c->ready.wait(false, std::memory_order_acquire);
      }
      mergeChunk(*c, queues);
      std::lock_guard lock(mu_);
      chunks_[i].reset();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable listed_;
  std::vector<std::unique_ptr<Chunk>> chunks_;  // merged ones are null
  std::size_t claimed_ = 0;
  bool closed_ = false;
};

// A thread's first allocation gives it a heap of its own, which the allocator then grows a few
// pages at a time, each growth a call into the kernel that stops every other thread's page
// faults while it runs. Taking the space a loading thread will fill in blocks of the largest
// size it still serves from that heap, and handing it back, grows the heap's writable span
// once; what is handed back stays writable for the allocations that follow. Without it a start
// on 100,000 queues takes half as long again.
void reserveHeap(std::size_t bytes) {
  constexpr std::size_t kBlock = 120 * 1024;  // below the smallest size served by its own mapping
  std::vector<void*> blocks;
  blocks.reserve(bytes / kBlock + 1);
  for (std::size_t got = 0; got < bytes; got += kBlock) {
    void* p = std::malloc(kBlock);
    if (!p) break;
    static_cast<volatile char*>(p)[0] = 0;
    blocks.push_back(p);
  }
  for (void* p : blocks) std::free(p);
}

// What a loaded idle queue costs in the heap, roughly: its instance and the bytes of its name.
constexpr std::size_t kBytesPerQueue = 192;
// A helper, not knowing how many records follow, reserves its heap this many chunks ahead.
constexpr std::size_t kReserveChunks = 16;

// Helpers pay off only for a store of many queues: one starts at every fourth chunk listed, at
// most seven beside this thread; a small store is loaded on this thread alone.
constexpr std::size_t kChunksPerHelper = 4;
std::size_t maxHelpers() {
  return std::clamp(usableCores(), 1u, 8u) - 1;
}

}  // namespace

Result<void> Registry::load() {
  const TimePoint now = options_.clock();
  return db_->view([&](store::Tx& tx) -> Result<void> {
    auto b = tx.bucket(kBucket);
    if (!b) return {};
    Chunks chunks;
    std::vector<std::thread> helpers;
    // However the listing ends, the helpers run out of chunks and are joined.
    struct Joined {
      Chunks& chunks;
      std::vector<std::thread>& helpers;
      ~Joined() {
        chunks.close();
        for (auto& t : helpers) t.join();
      }
    } joined{chunks, helpers};
    auto startHelper = [&] {
      helpers.emplace_back([&chunks, now] {
        for (std::size_t decoded = 0;; ++decoded) {
          if (decoded % kReserveChunks == 0) {
            reserveHeap(kReserveChunks * kChunkRecords * kBytesPerQueue);
          }
          if (!chunks.decodeNext(now)) return;
        }
      });
    };
    // 1. Every record of the bucket, in key order, a chunk at a time.
    std::size_t records = 0;
    auto current = std::make_unique<Chunk>();
    auto listed = b->forEach(
        [&](std::string_view key, std::optional<std::string_view> value) -> Result<void> {
          current->records[current->count++] = {key, value.value_or(std::string_view())};
          if (current->count == kChunkRecords) {
            chunks.add(std::move(current));
            current = std::make_unique<Chunk>();
            records += kChunkRecords;
            const std::size_t full = records / kChunkRecords;
            if (full % kChunksPerHelper == 0 && helpers.size() < maxHelpers()) startHelper();
          }
          return {};
        });
    if (current->count > 0) {
      records += current->count;
      chunks.add(std::move(current));
    }
    chunks.close();
    if (listed) {
      // Nothing else runs yet, so the directory needs no lock. It is sized once for all the
      // queues: growing it record by record moves a city's queues several times over.
      queues_.reserve(queues_.size() + records);
      chunks.mergeAll(now, queues_);
    }
    return listed;
  });
}

std::shared_ptr<hub::Hub> Registry::makeHub(const std::shared_ptr<QueueInstance>& q) {
  std::weak_ptr<Registry> weak = weak_from_this();
  auto hub = hub::Hub::create(
      hubs_, q->meta.Name,
      [weak, id = q->meta.ID] {
        if (auto self = weak.lock()) self->touch(id);
      },
      options_.hub);
  if (!options_.keptBucket.empty()) {
    hub->setOnChange([weak = std::move(weak), weakQ = std::weak_ptr<QueueInstance>(q)] {
      auto self = weak.lock();
      auto instance = weakQ.lock();
      if (self && instance) self->keptChanged(instance);
    });
  }
  hub->start();
  return hub;
}

std::shared_ptr<hub::Hub> Registry::wake(const std::shared_ptr<QueueInstance>& q) {
  if (q->hasHub_.load(std::memory_order_acquire)) return q->hub_;
  std::lock_guard lock(hubMu_);
  if (!q->hasHub_.load(std::memory_order_relaxed)) {
    // A queue removed meanwhile must not get a hub that nothing would ever stop.
    if (q->removed_ || hubsSealed_) return nullptr;
    q->hub_ = makeHub(q);
    q->hasHub_.store(true, std::memory_order_release);
  }
  return q->hub_;
}

std::vector<std::shared_ptr<hub::Hub>> Registry::sealHubs() {
  std::vector<std::shared_ptr<hub::Hub>> out;
  std::shared_lock lock(mu_);
  std::lock_guard hubs(hubMu_);
  hubsSealed_ = true;
  queues_.forEach([&](const std::shared_ptr<QueueInstance>& q) {
    if (q->hasHub_.load(std::memory_order_relaxed)) out.push_back(q->hub_);
  });
  return out;
}

std::vector<std::shared_ptr<hub::Hub>> Registry::retire(
    const std::vector<std::shared_ptr<QueueInstance>>& qs) {
  std::vector<std::shared_ptr<hub::Hub>> out;
  std::lock_guard lock(hubMu_);
  for (const auto& q : qs) {
    q->removed_ = true;
    if (q->hasHub_.load(std::memory_order_relaxed)) out.push_back(q->hub_);
  }
  return out;
}

void Registry::keptChanged(const std::shared_ptr<QueueInstance>& q) {
  // Every change of a queue comes here, from its loop: one already reported and not yet written
  // costs a load, not the lock every loop shares. The loop stored its image before this load,
  // and the writer clears the flag before it takes the image, so a flag still seen up means the
  // writer has yet to take that image.
  if (q->keptDirty.load()) return;
  std::lock_guard lock(keptSinkMu_);
  if (keptSink_ && !q->keptDirty.exchange(true)) keptSink_(q);
}

void Registry::setKeptSink(KeptSink sink) {
  std::lock_guard lock(keptSinkMu_);
  keptSink_ = std::move(sink);
}

std::vector<std::shared_ptr<QueueInstance>> Registry::all() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<QueueInstance>> out;
  out.reserve(queues_.size());
  queues_.forEach([&](const std::shared_ptr<QueueInstance>& q) { out.push_back(q); });
  return out;
}

void Registry::create(std::string name, bool unlisted, CreateDone done) {
  submit(
      [&](Batch& b) {
        b.creates.push_back({std::move(name), unlisted, std::move(done)});
      },
      true);
}

void Registry::submit(const std::function<void(Batch&)>& add, bool mayCommitHere, bool soon) {
  {
    std::lock_guard lock(pendingMu_);
    add(pending_);
    // The running commit's end starts the next one, which takes this along.
    if (committing_) return;
    if (!soon) return awaitTouchesLocked();
    committing_ = true;
  }
  // A lone create waits for nobody: with no commit running one starts at once. A request's
  // thread makes it itself once it has left the connection's strand, which spares the two
  // wake-ups of a hand-off to the store thread and back; no strand waits on the disk either
  // way. Everything else, and whatever arrives while a commit runs, the store thread commits.
  if (mayCommitHere) {
    std::function<void()> here = [self = shared_from_this()] {
      // The thread waits on the disk: another one serves the connections meanwhile.
      Pool::Away away;
      self->commitRounds();
    };
    if (runAfterStrand(here)) return;
  }
  asio::post(storeIo_, [this] { commitRounds(); });
}

void Registry::awaitTouchesLocked() {
  if (touchTimerSet_) return;
  touchTimerSet_ = true;
  asio::post(storeIo_, [this] {
    touchTimer_->expires_after(options_.touchDelay);
    touchTimer_->async_wait([this](boost::system::error_code ec) {
      if (!ec) touchesDue();
    });
  });
}

void Registry::touchesDue() {
  {
    std::lock_guard lock(pendingMu_);
    touchTimerSet_ = false;
    if (committing_ || pending_.empty()) return;
    committing_ = true;
  }
  commitRounds();
}

void Registry::commitRounds() {
  Batch batch;
  uint64_t round = 0;
  {
    std::lock_guard lock(pendingMu_);
    batch = std::move(pending_);
    pending_ = Batch{};
    // Writes left by a failed commit go first, so that a delete keeps its place before a
    // later create of the same key.
    batch.deletes.insert(batch.deletes.begin(), retry_.deletes.begin(), retry_.deletes.end());
    batch.touches.insert(batch.touches.begin(), retry_.touches.begin(), retry_.touches.end());
    retry_ = Batch{};
    round = nextRound_++;
  }
  std::function<void()> answer = commitBatch(std::move(batch));
  if (answer) {
    // Each answer and each hub start hands work to a pool thread, and waking one costs tens
    // of microseconds. When another commit waits, the store thread leaves them to one task on
    // the pool, so that the next commit starts at once; otherwise they go from here, which
    // spares them a hop.
    const bool onStoreThread = storeIo_.get_executor().running_in_this_thread();
    bool another = false;
    if (onStoreThread) {
      std::lock_guard lock(pendingMu_);
      another = !pending_.empty();
    }
    if (another) {
      asio::post(hubs_, std::move(answer));
    } else {
      answer();
    }
  }
  bool more = false;
  {
    std::lock_guard lock(pendingMu_);
    doneRound_ = round;
    // Touches alone wait for their period; a create or a delete goes at once.
    more = !pending_.creates.empty() || !pending_.deletes.empty();
    committing_ = more;
    if (!more && !pending_.touches.empty()) awaitTouchesLocked();
  }
  roundDone_.notify_all();
  // What arrived meanwhile is the next round's, on the store thread.
  if (more) asio::post(storeIo_, [this] { commitRounds(); });
}

std::function<void()> Registry::commitBatch(Batch batch) {
  const int64_t now = toMs(options_.clock());
  std::vector<QueueMeta> made;
  made.reserve(batch.creates.size());
  for (PendingCreate& c : batch.creates) {
    QueueMeta m{std::string(), std::move(c.name), now, now, c.unlisted};
    // Identifiers are 32 random bits; one that is live already, or taken by another create of
    // this commit, would orphan a hub, so it is drawn again. Only the commit role draws, so
    // the test cannot race.
    do {
      m.ID = randHex(4);
    } while (get(m.ID) || std::any_of(made.begin(), made.end(),
                                      [&](const QueueMeta& o) { return o.ID == m.ID; }));
    made.push_back(std::move(m));
  }
  // The activity time of each touch is read once its flag is down: a join after this point
  // schedules a write of its own.
  std::vector<int64_t> touchedAt;
  touchedAt.reserve(batch.touches.size());
  for (const auto& q : batch.touches) {
    q->touchScheduled.store(false);
    touchedAt.push_back(q->touchWanted.load());
  }

  metrics::CommitTimer timed;
  auto committed = db_->update([&](store::Tx& tx) -> Result<void> {
    auto b = tx.bucket(kBucket);
    if (!b) return fail("bucket not found");
    // Deletes and activity writes are best effort: one that cannot be made must not fail the
    // creates that share its commit. Deletes come first, so a touch of a queue that the sweep
    // removed finds no record.
    for (const std::string& id : batch.deletes) (void)b->del(id);
    if (auto kept = options_.keptBucket.empty() ? std::nullopt : tx.bucket(options_.keptBucket)) {
      for (const std::string& id : batch.deletes) (void)kept->del(id);
    }
    for (std::size_t i = 0; i < batch.touches.size(); ++i) {
      const std::string& id = batch.touches[i]->meta.ID;
      auto stored = b->get(id);
      // The sweep may have deleted the record meanwhile; writing one now would store a queue
      // without its identifier and name.
      if (!stored) continue;
      QueueMeta m;
      if (auto decoded = decodeMeta(*stored)) m = std::move(decoded).value();
      m.LastActiveAt = touchedAt[i];
      (void)b->put(id, encodeMeta(m));
    }
    for (const QueueMeta& m : made) {
      if (auto put = b->put(m.ID, encodeMeta(m)); !put) return put;
    }
    return {};
  });

  {
    metrics::StoreOp carried[3];
    std::size_t n = 0;
    if (!batch.creates.empty()) carried[n++] = metrics::StoreOp::kCreate;
    if (!batch.touches.empty()) carried[n++] = metrics::StoreOp::kTouch;
    if (!batch.deletes.empty()) carried[n++] = metrics::StoreOp::kSweep;
    noteCommitOf(committed, carried, n);
  }
  if (!committed) {
    // Nothing of this commit is in the file. Its creates fail, none goes live; its touches and
    // deletes go with the next commit (a touch re-flagged since then is queued already).
    {
      std::lock_guard lock(pendingMu_);
      for (auto& q : batch.touches) {
        if (!q->touchScheduled.exchange(true)) retry_.touches.push_back(std::move(q));
      }
      for (auto& id : batch.deletes) retry_.deletes.push_back(std::move(id));
    }
    for (PendingCreate& c : batch.creates) c.done(committed.error());
    return nullptr;
  }

  std::vector<std::shared_ptr<QueueInstance>> live;
  live.reserve(made.size());
  for (QueueMeta& m : made) live.push_back(std::make_shared<QueueInstance>(std::move(m)));
  if (!live.empty()) {
    std::unique_lock lock(mu_);
    for (const auto& q : live) queues_.put(q);
    listChanges_.fetch_add(1, std::memory_order_release);
  }
  if (live.empty()) return nullptr;
  std::vector<CreateDone> dones;
  dones.reserve(live.size());
  for (PendingCreate& c : batch.creates) dones.push_back(std::move(c.done));
  return [live = std::move(live), dones = std::move(dones)]() mutable {
    for (std::size_t i = 0; i < live.size(); ++i) dones[i](live[i]);
  };
}

std::shared_ptr<QueueInstance> Registry::get(std::string_view id) const {
  std::shared_lock lock(mu_);
  const auto* q = queues_.find(id);
  return q ? *q : nullptr;
}

template <class Row>
void Registry::forEachRow(Row&& row) const {
  std::shared_lock lock(mu_);
  // The order is sorted in a vector each thread keeps, so a listing allocates only its reply.
  thread_local std::vector<const QueueInstance*> order;
  order.clear();
  order.reserve(queues_.size());
  queues_.forEach([&](const std::shared_ptr<QueueInstance>& q) {
    if (!q->meta.Unlisted) order.push_back(q.get());
  });
  // Queues made in the same millisecond (one commit holds many creates) come by identifier, so
  // that the list reads the same before and after a restart.
  std::sort(order.begin(), order.end(), [](const QueueInstance* a, const QueueInstance* b) {
    return a->meta.CreatedAt != b->meta.CreatedAt ? a->meta.CreatedAt < b->meta.CreatedAt
                                                  : a->meta.ID < b->meta.ID;
  });
  for (const QueueInstance* q : order) {
    const hub::Hub* h = q->hub();
    row(RowView{q->meta.ID, q->meta.Name, q->meta.CreatedAt, h ? h->activeCount() : 0},
        order.size());
  }
  order.clear();
}

std::vector<QueueSummary> Registry::list() const {
  std::vector<QueueSummary> out;
  forEachRow([&](const RowView& r, std::size_t rows) {
    if (out.empty()) out.reserve(rows);
    out.push_back({std::string(r.ID), std::string(r.Name), r.CreatedAt, r.Count});
  });
  return out;
}

std::string Registry::listJSON() const {
  std::string out;
  json::Writer w(out);
  w.beginArray();
  forEachRow([&](const RowView& r, std::size_t rows) {
    if (out.size() == 1) out.reserve(2 + rows * (64 + r.Name.size() * 2));
    w.beginObject();
    w.key("id");
    w.string(r.ID);
    w.key("name");
    w.string(r.Name);
    w.key("createdAt");
    w.integer(r.CreatedAt);
    w.key("count");
    w.integer(r.Count);
    w.endObject();
  });
  w.endArray();
  return out;
}

void Registry::touch(const std::string& id) {
  const int64_t now = toMs(options_.clock());
  std::shared_ptr<QueueInstance> q;
  {
    std::unique_lock lock(mu_);
    const auto* found = queues_.find(id);
    if (!found) return;
    q = *found;
    q->meta.LastActiveAt = now;
  }
  q->touchWanted.store(now);
  // Joins in a burst cost one write: the flag stays up until a commit takes the instance.
  if (!q->touchScheduled.exchange(true)) {
    submit([&](Batch& b) { b.touches.push_back(std::move(q)); }, false, false);
  }
}

void Registry::drop(const std::string& id) {
  dropAll({id});
}

void Registry::runCleanup() {
  const TimePoint now = options_.clock();
  std::vector<std::string> idle;
  {
    std::shared_lock lock(mu_);
    queues_.forEach([&](const std::shared_ptr<QueueInstance>& q) {
      if (inactive(q->meta.LastActiveAt, now)) idle.push_back(q->meta.ID);
    });
  }
  for (const std::string& id : idle) logLine("removing inactive queue " + id);
  metrics::sweepRemoved(idle.size());
  if (!idle.empty()) dropAll(std::move(idle));
}

void Registry::dropAll(std::vector<std::string> ids) {
  std::vector<std::shared_ptr<QueueInstance>> removed;
  {
    std::unique_lock lock(mu_);
    for (const std::string& id : ids) {
      if (auto q = queues_.take(id)) removed.push_back(std::move(q));
    }
    if (!removed.empty()) listChanges_.fetch_add(1, std::memory_order_release);
  }
  for (const auto& h : retire(removed)) h->shutdown();
  if (options_.dropped)
    for (const auto& q : removed) options_.dropped(q->meta.ID);
  // The deletes are attempted for queues that were not live too, in one commit. The sweep
  // runs on the store thread, whose next turn makes that commit; any other caller waits for it.
  const bool onStoreThread = storeIo_.get_executor().running_in_this_thread();
  submit([&](Batch& b) {
    for (std::string& id : ids) b.deletes.push_back(std::move(id));
  });
  if (!onStoreThread) flushStore();
}

void Registry::scheduleSweep() {
  // Store-thread tasks hold the registry by plain pointer: the destructor stops that thread
  // before anything is freed, and a task never ends the registry's life on its own thread.
  asio::post(storeIo_, [this] {
    sweepTimer_->expires_after(options_.sweepEvery);
    sweepTimer_->async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      runCleanup();
      scheduleSweep();
    });
  });
}

void Registry::noteCommit(const Result<void>& outcome,
                          std::initializer_list<metrics::StoreOp> carried) {
  noteCommitOf(outcome, carried.begin(), carried.size());
}

void Registry::noteCommitOf(const Result<void>& outcome, const metrics::StoreOp* carried,
                            std::size_t n) {
  if (outcome) {
    {
      std::lock_guard lock(failureMu_);
      failuresInARow_ = 0;
    }
    publishFileFigures();
    return;
  }
  for (std::size_t i = 0; i < n; ++i) metrics::storeCommitFailed(carried[i]);
  {
    std::lock_guard lock(failureMu_);
    ++failuresInARow_;
    lastFailure_ = outcome.message();
  }
  if (auto line = commitLog_.admit(
          "store-commit", "store commit failed: " + outcome.message() + " (DB=" + path_ + ")")) {
    logLine(*line);
  }
}

std::optional<std::string> Registry::unwritable() const {
  std::lock_guard lock(failureMu_);
  if (failuresInARow_ < kUnwritableAfter) return std::nullopt;
  return lastFailure_;
}

void Registry::publishFileFigures() {
  const store::Stats st = db_->stats();
  metrics::storeFile(st.fileSize, st.freePages.size() + st.heldPages.size());
}

void Registry::flushStore() {
  std::unique_lock lock(pendingMu_);
  // Work waiting in pending_ commits under nextRound_; a running commit holds the one before.
  const uint64_t target = pending_.empty() ? nextRound_ - 1 : nextRound_;
  roundDone_.wait(lock, [&] {
    // Touches waiting for their period go now, also those a running commit leaves behind.
    if (!committing_ && !pending_.empty()) {
      committing_ = true;
      asio::post(storeIo_, [this] { commitRounds(); });
    }
    return doneRound_ >= target;
  });
}

std::size_t Registry::waitingWrites() {
  std::lock_guard lock(pendingMu_);
  return pending_.creates.size() + pending_.touches.size() + pending_.deletes.size();
}

std::size_t Registry::size() const {
  std::shared_lock lock(mu_);
  return queues_.size();
}

}  // namespace qs::registry
