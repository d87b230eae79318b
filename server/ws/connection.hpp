// One upgraded WebSocket connection on the server side: reads whole messages, answers pings
// and close frames by itself and writes text messages as single frames. It knows nothing of
// queues; the owner reacts through two hooks.
//
// Reading runs on the connection's strand, one of a set that connections share
// (common/socket.hpp). An idle connection holds no read buffer: it waits for readability and
// then reads into a per-thread buffer, keeping bytes of its own only while a message is in
// flight or while its owner has paused reading. What is seldom needed (the bytes kept while
// paused, a control frame waiting, the timers) is made when it is first needed, so that an
// idle connection is this object, its socket and one pending wait.
//
// Writing is one state machine guarded by writeMu_, so that any thread may offer a text:
//
//   idle      nothing waits and nothing is being written. Only here may a text go straight to
//             the socket (one non-blocking send); if the socket takes it whole it never waits.
//   queued    texts wait and a flush is promised: whoever moved the writer here (a fan-out
//             task) calls flush() soon, and anyone holding the lock may write them meanwhile.
//   writing   the socket was full; the strand waits for it to be writable and then writes
//             what waits, in order, with one call. A control frame waits in its slot and goes
//             out as soon as no text is half written.
//   draining  closeAfterQueued: no text is taken any more. What was taken goes out as in
//             writing (a pong still may); then the writer is closed.
//   closing   a close frame is taken: the reply to the peer's close, in the control slot (the
//             texts not yet begun are dropped, since nothing may follow it), or closeWith's,
//             behind the texts that wait. Nothing is taken any more, not even a control frame;
//             what is before the close frame goes out, then it, then the writer is closed.
//   closed    the socket is closed, or closing; nothing is taken or written any more.
//
// Texts are taken in idle, queued and writing only. Every path to closed drops what still
// waits in one place (dropAllLocked).
//
// Closing is bounded. What a connection still has to send when it is closed, the texts
// queued for it and what the kernel holds of them, gets kCloseBound (counted from
// closeAfterQueued, closeWith or a close frame put in the slot, else from the close) to reach the
// peer: the socket is shut for writing and closed once the peer has acknowledged every byte.
// A peer that takes nothing meanwhile gets a reset, which frees the kernel's send queue at
// once instead of when TCP gives up minutes later.
//
// What waits is written with one sendmsg: a partly written text first, then the control
// slot, then the queued texts. Lock order: writeMu_ is the only lock of a connection and the
// last one taken: under it no hook runs and no lock is taken but Asio's own, inside a post to
// the strand or a wait for writability. The owner may hold its own locks when it offers a
// text; nothing here calls back into the owner from under writeMu_.
#pragma once

#include "common/offer.hpp"

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/small_mutex.hpp"
#include "common/socket.hpp"
#include "ws/frame.hpp"

namespace qs::ws {

// How long a pong or close reply waits for the socket to take the texts written before it.
inline constexpr std::chrono::seconds kControlWait{1};

// Texts that may wait for one connection; an offer past this many is refused.
inline constexpr std::size_t kQueueCapacity = 64;

// How long a connection being closed may take to deliver what it still has to send.
inline constexpr std::chrono::milliseconds kCloseBound{5000};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Socket = qs::Socket;
  using Strand = qs::Strand;

  // Takes the socket as the HTTP connection leaves it after the upgrade's reply.
  explicit Connection(Socket socket);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Strand& strand() const { return strand_; }

  // Starts reading; onMessage / onReadEnd follow.
  void startReading();
  // Continues after onMessage returned false.
  void resumeReading();

  // A whole encoded text frame (header and payload), made once and shared by every connection
  // it goes to.
  using Frame = std::shared_ptr<const std::string>;
  static Frame makeFrame(std::string_view payload);

  enum class WriteState : uint8_t { idle, queued, writing, draining, closing, closed };
  // sent, queued, mustFlush (deferText only), full (kQueueCapacity texts wait already; nothing
  // was taken) or closed (the connection takes no texts any more).
  using Offer = qs::Offer;
  // Any thread, never waits. Texts keep the order of their offers.
  Offer offerText(const Frame& frame);
  // As offerText, but never writes: an idle writer becomes queued and the answer is mustFlush,
  // so that a fan-out can take many connections' texts first and write them later.
  Offer deferText(const Frame& frame);
  // Any thread. Writes what waits; does nothing unless the writer is queued.
  void flush();
  // Any thread. Texts taken so far still go out; then the socket is closed. Within the close
  // bound, or the connection is reset.
  void closeAfterQueued();
  // Any thread. As closeAfterQueued, with a close frame of this code and reason after the
  // texts (none when a control frame is already on its way out).
  void closeWith(uint16_t code, std::string_view reason);

  // Closes the network connection without a close frame, dropping the texts that wait; what
  // the kernel holds still goes out within the close bound. Safe to call more than once.
  // Strand only.
  void closeSocket();
  // Any thread: closeSocket on the strand.
  void closeSoon();

  WriteState writeState() const;

 protected:
  // A whole data message. Return false to pause reading until resumeReading().
  virtual bool onMessage(std::string payload, bool binary) = 0;
  // Reading has failed for good (peer closed, protocol fault, too big, network error). Once.
  virtual void onReadEnd() = 0;
  // How long closing may take (see kCloseBound): the owner's setting, shared by its connections.
  virtual std::chrono::milliseconds closeBound() const { return kCloseBound; }

 private:
  void waitReadable();
  void onReadable(const boost::system::error_code& ec);
  // Decodes bytes; returns false when reading stopped (paused, waiting for a control write, ended).
  bool process(const uint8_t* data, std::size_t size);
  void keepLeftover(const uint8_t* data, std::size_t size);
  void endRead();
  void continueReading();

  // Reading waits while a control reply waits for the socket. Returns true when the frame is
  // written or given up already. A close frame ends reading once it is out.
  bool sendControl(std::string frame, bool isClose);
  void controlFinished();
  bool awaitingReply() const {
    return read_ == ReadState::afterPong || read_ == ReadState::afterClose;
  }

  bool takingTexts() const {
    return state_ == WriteState::idle || state_ == WriteState::queued ||
           state_ == WriteState::writing;
  }
  Offer takeLocked(const Frame& frame);
  // Writes what waits now, unless the strand waits for the socket and takes it along.
  void writeNowLocked();
  // Writes what waits with one call. Returns false when the socket failed (the writer is then
  // closed and the socket closes on the strand).
  bool writeLocked();
  // After writeLocked: the next state, and a wait for writability when bytes are left.
  void settleLocked();
  void armWritable();
  void onWritable(const boost::system::error_code& ec);
  // Drops everything that waits; the writer is closed.
  void dropAllLocked();
  // dropAllLocked, and the socket closes on the strand.
  void failLocked();
  std::size_t waiting() const { return queue_.size() - head_; }

  // Strand only. Closes now when the kernel holds nothing unacknowledged, or resets the
  // connection when the bound has passed (due); else shuts the socket for writing and waits.
  void shut(bool due);
  // Under writeMu_, on the strand: closes the descriptor, with a reset when abortive.
  void releaseLocked(bool abortive);
  // Starts the close bound unless it runs already.
  void startCloseClock();
  void armCloseTimer();
  void onCloseTimer(const boost::system::error_code& ec);
  bool readable() const { return socket_.is_open() && !lingering_; }

  // The control slot: nearly always empty, so a pointer until a frame is put in.
  class ControlSlot {
   public:
    bool empty() const { return !bytes_; }
    const char* data() const { return bytes_->data(); }
    std::size_t size() const { return bytes_->size(); }
    void clear() { bytes_.reset(); }
    ControlSlot& operator=(std::string frame) {
      if (frame.empty()) {
        bytes_.reset();
      } else {
        bytes_ = std::make_unique<std::string>(std::move(frame));
      }
      return *this;
    }

   private:
    std::unique_ptr<std::string> bytes_;
  };

  Socket socket_;
  const Strand& strand_;  // shared with other connections (common/socket.hpp)
  FrameDecoder decoder_;
  std::unique_ptr<std::string> leftover_;  // undecoded bytes while reading is paused

  mutable SmallMutex writeMu_;  // guards everything below up to the strand-only part
  WriteState state_ = WriteState::idle;
  bool controlBehindHead_ : 1 = false;  // the control goes out after the half-written head text
  bool controlDone_ : 1 = false;        // the control went out on the socket; the strand reacts
  bool armed_ : 1 = false;              // a wait for writability is pending on the strand
  uint8_t controlSent_ = 0;             // a control frame is at most 127 bytes
  uint32_t headSent_ = 0;               // bytes of queue_[head_] already written
  uint32_t head_ = 0;
  std::vector<Frame> queue_;
  ControlSlot control_;  // the control frame waiting, or the rest of it being written

  // Strand only.
  std::unique_ptr<boost::asio::steady_timer> controlTimer_;
  // Made when closing starts: the bound and the timer that keeps it.
  struct Closing {
    explicit Closing(const Strand& s) : timer(s) {}
    boost::asio::steady_timer timer;
    std::chrono::steady_clock::time_point by;
    std::chrono::milliseconds tick{20};  // between looks at what the kernel still holds
  };
  std::unique_ptr<Closing> closing_;
  enum class ReadState : uint8_t {
    reading,     // or paused by the owner (leftover_ holds the rest)
    afterPong,   // a pong waits for the socket; reading goes on once it is out or given up
    afterClose,  // a close reply waits for the socket; reading ends once it is out or given up
    ended,       // onReadEnd has run
  };
  ReadState read_ = ReadState::reading;
  bool lingering_ : 1 =
      false;                  // shut for writing; the socket waits for the peer's acknowledgements
  bool drained_ : 1 = false;  // the last read emptied the socket (common/readiness.hpp)
  // Last: an owner's own small fields fill the padding after these.
};

}  // namespace qs::ws
