#include "registry/registry.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <variant>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <future>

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

Result<QueueMeta> decodeMeta(std::string_view text) {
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
  return db_->view([&](store::Tx& tx) -> Result<void> {
    auto b = tx.bucket(kBucket);
    if (!b) return {};
    return b->forEach([&](std::string_view key, std::optional<std::string_view> value) -> Result<void> {
      auto meta = decodeMeta(value.value_or(std::string_view()));
      if (!meta) {
        logLine("skipping corrupt queue " + std::string(key) + ": " + meta.message());
        return {};
      }
      if (inactive(meta->LastActiveAt, now)) return {};
      // Nothing else runs yet, so the directory needs no lock here.
      auto q = newInstance(*meta);
      queues_[q->meta.ID] = std::move(q);
      return {};
    });
  });
}

std::shared_ptr<QueueInstance> Registry::newInstance(const QueueMeta& m) {
  auto q = std::make_shared<QueueInstance>(m);
  std::weak_ptr<Registry> weak = weak_from_this();
  q->hub = hub::Hub::create(
      hubs_, m.Name,
      [weak, id = m.ID] {
        if (auto self = weak.lock()) self->touch(id);
      },
      options_.hub);
  q->hub->start();
  return q;
}

Result<void> Registry::persist(const QueueMeta& m) {
  const std::string value = encodeMeta(m);
  metrics::CommitTimer timed;
  return db_->update([&](store::Tx& tx) -> Result<void> {
    auto b = tx.bucket(kBucket);
    if (!b) return fail("bucket not found");
    return b->put(m.ID, value);
  });
}

void Registry::create(std::string name, CreateDone done) {
  asio::post(storeIo_, [self = this, name = std::move(name), done = std::move(done)] {
    QueueMeta m;
    m.CreatedAt = toMs(self->options_.clock());
    m.LastActiveAt = m.CreatedAt;
    m.Name = name;
    // Identifiers are 32 random bits; one that is live already would orphan its hub, so it is
    // drawn again. Creates run one after another on this thread, so the test cannot race.
    do {
      m.ID = randHex(4);
    } while (self->get(m.ID));
    if (auto r = self->persist(m); !r) return done(r.error());
    auto q = self->newInstance(m);
    {
      std::unique_lock lock(self->mu_);
      self->queues_[q->meta.ID] = q;
    }
    done(std::move(q));
  });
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
  if (!q->touchScheduled.exchange(true)) {
    asio::post(storeIo_, [this, q = std::move(q)] { writeTouch(q); });
  }
}

void Registry::writeTouch(const std::shared_ptr<QueueInstance>& q) {
  q->touchScheduled.store(false);
  const int64_t at = q->touchWanted.load();
  // Errors are ignored: memory already holds the new time, the store may lag behind it.
  metrics::CommitTimer timed;
  (void)db_->update([&](store::Tx& tx) -> Result<void> {
    auto b = tx.bucket(kBucket);
    if (!b) return fail("bucket not found");
    auto stored = b->get(q->meta.ID);
    // The sweep may have deleted the record meanwhile; writing one now would store a queue
    // without its identifier and name.
    if (!stored) return fail("record gone");
    QueueMeta m;
    if (auto decoded = decodeMeta(*stored)) m = std::move(decoded).value();
    m.LastActiveAt = at;
    return b->put(q->meta.ID, encodeMeta(m));
  });
}

void Registry::deleteRecord(const std::string& id) {
  metrics::CommitTimer timed;
  (void)db_->update([&](store::Tx& tx) -> Result<void> {
    auto b = tx.bucket(kBucket);
    if (!b) return fail("bucket not found");
    return b->del(id);
  });
}

void Registry::drop(const std::string& id) {
  std::shared_ptr<QueueInstance> q;
  {
    std::unique_lock lock(mu_);
    auto it = queues_.find(id);
    if (it != queues_.end()) {
      q = std::move(it->second);
      queues_.erase(it);
    }
  }
  if (q) q->hub->shutdown();
  deleteRecord(id);
}

void Registry::runCleanup() {
  const TimePoint now = options_.clock();
  std::vector<std::string> idle;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, q] : queues_) {
      if (inactive(q->meta.LastActiveAt, now)) idle.push_back(id);
    }
  }
  for (const std::string& id : idle) {
    logLine("removing inactive queue " + id);
    drop(id);
  }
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
  std::promise<void> done;
  asio::post(storeIo_, [&] { done.set_value(); });
  done.get_future().wait();
}

std::size_t Registry::size() const {
  std::shared_lock lock(mu_);
  return queues_.size();
}

}  // namespace qs::registry
