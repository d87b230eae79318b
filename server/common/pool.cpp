#include "common/pool.hpp"

#include <pthread.h>
#include <time.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cmath>

namespace qs {

namespace {

thread_local Pool* tPool = nullptr;
thread_local bool tSteady = false;  // a reserve the watchdog called in

// Thrown by the handler that sends a steady reserve home, through the io_context's run on that
// thread, and caught where the reserve called it: the run ends there and nowhere else.
struct GoHome {};

// A reserve standing in for a thread that is away looks at least this often whether that one
// is back.
constexpr std::chrono::milliseconds kRecheck{10};

// A tick in which the threads inside were busier than this share of their time found them
// saturated.
constexpr double kSaturated = 0.95;

// Takes one off in while it is above limit; true when this call took it.
bool takeOneAbove(std::atomic<unsigned>& in, const std::atomic<unsigned>& limit) {
  unsigned n = in.load();
  while (n > limit.load()) {
    if (in.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

std::chrono::nanoseconds cpuTime(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

Pool::Pool(boost::asio::io_context& io, Options options)
    : io_(io), options_(options), guard_(boost::asio::make_work_guard(io)) {
  options_.threads = std::max(1u, options_.threads);
}

Pool::~Pool() {
  join();
}

void Pool::start() {
  threads_.emplace_back([this] { lead(); });
  if (options_.threads == 1) return;
  if (pthread_getcpuclockid(threads_.front().native_handle(), &leadClock_) != 0) {
    leadClock_ = CLOCK_PROCESS_CPUTIME_ID;
  }
  for (unsigned i = 1; i < options_.threads; ++i) threads_.emplace_back([this] { reserve(); });
  threads_.emplace_back([this] { watch(); });
}

void Pool::join() {
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void Pool::lead() {
  tPool = this;
  io_.run();
  // The io_context stopped: the reserves and the watchdog end too.
  std::lock_guard lock(mu_);
  ending_ = true;
  wake_.notify_all();
  watch_.notify_all();
}

Pool::Job Pool::takeJobLocked() {
  if (covers_.load() > coversIn_.load()) {
    coversIn_.fetch_add(1);
    return Job::cover;
  }
  if (steadyWanted_.load() > steadyIn_.load()) {
    steadyIn_.fetch_add(1);
    return Job::steady;
  }
  if (spreads_ > 0) {
    --spreads_;
    return Job::spread;
  }
  return Job::none;
}

void Pool::reserve() {
  tPool = this;
  std::unique_lock lock(mu_);
  for (;;) {
    Job job = Job::none;
    ++waiting_;
    wake_.wait(lock, [&] { return ending_ || (job = takeJobLocked()) != Job::none; });
    --waiting_;
    if (ending_) return;
    lock.unlock();
    switch (job) {
      case Job::spread:
        while (io_.poll_one() != 0) {
        }
        break;
      case Job::cover:
        // One handler at a time, so that it notices soon when it is no longer needed: one of
        // several covers leaves when fewer threads are away than covers run.
        while (!io_.stopped()) {
          io_.run_one_for(kRecheck);
          if (takeOneAbove(coversIn_, covers_)) break;
        }
        break;
      case Job::steady:
        // A steady reserve stays in one run of the io_context, which keeps the handlers'
        // recycled memory for the thread: it leaves when a handler sent to send one home finds
        // it (sendOneHome).
        tSteady = true;
        try {
          io_.run();
        } catch (const GoHome&) {
        }
        tSteady = false;
        break;
      case Job::none:
        break;
    }
    lock.lock();
  }
}

void Pool::watch() {
  using Clock = std::chrono::steady_clock;
  using Seconds = std::chrono::duration<double>;
  const unsigned reserves = options_.threads - 1;
  // With the lead alone inside, the load is the lead's own clock, which is cheaper to read than
  // the whole process's; with reserves in, it is the process's.
  auto cpuOf = [&](bool alone) { return cpuTime(alone ? leadClock_ : CLOCK_PROCESS_CPUTIME_ID); };
  bool alone = true;
  auto lastWall = Clock::now();
  auto lastCpu = cpuOf(alone);
  double busy = 0;   // cores, smoothed
  int lastMove = 0;  // +1: a reserve was called in last, -1: one was let go
  auto movedAt = lastWall;
  auto lastSeen = lastWall;
  Clock::duration saturated{};  // how long the threads inside have been busy without a break
  std::chrono::microseconds period = options_.tick;
  std::unique_lock lock(mu_);
  while (!ending_) {
    watch_.wait_for(lock, period, [&] { return ending_; });
    if (ending_) return;
    const unsigned wanted = steadyWanted_.load();
    const auto wall = Clock::now();
    const auto cpu = cpuOf(alone);
    const double elapsed = Seconds(wall - lastWall).count();
    const double now = elapsed > 0 ? Seconds(cpu - lastCpu).count() / elapsed : busy;
    lastWall = wall;
    lastCpu = cpu;
    busy += (now - busy) * (1 - std::exp(-elapsed / Seconds(options_.settle).count()));
    const double inside = 1.0 + wanted;
    // Threads that never wait are behind whatever their average says.
    saturated = now > kSaturated * inside ? saturated + (wall - lastSeen) : Clock::duration{};
    lastSeen = wall;
    const bool overloaded =
        busy > options_.callUpAbove * inside || saturated >= options_.saturatedFor;
    unsigned next = wanted;
    if (overloaded && wanted < reserves && (lastMove >= 0 || wall - movedAt >= options_.dwell)) {
      next = wanted + 1;
      steadyWanted_.store(next);
      wake_.notify_one();
    } else if (wanted > 0 && busy < options_.releaseBelow * (inside - 1) &&
               (lastMove <= 0 || wall - movedAt >= options_.dwell)) {
      next = wanted - 1;
      steadyWanted_.store(next);
      sendOneHome();
    }
    if (next != wanted) {
      lastMove = next > wanted ? 1 : -1;
      movedAt = wall;
      saturated = {};
    }
    if ((next == 0) != alone) {
      alone = next == 0;
      lastCpu = cpuOf(alone);
    }
    // Far from the line the watchdog looks less often: a load that jumps is seen at the next
    // look, and from then on every tick.
    const double far = options_.callUpAbove / 2;
    if (next > 0 || now >= far || busy >= far) {
      period = options_.tick;
    } else if (now >= 0.05) {
      period = options_.tick * 4;
    } else {
      period = std::min<std::chrono::microseconds>(std::max(period, options_.tick * 4) * 2,
                                                   options_.quietTick);
    }
  }
}

void Pool::sendOneHome() {
  boost::asio::post(io_, [this] {
    if (tSteady) {
      if (takeOneAbove(steadyIn_, steadyWanted_)) throw GoHome{};
      return;
    }
    // Another thread took it: it goes round until a steady reserve does, while one is too many.
    if (steadyIn_.load() > steadyWanted_.load()) sendOneHome();
  });
}

void Pool::addSpreads(unsigned n) {
  std::lock_guard lock(mu_);
  // A reserve busy elsewhere takes its share when it comes back, and then finds little or
  // nothing: the asks never outnumber the reserves.
  const unsigned reserves = options_.threads - 1;
  n = std::min(n, reserves > spreads_ ? reserves - spreads_ : 0);
  spreads_ += n;
  for (unsigned i = 0; i < std::min(n, waiting_); ++i) wake_.notify_one();
}

void Pool::spread(unsigned n) {
  if (tPool && n > 0) tPool->addSpreads(n);
}

void Pool::beginCover() {
  covers_.fetch_add(1);
  std::lock_guard lock(mu_);
  wake_.notify_one();
}

void Pool::endCover() {
  covers_.fetch_sub(1);
}

Pool::Away::Away() : pool_(tPool && tPool->options_.threads > 1 ? tPool : nullptr) {
  if (pool_) pool_->beginCover();
}

Pool::Away::~Away() {
  if (pool_) pool_->endCover();
}

}  // namespace qs
