// One upgraded WebSocket connection on the server side: reads whole messages, answers pings
// and close frames by itself and writes text messages as single frames. It knows nothing of
// queues; the owner reacts through the three hooks.
//
// Every member runs on the connection's strand, except tryWriteNow, which may run on any thread:
// the write side (what is in flight, the socket's opening and closing) is guarded by a mutex so
// that a fan-out can write straight to an idle socket without a hop to the strand. An idle
// connection holds no buffer: it waits for readability and then reads into a per-thread buffer,
// keeping bytes of its own only while a message is in flight or while its owner has paused reading.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "ws/frame.hpp"

namespace qs::ws {

// How long a pong or close reply waits for a text write in flight to finish.
inline constexpr std::chrono::seconds kControlWait{1};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  explicit Connection(boost::asio::ip::tcp::socket socket);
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

  enum class WriteStatus { done, pending, failed, busy };
  // Writes one frame, one at a time. done: written already (no onWriteDone); failed: the
  // connection cannot be written to any more (no onWriteDone); pending: onWriteDone follows.
  WriteStatus writeFrame(Frame frame);
  // Any thread. Writes the frame at once when nothing else is being written or waits to be;
  // busy: nothing was written (hand it to writeFrame later); else as writeFrame. Frames keep
  // their order only if the caller uses this while none of its own frames is waiting.
  WriteStatus tryWriteNow(const Frame& frame);

  // Closes the network connection without a close frame; safe to call more than once.
  void closeSocket();
  bool isOpen() const { return socket_.is_open(); }

 protected:
  // A whole data message. Return false to pause reading until resumeReading().
  virtual bool onMessage(std::string payload, bool binary) = 0;
  // Reading has failed for good (peer closed, protocol fault, too big, network error). Once.
  virtual void onReadEnd() = 0;
  // The last writeText finished; ok false when it failed.
  virtual void onWriteDone(bool ok) = 0;

 private:
  void waitReadable();
  void onReadable(const boost::system::error_code& ec);
  // Decodes bytes; returns false when reading stopped (paused, waiting for a control write, ended).
  bool process(const uint8_t* data, std::size_t size);
  void keepLeftover(const uint8_t* data, std::size_t size);
  void endRead();

  void continueReading();

  // Control replies wait for a text write in flight, then go out before the next text.
  // Returns true when the frame is fully written or given up already.
  bool sendControl(std::string frame, bool thenEnd);
  bool startControlWriteLocked();
  void controlFinished();
  WriteStatus startTextWriteLocked();
  void continueTextWrite();
  void writeDone(const boost::system::error_code& ec, bool control);

  boost::asio::ip::tcp::socket socket_;
  Strand strand_;
  FrameDecoder decoder_;
  std::string leftover_;  // undecoded bytes while reading is paused

  // Guards the socket's open state and the write state below: tryWriteNow reads and sets them
  // from other threads. Held across the non-blocking write calls, never while calling a hook.
  std::mutex writeMu_;
  Frame text_;  // the frame being written or waiting for a control
  std::size_t textSent_ = 0;
  bool writing_ = false;  // a write is in flight on the socket
  bool controlWaiting_ = false;
  bool textWaiting_ = false;
  bool closeSent_ = false;

  // Strand only.
  std::string control_;  // the control frame being written or waiting
  std::unique_ptr<boost::asio::steady_timer> controlTimer_;
  bool endAfterControl_ = false;
  bool readEnded_ = false;
};

}  // namespace qs::ws
