#include "hub/client.hpp"

#include <boost/asio/post.hpp>

#include "hub/hub.hpp"

namespace qs::hub {

namespace asio = boost::asio;

Client::Client(std::shared_ptr<Hub> hub, Socket socket, std::shared_ptr<void> hold,
               std::chrono::milliseconds closeBound)
    : ws::Connection(std::move(socket), closeBound), hub_(std::move(hub)), hold_(std::move(hold)) {}

void Client::start() {
  startReading();
}

Client::Offer Client::offer(const Frame& frame) {
  switch (offerText(frame)) {
    case ws::Connection::Offer::sent:
    case ws::Connection::Offer::queued:
    case ws::Connection::Offer::mustFlush:  // offerText never defers
      return Offer::queued;
    case ws::Connection::Offer::full:
      return Offer::full;
    case ws::Connection::Offer::closed:
      break;
  }
  return Offer::closed;
}

void Client::closeQueue() {
  closeAfterQueued();
}

void Client::closeNow() {
  closeSoon();
}

void Client::closeForRestart() {
  closeWith(ws::kCloseServiceRestart, "restart");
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
