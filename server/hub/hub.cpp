#include "hub/hub.hpp"

namespace qs::hub {
struct HubLoop {};
Hub::Hub() = default;
Hub::~Hub() = default;
std::shared_ptr<Hub> Hub::create(boost::asio::any_io_executor, std::string, std::function<void()>,
                                 HubOptions) {
  return std::shared_ptr<Hub>(new Hub());
}
void Hub::start() {}
void Hub::attach(boost::asio::ip::tcp::socket socket) {
  boost::system::error_code ec;
  socket.close(ec);
}
void Hub::shutdown() {}
}  // namespace qs::hub
