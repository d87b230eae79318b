// The service assembled: the registry, the seven routes and the HTTP server on a pool of
// threads. main() runs it on :8080; tests start it on an ephemeral port.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/pool.hpp"
#include "common/result.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "main/create_limit.hpp"
#include "main/list_cache.hpp"
#include "places/keeper.hpp"
#include "qr/picture_cache.hpp"
#include "registry/registry.hpp"

namespace qs::app {

struct Config {
  std::string dbPath = "queues.db";
  std::string appUrl;      // the public base address for QR codes; empty = derived
  std::string listenHost;  // empty = every interface
  uint16_t port = 8080;
  unsigned threads = 0;        // 0 = one per core
  registry::Options registry;  // its clock also drives the creation limit
  http::ServerOptions http;
  unsigned maxCreatesPerHour = 60;  // queue creations per client address and hour; 0 = no limit
  // Keep every place across a restart (the store's bucket "places"), and stop in order on
  // SIGTERM or SIGINT.
  bool keepPlaces = false;
  places::KeeperOptions keep;
};

// What the routes keep between requests: the list's bytes and the QR pictures.
struct ReplyCaches {
  ListCache* list = nullptr;
  qr::PictureCache* pictures = nullptr;
};

// The routes, on a router of their own. The registry, the caches and the creation limit outlive
// every request: handlers run only while the service's threads run, and those stop before they
// go. Without a creation limit, creations are not limited.
std::shared_ptr<http::Router> makeRouter(registry::Registry* reg, std::string appUrl,
                                         ReplyCaches caches, CreateLimit* createLimit = nullptr);

class App {
 public:
  explicit App(Config config);
  ~App();

  // Opens the registry; the error is the store's text (logged as "open registry: %v"). With
  // keepPlaces the kept places are put back too (see restored()).
  Result<void> openRegistry();
  // What the start put back of the kept places, and the lines to log about it.
  const places::Restored& restored() const { return restored_; }
  // Binds the listener; the error is the listen failure's text.
  Result<void> listen();
  uint16_t port() const;
  // Runs the threads; returns at once, the service then runs until stop().
  void start();
  // Blocks while the service runs.
  void wait();
  void stop();
  // The orderly stop for a restart: no new connections, every hub stopped with its connections
  // closed as "restart" (1012), then the last write of kept places. The service's threads go
  // on running until stop().
  struct RestartStop {
    std::size_t connections = 0;
    std::size_t queuesWithPeople = 0;
    Result<void> written;
  };
  RestartStop stopForRestart();
  void setAppUrl(std::string url) { config_.appUrl = std::move(url); }

  registry::Registry& registry() { return *registry_; }
  qr::PictureCache& pictures() { return pictures_; }
  // Request bytes the HTTP server holds right now.
  std::size_t bufferedBytes() const { return server_ ? server_->bufferedBytes() : 0; }
  boost::asio::io_context& io() { return io_; }

 private:
  // The io_context goes last: handlers still queued in it hold connections and hubs.
  boost::asio::io_context io_;
  Config config_;
  // Before the registry, whose sweep drops pictures until the registry is gone.
  qr::PictureCache pictures_;
  std::shared_ptr<registry::Registry> registry_;
  std::unique_ptr<places::Keeper> keeper_;  // with keepPlaces
  places::Restored restored_;
  std::unique_ptr<ListCache> list_;
  std::unique_ptr<CreateLimit> createLimit_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<Pool> pool_;
};

// The base address of a QR code: APP_URL when set, else derived from the request.
std::string qrBaseAddress(std::string_view appUrl, std::string_view forwardedProto,
                          std::string_view host);

}  // namespace qs::app
