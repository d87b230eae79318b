#include "hub/client.hpp"

#include <boost/asio/post.hpp>

#include "hub/hub.hpp"

namespace qs::hub {

namespace asio = boost::asio;

Client::Client(std::shared_ptr<Hub> hub, Socket socket, Hold hold)
    : ws::Connection(std::move(socket)), hub_(std::move(hub)), hold_(std::move(hold)) {}

std::chrono::milliseconds Client::closeBound() const {
  return hub_->opts_.closeBound;
}

void Client::setToken(std::string_view token) {
  if (!token.empty()) {
    if (!acting_) acting_ = std::make_unique<Acting>();
    acting_->token = std::string(token);
    return;
  }
  if (!acting_) return;
  acting_->token.clear();
  // A budget with nothing taken is as good as a fresh one.
  if (acting_->minute.used == 0) acting_.reset();
}

MinuteWindow& Client::minute() {
  if (!acting_) acting_ = std::make_unique<Acting>();
  return acting_->minute;
}

void Client::start() {
  startReading();
}

void Client::closeForRestart() {
  closeWith(ws::kCloseServiceRestart, "restart");
}

bool Client::onMessage(std::string payload, bool /*binary*/) {
  // Text and binary messages are handled alike: the payload is decoded as JSON either way.
  const Offer got = hub_->offerDispatch(self(), payload);
  if (got == Offer::taken) return true;
  if (got == Offer::waiting) return false;  // the loop resumes this reader once the message is in
  // Closed: resuming finds the socket closed and ends the reader the usual way.
  asio::post(strand(), [c = self()] {
    c->closeSocket();
    c->resumeReading();
  });
  return false;
}

void Client::onReadEnd() {
  hub_->offerUnregister(self());
  closeSocket();
}

}  // namespace qs::hub
