#include "registry/registry.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <variant>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "common/after_strand.hpp"
#include "common/log.hpp"
#include "common/rand.hpp"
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

// A thread's first allocation gives it a heap of its own, which the allocator then grows a few
// pages at a time, each growth a call into the kernel that stops every other thread's page
// faults while it runs. Taking the space a loading thread will fill in blocks of the largest
// size it still serves from that heap, and handing it back, grows the heap's writable span
// once; what is handed back stays writable for the allocations that follow.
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

// What a loaded idle queue costs in the heap, roughly: the instance, its hub, its directory slot.
constexpr std::size_t kBytesPerQueue = 1024;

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
  w.endObject();
  return out;
}

namespace {

// The length of the well-formed UTF-8 sequence of two to four bytes at p, or 0.
std::size_t utf8Length(std::string_view t, std::size_t p) {
  auto at = [&](std::size_t i) -> unsigned {
    return p + i < t.size() ? static_cast<unsigned char>(t[p + i]) : 0;
  };
  auto follows = [&](std::size_t i) { return (at(i) & 0xC0) == 0x80; };
  const unsigned c = at(0), c1 = at(1);
  if (c >= 0xC2 && c <= 0xDF) return follows(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // No overlong forms, no surrogates.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return 0;
    return follows(1) && follows(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) return 0;
    return follows(1) && follows(2) && follows(3) ? 4 : 0;
  }
  return 0;
}

// The record exactly as encodeMeta writes it, read in one pass: a store of a city's queues is
// decoded at every start. Anything else (white space, escapes, other keys or order, numbers
// that would need a range check, bytes that are not well-formed UTF-8) gives nullopt, and the
// general decoder reads it by its own rules.
std::optional<QueueMeta> decodeStoredForm(std::string_view t) {
  QueueMeta m;
  std::size_t p = 0;
  auto expect = [&](std::string_view s) {
    if (t.compare(p, s.size(), s) != 0) return false;
    p += s.size();
    return true;
  };
  auto text = [&](std::string& out) {
    if (!expect("\"")) return false;
    const std::size_t from = p;
    while (p < t.size()) {
      const auto c = static_cast<unsigned char>(t[p]);
      if (c == '"') {
        out.assign(t.substr(from, p - from));
        ++p;
        return true;
      }
      if (c < 0x20 || c == '\\') return false;
      if (c < 0x80) {
        ++p;
        continue;
      }
      const std::size_t n = utf8Length(t, p);
      if (n == 0) return false;
      p += n;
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
  if (!expect("}") || p != t.size()) return std::nullopt;
  return m;
}

}  // namespace

Result<QueueMeta> decodeMeta(std::string_view text) {
  if (auto stored = decodeStoredForm(text)) return std::move(*stored);
  QueueMeta m;
  std::array<json::Field, kRecordFieldCount> fields;
  for (std::size_t i = 0; i < kRecordFieldCount; ++i) {
    fields[i].key = kRecordFields[i].key;
    std::visit([&](auto member) { fields[i].target = &(m.*member); }, kRecordFields[i].member);
  }
  if (auto r = json::decodeObject(text, fields); !r) return r.error();
  return m;
}

bool inactive(int64_t lastActiveAtMs, TimePoint now) {
  // Nanoseconds in 128 bits: a hostile record's time must not overflow the comparison.
  const __int128 nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const __int128 lastNs = static_cast<__int128>(lastActiveAtMs) * 1000000;
  const __int128 limitNs = static_cast<__int128>(kInactivityLimit.count()) * 1000000;
  return nowNs - lastNs > limitNs;
}

Registry::Registry(asio::any_io_executor hubs, std::unique_ptr<store::Store> db, Options options)
    : hubs_(std::move(hubs)), db_(std::move(db)), options_(std::move(options)) {
  sweepTimer_ = std::make_unique<asio::steady_timer>(storeIo_);
  storeThread_ = std::thread([this] {
    auto guard = asio::make_work_guard(storeIo_);
    storeIo_.run();
  });
}

Registry::~Registry() {
  asio::post(storeIo_, [this] { sweepTimer_->cancel(); });
  storeIo_.stop();
  if (storeThread_.joinable()) storeThread_.join();
  // Creates that no commit took are answered, so that no request waits for ever.
  for (PendingCreate& c : pending_.creates) c.done(fail("registry closed"));
  std::vector<std::shared_ptr<hub::Hub>> hubs;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, q] : queues_) hubs.push_back(q->hub);
    queues_.clear();
  }
  for (auto& h : hubs) h->shutdown();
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
  std::shared_ptr<Registry> reg(new Registry(std::move(hubs), std::move(store), std::move(options)));
  if (auto loaded = reg->load(); !loaded) return loaded.error();
  reg->scheduleSweep();
  return reg;
}

Result<void> Registry::load() {
  const TimePoint now = options_.clock();
  // The records are listed in one pass, then decoded and made live on helper threads while this
  // one fills the directory with what they have made, in key order: a city's queues cost their
  // allocations and first touches of memory far more than the scan, and that work shares
  // nothing between queues. The listed texts point into the store's mapping, which stays put
  // until the read transaction ends, so all of it happens inside that transaction.
  struct Stored {
    std::string_view key, value;
  };
  // What is made of a run of records, in key order: the directory's entries, made and
  // allocated by the thread that decoded them so that this thread only links them in, and the
  // log lines of records that failed.
  using Directory = decltype(queues_);
  struct Chunk {
    std::vector<Directory::node_type> entries;
    std::vector<std::string> skipped;
  };
  return db_->view([&](store::Tx& tx) -> Result<void> {
    auto b = tx.bucket(kBucket);
    if (!b) return {};
    std::vector<Stored> stored;
    auto listed = b->forEach([&](std::string_view key, std::optional<std::string_view> value) -> Result<void> {
      stored.push_back({key, value.value_or(std::string_view())});
      return {};
    });
    if (!listed) return listed;

    constexpr std::size_t kChunk = 1024;
    const std::size_t chunks = (stored.size() + kChunk - 1) / kChunk;
    std::vector<Chunk> made(chunks);
    // An entry is made in a directory of the thread's own, which it leaves at once.
    auto decode = [&](std::size_t c, Directory& scratch) {
      Chunk& out = made[c];
      const std::size_t from = c * kChunk, to = std::min(stored.size(), from + kChunk);
      out.entries.reserve(to - from);
      for (std::size_t i = from; i < to; ++i) {
        auto meta = decodeMeta(stored[i].value);
        if (!meta) {
          out.skipped.push_back("skipping corrupt queue " + std::string(stored[i].key) + ": " +
                                meta.message());
          continue;
        }
        if (inactive(meta->LastActiveAt, now)) continue;
        std::string id = meta->ID;
        auto q = newInstance(std::move(meta).value());
        startHub(*q);
        out.entries.push_back(scratch.extract(scratch.emplace(std::move(id), std::move(q)).first));
      }
    };
    // Nothing else runs yet, so the directory needs no lock here. Entries are taken in key
    // order, so a later record naming an identifier again is the live one.
    auto take = [&](Chunk& c) {
      for (const std::string& line : c.skipped) logLine(line);
      for (auto& entry : c.entries) {
        auto put = queues_.insert(std::move(entry));
        if (!put.inserted) put.position->second = std::move(put.node.mapped());
      }
      c = Chunk{};
    };

    // Helpers pay off only for a store of many queues; a small one is loaded on this thread.
    const std::size_t helpers = std::min<std::size_t>(
        chunks / 4, std::max(1u, std::min(8u, std::thread::hardware_concurrency())) - 1);
    if (helpers == 0) {
      Directory scratch;
      for (std::size_t c = 0; c < chunks; ++c) {
        decode(c, scratch);
        take(made[c]);
      }
      return {};
    }
    // Helpers claim chunks in order and mark each one done; this thread takes them in order.
    std::atomic<std::size_t> nextChunk{0};
    std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[chunks]);
    for (std::size_t c = 0; c < chunks; ++c) done[c].store(false, std::memory_order_relaxed);
    auto help = [&] {
      reserveHeap(stored.size() / helpers * kBytesPerQueue);
      Directory scratch;
      for (std::size_t c; (c = nextChunk.fetch_add(1)) < chunks;) {
        decode(c, scratch);
        done[c].store(true, std::memory_order_release);
        done[c].notify_one();
      }
    };
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(help);
    // Sized once for all the queues, while the helpers make the first ones: growing it record
    // by record rehashes a city's queues several times over.
    queues_.reserve(queues_.size() + stored.size());
    for (std::size_t c = 0; c < chunks; ++c) {
      done[c].wait(false, std::memory_order_acquire);
      take(made[c]);
    }
    for (auto& t : threads) t.join();
    return {};
  });
}

std::shared_ptr<QueueInstance> Registry::newInstance(QueueMeta m) {
  std::weak_ptr<Registry> weak = weak_from_this();
  std::string id = m.ID, name = m.Name;
  auto q = std::make_shared<QueueInstance>(std::move(m));
  q->hub = hub::Hub::create(
      hubs_, std::move(name),
      [weak = std::move(weak), id = std::move(id)] {
        if (auto self = weak.lock()) self->touch(id);
      },
      options_.hub);
  return q;
}

void Registry::startHub(QueueInstance& q) { q.hub->start(); }

void Registry::create(std::string name, CreateDone done) {
  submit([&](Batch& b) { b.creates.push_back({std::move(name), std::move(done)}); }, true);
}

void Registry::submit(const std::function<void(Batch&)>& add, bool mayCommitHere) {
  {
    std::lock_guard lock(pendingMu_);
    add(pending_);
    // The running commit's end starts the next one, which takes this along.
    if (committing_) return;
    committing_ = true;
  }
  // A lone create waits for nobody: with no commit running one starts at once. A request's
  // thread makes it itself once it has left the connection's strand, which spares the two
  // wake-ups of a hand-off to the store thread and back; no strand waits on the disk either
  // way. Everything else, and whatever arrives while a commit runs, the store thread commits.
  if (mayCommitHere) {
    std::function<void()> here = [self = shared_from_this()] { self->commitRounds(); };
    if (runAfterStrand(here)) return;
  }
  asio::post(storeIo_, [this] { commitRounds(); });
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
    more = !pending_.empty();
    committing_ = more;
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
    QueueMeta m{std::string(), std::move(c.name), now, now};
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
  for (const QueueMeta& m : made) live.push_back(newInstance(m));
  if (!live.empty()) {
    std::unique_lock lock(mu_);
    for (const auto& q : live) queues_[q->meta.ID] = q;
    listChanges_.fetch_add(1, std::memory_order_release);
  }
  if (live.empty()) return nullptr;
  std::vector<CreateDone> dones;
  dones.reserve(live.size());
  for (PendingCreate& c : batch.creates) dones.push_back(std::move(c.done));
  return [live = std::move(live), dones = std::move(dones)]() mutable {
    for (std::size_t i = 0; i < live.size(); ++i) dones[i](live[i]);
    for (const auto& q : live) startHub(*q);
  };
}

std::shared_ptr<QueueInstance> Registry::get(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = queues_.find(std::string(id));
  return it == queues_.end() ? nullptr : it->second;
}

template <class Row>
void Registry::forEachRow(Row&& row) const {
  std::shared_lock lock(mu_);
  // The order is sorted in a vector each thread keeps, so a listing allocates only its reply.
  thread_local std::vector<const QueueInstance*> order;
  order.clear();
  order.reserve(queues_.size());
  for (const auto& [id, q] : queues_) order.push_back(q.get());
  std::sort(order.begin(), order.end(), [](const QueueInstance* a, const QueueInstance* b) {
    return a->meta.CreatedAt < b->meta.CreatedAt;
  });
  for (const QueueInstance* q : order) {
    row(RowView{q->meta.ID, q->meta.Name, q->meta.CreatedAt, q->hub->activeCount()}, order.size());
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
    auto it = queues_.find(id);
    if (it == queues_.end()) return;
    it->second->meta.LastActiveAt = now;
    q = it->second;
  }
  q->touchWanted.store(now);
  // Joins in a burst cost one write: the flag stays up until a commit takes the instance.
  if (!q->touchScheduled.exchange(true)) {
    submit([&](Batch& b) { b.touches.push_back(std::move(q)); });
  }
}

void Registry::drop(const std::string& id) { dropAll({id}); }

void Registry::runCleanup() {
  const TimePoint now = options_.clock();
  std::vector<std::string> idle;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, q] : queues_) {
      if (inactive(q->meta.LastActiveAt, now)) idle.push_back(id);
    }
  }
  for (const std::string& id : idle) logLine("removing inactive queue " + id);
  if (!idle.empty()) dropAll(std::move(idle));
}

void Registry::dropAll(std::vector<std::string> ids) {
  std::vector<std::shared_ptr<QueueInstance>> removed;
  {
    std::unique_lock lock(mu_);
    for (const std::string& id : ids) {
      auto it = queues_.find(id);
      if (it == queues_.end()) continue;
      removed.push_back(std::move(it->second));
      queues_.erase(it);
    }
    if (!removed.empty()) listChanges_.fetch_add(1, std::memory_order_release);
  }
  for (const auto& q : removed) q->hub->shutdown();
  if (options_.dropped)
    for (const auto& q : removed) options_.dropped(q->meta.ID);
  // The deletes are attempted for queues that were not live too, in one commit. The sweep
  // runs on the store thread, whose next turn makes that commit; any other caller waits for it.
  const bool onStoreThread = storeIo_.get_executor().running_in_this_thread();
  submit(
      [&](Batch& b) {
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

void Registry::flushStore() {
  std::unique_lock lock(pendingMu_);
  // Work waiting in pending_ commits under nextRound_; a running commit holds the one before.
  const uint64_t target = pending_.empty() ? nextRound_ - 1 : nextRound_;
  roundDone_.wait(lock, [&] { return doneRound_ >= target; });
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
