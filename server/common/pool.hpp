// The threads that run the service's io_context.
//
// A thread that waits inside the io_context is woken each time another one takes an event, so
// that somebody waits for the next one meanwhile: two context switches and two futex calls per
// event, which under a moderate load cost more than the event's own work beside its sends. So
// one thread, the lead, runs the io_context all the time, and the others (reserves) wait here,
// outside it, until one of three things calls them in:
//  - the pool stays busy: a watchdog reads the CPU time every tick and calls a reserve in while
//    the threads inside the io_context are each busier than callUpAbove (smoothed over about a
//    fifth of a second), or at once when they have had no break for saturatedFor; it lets one
//    go once the others would be under releaseBelow each without it;
//  - work was just posted that should run beside its poster (spread()): that many reserves run
//    what is ready and come back as soon as nothing is;
//  - a pool thread is about to wait on the disk or to compute for long (Away): a reserve runs
//    the io_context in its place until it is back.
// Any thread may run any handler, as with a plain pool: which threads run says nothing about
// what runs, only about how soon.
#pragma once

#include <time.h>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qs {

class Pool {
 public:
  struct Options {
    unsigned threads = 1;  // the lead and threads - 1 reserves
    std::chrono::microseconds tick{10000};
    // How fast the watchdog's figure follows the load: a step is three quarters followed after
    // about one and a half times this, so that the bursts of a steady load call nobody in.
    std::chrono::milliseconds settle{200};
    // Threads inside that have been saturated for this long call a reserve in at once.
    std::chrono::milliseconds saturatedFor{20};
    // The watchdog's period when the process has been nearly idle for a while: an idle server
    // wakes it twenty times a second, and a load that comes is seen within that.
    std::chrono::milliseconds quietTick{50};
    // Of a core, per thread inside the io_context. Threads that share a load pass each other
    // the wait for events and so cost a tenth or more above what fewer would: releaseBelow is
    // above callUpAbove by about that much, so that a load which called a reserve in keeps it
    // and one that the others carry alone sends it back.
    double callUpAbove = 0.8;
    double releaseBelow = 0.85;
    // After a reserve is called in or let go, the opposite waits this long, so that a load on
    // the line does not call one in and out at every tick.
    std::chrono::milliseconds dwell{500};
  };

  Pool(boost::asio::io_context& io, Options options);
  ~Pool();  // joins; the io_context must have been stopped
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void start();
  // Returns once the io_context has stopped and every thread of the pool has ended.
  void join();

  // From a pool thread that has just posted n handlers which should run beside it: up to n
  // waiting reserves run what is ready. Elsewhere, or with no reserve waiting, nothing happens.
  static void spread(unsigned n);

  // Held by a pool thread while it is away from the io_context for long: waiting on the disk,
  // or a computation of milliseconds. A reserve runs the io_context meanwhile. Outside a pool
  // thread it does nothing.
  class Away {
   public:
    Away();
    ~Away();
    Away(const Away&) = delete;
    Away& operator=(const Away&) = delete;

   private:
    Pool* pool_;
  };

  // Reserves inside the io_context now because the watchdog called them in (for tests and
  // figures).
  unsigned steadyReserves() const { return steadyIn_.load(std::memory_order_relaxed); }

 private:
  enum class Job { none, steady, cover, spread };

  void lead();
  void reserve();
  void watch();
  Job takeJobLocked();
  void addSpreads(unsigned n);
  void sendOneHome();
  void beginCover();
  void endCover();

  boost::asio::io_context& io_;
  Options options_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;

  std::mutex mu_;
  std::condition_variable wake_;   // reserves waiting for a job
  std::condition_variable watch_;  // the watchdog's sleep, cut short at the end
  bool ending_ = false;
  unsigned waiting_ = 0;  // reserves waiting in wake_
  unsigned spreads_ = 0;  // reserves asked for by spread() and not yet woken
  std::atomic<unsigned> covers_{0};
  std::atomic<unsigned> coversIn_{0};
  std::atomic<unsigned> steadyWanted_{0};
  std::atomic<unsigned> steadyIn_{0};

  clockid_t leadClock_ = CLOCK_PROCESS_CPUTIME_ID;
  std::vector<std::thread> threads_;
};

}  // namespace qs
