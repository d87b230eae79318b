#include "hub/client.hpp"

#include <boost/asio/post.hpp>

#include "hub/hub.hpp"

namespace qs::hub {

namespace asio = boost::asio;

Client::Client(std::shared_ptr<Hub> hub, asio::ip::tcp::socket socket)
    : ws::Connection(std::move(socket)), hub_(std::move(hub)) {}

void Client::start() {
  startReading();
}

Client::Offer Client::offer(const Frame& frame) {
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    if (sendClosed_ || writerEnded_) return Offer::closed;
    if (send_.size() - sendHead_ >= kSendCapacity) return Offer::full;
    if (!writerIdle_) {
      send_.push_back(frame);
      return Offer::queued;
    }
    // Nothing waits and the writer has nothing in hand: try the socket itself, which saves
    // the hop to the connection's strand for nearly every viewer of a fan-out.
    switch (tryWriteNow(frame)) {
      case WriteStatus::done:
        return Offer::queued;
      case WriteStatus::pending:
        writerIdle_ = false;  // onWriteDone picks up from here
        return Offer::queued;
      case WriteStatus::busy:
        // A control frame is on its way out; the writer sends this one after it.
        send_.push_back(frame);
        writerIdle_ = false;
        break;
      case WriteStatus::failed:
        // The writer has ended, as if its own write had failed.
        writerEnded_ = true;
        ended = true;
        break;
    }
  }
  if (ended) {
    closeNow();
    return Offer::closed;
  }
  asio::post(strand(), [c = self()] { c->pumpWrites(); });
  return Offer::queued;
}

void Client::closeQueue() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (sendClosed_) return;
    sendClosed_ = true;
    wake = writerIdle_;
    writerIdle_ = false;
  }
  if (wake) asio::post(strand(), [c = self()] { c->pumpWrites(); });
}

void Client::closeNow() {
  asio::post(strand(), [c = self()] { c->closeSocket(); });
}

void Client::pumpWrites() {
  while (true) {
    Frame text;
    {
      std::lock_guard lock(mu_);
      if (writerEnded_) return;
      if (sendHead_ == send_.size()) {
        if (!sendClosed_) {
          writerIdle_ = true;
          return;
        }
      } else {
        text = std::move(send_[sendHead_++]);
        if (sendHead_ == send_.size()) {
          send_.clear();
          sendHead_ = 0;
        }
      }
    }
    if (!text) return endWriter();  // closed and drained
    switch (writeFrame(std::move(text))) {
      case WriteStatus::done:
        continue;
      case WriteStatus::pending:
        return;  // onWriteDone picks up from here
      case WriteStatus::failed:
      case WriteStatus::busy:  // writeFrame never answers busy
        return endWriter();
    }
  }
}

void Client::onWriteDone(bool ok) {
  if (!ok) return endWriter();
  pumpWrites();
}

void Client::endWriter() {
  {
    std::lock_guard lock(mu_);
    writerEnded_ = true;
    send_ = {};
    sendHead_ = 0;
  }
  closeSocket();
}

bool Client::onMessage(std::string payload, bool /*binary*/) {
  // Text and binary messages are handled alike: the payload is decoded as JSON either way.
  switch (hub_->offerDispatch(self(), payload)) {
    case Hub::Offer::accepted:
      return true;
    case Hub::Offer::parked:
      return false;  // the loop resumes this reader once the message is in
    case Hub::Offer::stopped:
      // Resuming finds the socket closed and ends the reader the usual way.
      asio::post(strand(), [c = self()] {
        c->closeSocket();
        c->resumeReading();
      });
      return false;
  }
  return false;
}

void Client::onReadEnd() {
  hub_->offerUnregister(self());
  closeSocket();
}

}  // namespace qs::hub
