#include "places/keeper.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "common/log.hpp"
#include "common/rand.hpp"
#include "metrics/metrics.hpp"
#include "places/kept_record.hpp"
#include "store/store.hpp"

namespace qs::places {

namespace {

using Clock = std::chrono::steady_clock;

// A new key for the token digests of a store that has none: 32 random bytes.
std::string newDigestKey() {
  const std::string hex = randHex(32);
  std::string key(32, '\0');
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return key;
}

}  // namespace

Result<std::unique_ptr<Keeper>> Keeper::open(std::shared_ptr<registry::Registry> reg,
                                             KeeperOptions options, Restored* restored) {
  Restored summary;
  const int64_t now = toMs(options.clock());
  std::string digestKey;
  struct Found {
    std::shared_ptr<registry::QueueInstance> q;
    queue::KeptState state;
  };
  std::vector<Found> found;

  // One write transaction reads every record and removes those that are not put back; the
  // header is written anew with this start's time.
  auto read = reg->db().update([&](store::Tx& tx) -> Result<void> {
    auto b = tx.createBucketIfNotExists(kBucket);
    if (!b) return b.error();
    std::vector<std::pair<std::string, std::optional<std::string>>> records;
    std::optional<std::string> header;
    auto listed = b->forEach([&](std::string_view key,
                                 std::optional<std::string_view> value) -> Result<void> {
      if (key == kHeaderKey) {
        if (value) header = std::string(*value);
      } else {
        records.emplace_back(std::string(key), value
                                                   ? std::optional<std::string>(std::string(*value))
                                                   : std::nullopt);
      }
      return {};
    });
    if (!listed) return listed;

    bool restore = !records.empty();
    std::optional<KeptHeader> h;
    if (header) {
      auto decoded = decodeHeader(*header);
      if (decoded) {
        h = std::move(decoded).value();
      } else {
        summary.lines.push_back("kept places not restored: their header " + decoded.message());
        restore = false;
      }
    } else if (!records.empty()) {
      summary.lines.push_back("kept places not restored: they have no header");
      restore = false;
    }
    if (h) {
      digestKey = h->digestKey;
      summary.ageSeconds = std::max<int64_t>(0, now - h->aliveAt) / 1000;
      if (restore && options.maxAge.count() > 0 && summary.ageSeconds > options.maxAge.count()) {
        summary.lines.push_back("kept places not restored: kept " +
                                std::to_string(summary.ageSeconds) +
                                " s ago, longer than QUEUE_SERVER_KEEP_PLACES_MAX_AGE (" +
                                std::to_string(options.maxAge.count()) + " s)");
        restore = false;
      }
    }
    if (digestKey.empty() || !restore) {
      // Nothing that was digested under an old key is kept, so a new key costs nothing.
      if (digestKey.empty()) digestKey = newDigestKey();
    }

    for (auto& [id, value] : records) {
      std::shared_ptr<registry::QueueInstance> q = restore ? reg->get(id) : nullptr;
      if (q && value) {
        auto state = decodeKept(*value);
        if (state) {
          // The header says the state was still current then: up to that time the server held
          // the queue, and only what came after is time it was away.
          state->takenAt = std::max(state->takenAt, h->aliveAt);
          found.push_back({std::move(q), std::move(state).value()});
          continue;
        }
        summary.lines.push_back("kept places of queue " + quote(id) +
                                " not restored: " + state.message());
      } else if (q) {
        summary.lines.push_back("kept places of queue " + quote(id) +
                                " not restored: a nested bucket");
      }
      // A queue that was not loaded (swept, inactive, removed), or a record that is no good.
      if (value) {
        if (auto del = b->del(id); !del) return del;
      }
    }
    return b->put(kHeaderKey, encodeHeader(KeptHeader{digestKey, now}));
  });
  if (!read) return read.error();

  auto digest = std::make_shared<const TokenDigest>(digestKey);
  for (Found& f : found) {
    const std::size_t n = f.state.entries.size();
    auto hub = reg->wake(f.q);
    if (!hub || !hub->restoreKept(std::move(f.state), digest)) continue;
    summary.entries += n;
    if (n > 0) ++summary.queues;
  }
  metrics::keptPlacesRestored(summary.entries);
  summary.lines.push_back("kept places restored: " + std::to_string(summary.entries) +
                          " entries in " + std::to_string(summary.queues) + " queues (age " +
                          std::to_string(summary.ageSeconds) + " s)");
  if (restored) *restored = std::move(summary);

  std::unique_ptr<Keeper> k(
      new Keeper(std::move(reg), std::move(options), std::move(digest), digestKey));
  k->keptAny_ = !found.empty();
  return k;
}

Keeper::Keeper(std::shared_ptr<registry::Registry> reg, KeeperOptions options,
               std::shared_ptr<const TokenDigest> digest, std::string digestKey)
    : reg_(std::move(reg)),
      options_(std::move(options)),
      digest_(std::move(digest)),
      digestKey_(std::move(digestKey)),
      lastWrite_(Clock::now()) {}

Keeper::~Keeper() {
  reg_->setKeptSink(nullptr);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void Keeper::start() {
  reg_->setKeptSink([this](const std::shared_ptr<registry::QueueInstance>& q) { changed(q); });
  writer_ = std::thread([this] { run(); });
}

void Keeper::changed(const std::shared_ptr<registry::QueueInstance>& q) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = dirty_.empty();
    if (first) firstDirty_ = Clock::now();
    dirty_.push_back(q);
  }
  if (first) wake_.notify_one();
}

void Keeper::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (dirty_.empty()) {
      const auto renew = lastWrite_ + options_.heartbeat;
      wake_.wait_until(lock, renew, [&] { return stopping_ || !dirty_.empty(); });
      if (stopping_) break;
      if (dirty_.empty()) {
        if (!keptAny_ && !retryWaiting_) {
          lastWrite_ = Clock::now();
          continue;
        }
        // Nothing changed for a while: the header says the places are still current, and what
        // a failed commit held goes again.
        lock.unlock();
        (void)writeRound({});
        lock.lock();
        continue;
      }
    }
    // The images are taken as late as the recent rounds allow, so that a steady stream of
    // changes costs few commits: what is left of the interval for the commit is four times the
    // longest recent round, and at least a quarter of the interval, at most half of it.
    const auto margin =
        std::clamp<Clock::duration>(4 * recentRound_, options_.interval / 4, options_.interval / 2);
    const auto due = firstDirty_ + options_.interval - margin;
    wake_.wait_until(lock, due, [&] { return stopping_; });
    if (stopping_) break;
    Batch batch = std::move(dirty_);
    dirty_ = Batch{};
    lock.unlock();
    (void)writeRound(std::move(batch));
    lock.lock();
  }
}

Result<void> Keeper::writeRound(Batch batch) {
  std::lock_guard round(writeMu_);
  const auto started = Clock::now();
  const int64_t now = toMs(options_.clock());

  // What a failed commit left goes again, unless a newer image replaces it. Each image is the
  // state at its queue's last change; it is still the state now, or a newer image waits with
  // the flag up again. Flag first, image second: a change between the two is either in this
  // image or flags the queue anew.
  std::map<std::string, std::string> records = std::move(failed_);
  failed_.clear();
  for (const auto& q : batch) {
    q->keptDirty.store(false);
    // Only a hub reports a change, so the queue has one.
    std::shared_ptr<const queue::KeptState> image = q->hub()->takeKeptImage();
    if (!image) continue;  // written by an earlier round already
    queue::KeptState k = *image;
    k.takenAt = now;
    records[q->meta.ID] = encodeKept(k, *digest_);
  }

  auto committed = reg_->db().update([&](store::Tx& tx) -> Result<void> {
    auto b = tx.createBucketIfNotExists(kBucket);
    if (!b) return b.error();
    for (const auto& [id, record] : records) {
      // A queue removed meanwhile keeps no record: its delete may have been committed already.
      if (reg_->get(id) == nullptr) continue;
      if (auto put = b->put(id, record); !put) return put;
    }
    return b->put(kHeaderKey, encodeHeader(KeptHeader{digestKey_, now}));
  });
  const auto took = Clock::now() - started;
  metrics::keptPlacesWritten(committed.ok(), took);
  {
    std::lock_guard lock(mu_);
    lastWrite_ = Clock::now();
    recentRound_ = std::max<Clock::duration>(took, recentRound_ * 3 / 4);
    if (committed && !records.empty()) keptAny_ = true;
    retryWaiting_ = !committed;
  }
  if (!committed) {
    logRateLimited("kept-commit", "kept places commit failed: " + committed.message());
    failed_ = std::move(records);
  }
  return committed;
}

Keeper::Stopped Keeper::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  Batch batch;
  {
    std::lock_guard lock(mu_);
    batch = std::move(dirty_);
    dirty_ = Batch{};
  }
  Stopped s{0, writeRound(std::move(batch))};
  for (const auto& q : reg_->all()) {
    if (const hub::Hub* h = q->hub(); h && h->activeCount() > 0) ++s.queuesWithPeople;
  }
  return s;
}

Result<void> Keeper::flush() {
  Batch batch;
  {
    std::lock_guard lock(mu_);
    batch = std::move(dirty_);
    dirty_ = Batch{};
  }
  return writeRound(std::move(batch));
}

}  // namespace qs::places
