#include "main/app.hpp"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/cores.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "http/form.hpp"
#include "metrics/metrics.hpp"
#include "pages/pages.hpp"
#include "qr/png.hpp"
#include "ws/upgrade.hpp"

namespace qs::app {

namespace {

using http::Exchange;
using http::Response;

Response fromPage(pages::Reply p) {
  Response r;
  r.status = p.status;
  r.contentType = std::move(p.contentType);
  if (p.status != 200) r.headers.push_back({"X-Content-Type-Options", "nosniff"});
  if (p.gzip) r.headers.push_back({"Content-Encoding", "gzip"});
  // The kept pages live as long as the process; a page made for this reply is kept with it.
  r.sharedBody = p.body;
  r.keep = std::move(p.owned);
  return r;
}

void servePage(const std::shared_ptr<Exchange>& ex, std::string_view name) {
  ex->respond(fromPage(pages::serveFile(ex->request().acceptEncoding, name)));
}

}  // namespace

// A set appUrl is used as it stands, and callers append "/q/" directly, so a trailing slash in it
// would be doubled. Otherwise only the exact value "https" selects https; "HTTPS", "https,http" or
// an empty value all give http.
std::string qrBaseAddress(std::string_view appUrl, std::string_view forwardedProto,
                          std::string_view host) {
  if (!appUrl.empty()) return std::string(appUrl);
  std::string base = forwardedProto == "https" ? "https://" : "http://";
  base.append(host);
  return base;
}

// Whether a browser request comes from a page of another site. A request without Origin
// comes from no page (a command-line client, a proxy's health check) and is let through.
static bool crossSite(const http::Request& req, std::string_view appUrl) {
  return req.hasOrigin && !http::sameSiteOrigin(req.origin, req.host, appUrl);
}

std::shared_ptr<http::Router> makeRouter(registry::Registry* reg, std::string appUrl,
                                         ReplyCaches caches, CreateLimit* createLimit) {
  auto router = std::make_shared<http::Router>();

  router->handle("GET /{$}",
                 [](const std::shared_ptr<Exchange>& ex) { servePage(ex, "about.html"); });
  router->handle("GET /help.html",
                 [](const std::shared_ptr<Exchange>& ex) { servePage(ex, "help.html"); });

  router->handle("GET /queues", [list = caches.list](const std::shared_ptr<Exchange>& ex) {
    // Compressed by the pages' rule; the reply differs by Accept-Encoding, which a cache on the
    // way must know.
    ListCache::Body body = list->get(pages::acceptsGzip(ex->request().acceptEncoding));
    Response r;
    r.contentType = "application/json";
    r.headers.push_back({"Vary", "Accept-Encoding"});
    if (body.gzip) r.headers.push_back({"Content-Encoding", "gzip"});
    r.sharedBody = body.bytes;
    r.bodyInPages = body.inPages;
    r.keep = std::move(body.keep);
    ex->respond(std::move(r));
  });

  router->handle("POST /new", [reg, appUrl, createLimit](const std::shared_ptr<Exchange>& ex) {
    const http::Request& req = ex->request();
    // Another site's page may not create queues through its visitors' browsers; checked
    // first, so that such requests use up nobody's creations.
    if (crossSite(req, appUrl)) {
      metrics::limitRefused(metrics::Limit::kOrigin);
      ex->respond(http::plainTextError(403, "Forbidden"));
      return;
    }
    std::chrono::seconds retryAfter{0};
    if (createLimit && !createLimit->admit(req.clientAddress, &retryAfter)) {
      metrics::limitRefused(metrics::Limit::kCreatesPerHour);
      Response r = http::plainTextError(
          429, "слишком много новых очередей с одного адреса, попробуйте позже");
      r.headers.push_back({"Retry-After", std::to_string(retryAfter.count())});
      ex->respond(std::move(r));
      return;
    }
    std::string name;
    if (auto v = http::formValue(req, "name")) name = sanitize(trimSpace(*v), 100);
    if (name.empty()) name = "Очередь";
    // The form's checkbox "Не показывать в общем списке": such a queue is reachable only by
    // its link or QR code.
    const auto unlistedValue = http::formValue(req, "unlisted");
    const bool unlisted = unlistedValue && (*unlistedValue == "1" || *unlistedValue == "on" ||
                                            *unlistedValue == "true");
    reg->create(std::move(name), unlisted,
                [ex](Result<std::shared_ptr<registry::QueueInstance>> made) {
                  metrics::queueCreated(made.ok());
                  if (!made) {
                    ex->respond(http::plainTextError(500, "не удалось создать очередь"));
                    return;
                  }
                  ex->respond(http::redirect(ex->request(), "/q/" + made.value()->meta.ID, 303));
                });
  });

  router->handle("GET /q/{id}", [reg](const std::shared_ptr<Exchange>& ex) {
    if (!reg->get(ex->request().id)) {
      ex->respond(http::redirect(ex->request(), "/", 303));
      return;
    }
    servePage(ex, "index.html");
  });

  // The printable poster for the door: the queue's name and the link of its QR code written in.
  // An unknown queue gets the queue page's answer.
  router->handle("GET /q/{id}/poster", [reg, appUrl](const std::shared_ptr<Exchange>& ex) {
    const http::Request& req = ex->request();
    auto q = reg->get(req.id);
    if (!q) {
      ex->respond(http::redirect(req, "/", 303));
      return;
    }
    const std::string link = qrBaseAddress(appUrl, req.forwardedProto, req.host) + "/q/" + req.id;
    ex->respond(fromPage(pages::servePoster(req.acceptEncoding, req.id, q->meta.Name, link)));
  });

  // The files the pages load: the shared script, the service worker (at the root, so that its
  // scope covers every queue page), the web app manifest and its icons.
  for (std::string_view name :
       {"common.js", "sw.js", "app.webmanifest", "icon-192.png", "icon-512.png"}) {
    router->handle("GET /" + std::string(name),
                   [name](const std::shared_ptr<Exchange>& ex) { servePage(ex, name); });
  }

  router->handle("GET /q/{id}/ws", [reg, appUrl](const std::shared_ptr<Exchange>& ex) {
    const http::Request& req = ex->request();
    auto q = reg->get(req.id);
    if (!q) {
      ex->respond(http::plainTextError(404, "404 page not found"));
      return;
    }
    ws::UpgradeCheck check = ws::checkUpgrade({req.method, req.connection, req.upgrade,
                                               req.wsVersion, req.wsKey, crossSite(req, appUrl)});
    if (check.status != 0) {
      if (check.status == 403) metrics::limitRefused(metrics::Limit::kOrigin);
      Response r = http::plainTextError(check.status, ws::statusText(check.status));
      r.headers.push_back({"Sec-Websocket-Version", "13"});
      ex->respond(std::move(r));
      return;
    }
    // Bytes sent ahead of the handshake reply cannot be taken as frames of this connection.
    if (ex->hasPipelinedBytes()) {
      ex->closeWithoutReply();
      return;
    }
    // A queue nobody has opened since the start gets its hub now; one removed meanwhile has none.
    std::shared_ptr<hub::Hub> hub = reg->wake(q);
    if (!hub) {
      ex->respond(http::plainTextError(404, "404 page not found"));
      return;
    }
    ex->upgrade(ws::switchingProtocolsReply(check.accept),
                [hub, address = std::string(req.clientAddress)](Socket s, Hold place) mutable {
                  hub->attach(std::move(s), std::move(address), std::move(place));
                });
  });

  router->handle("GET /q/{id}/qr.png", [reg, appUrl, pictures = caches.pictures](
                                           const std::shared_ptr<Exchange>& ex) {
    const http::Request& req = ex->request();
    if (!reg->get(req.id)) {
      ex->respond(http::plainTextError(404, "404 page not found"));
      return;
    }
    const std::string base = qrBaseAddress(appUrl, req.forwardedProto, req.host);
    // The derived address holds the client's Host: bounded, and one line a minute at most.
    if (appUrl.empty())
      logRateLimited("qr-derived-url", "APP_URL not set, using derived URL: " + outsideText(base));
    auto png = pictures->picture(req.id, base);
    if (!png) {
      ex->respond(http::plainTextError(500, "qr generation failed"));
      return;
    }
    Response r;
    r.contentType = "image/png";
    r.headers.push_back({"Cache-Control", "public, max-age=86400"});
    r.sharedBody = *png.value();
    r.keep = std::move(png).value();
    ex->respond(std::move(r));
  });

  return router;
}

App::App(Config config) : config_(std::move(config)) {}

App::~App() {
  stop();
}

Result<void> App::openRegistry() {
  if (config_.keepPlaces) config_.registry.keptBucket = std::string(places::kBucket);
  registry::Options options = config_.registry;
  // A removed queue's pictures go with it.
  options.dropped = [pictures = &pictures_,
                     also = std::move(options.dropped)](const std::string& id) {
    pictures->dropQueue(id);
    if (also) also(id);
  };
  auto reg = registry::Registry::open(config_.dbPath, io_.get_executor(), std::move(options));
  if (!reg) return reg.error();
  registry_ = std::move(reg).value();
  list_ = std::make_unique<ListCache>(*registry_);
  if (config_.keepPlaces) {
    auto keeper = places::Keeper::open(registry_, config_.keep, &restored_);
    if (!keeper) return keeper.error();
    keeper_ = std::move(keeper).value();
  }
  return {};
}

Result<void> App::listen() {
  createLimit_ = std::make_unique<CreateLimit>(config_.maxCreatesPerHour, config_.registry.clock);
  server_ = std::make_unique<http::Server>(
      io_,
      makeRouter(registry_.get(), config_.appUrl, {list_.get(), &pictures_}, createLimit_.get()),
      config_.http);
  return server_->listen(config_.listenHost, config_.port);
}

uint16_t App::port() const {
  return server_ ? server_->port() : 0;
}

void App::start() {
  if (keeper_) keeper_->start();
  server_->start();
  pool_ = std::make_unique<Pool>(
      io_, Pool::Options{.threads = config_.threads ? config_.threads : usableCores()});
  pool_->start();
}

void App::wait() {
  if (pool_) pool_->join();
}

App::RestartStop App::stopForRestart() {
  RestartStop r;
  if (server_) server_->stopAccepting();
  // Each hub says when its state is final; a loop that does not say so in time (a thread held
  // up) is written as it stands.
  struct Latch {
    std::mutex mu;
    std::condition_variable done;
    std::size_t left = 0;
  };
  auto latch = std::make_shared<Latch>();
  // Queues without a hub have no connections and nothing that could still change.
  const auto hubs = registry_->sealHubs();
  latch->left = hubs.size();
  for (const auto& hub : hubs) {
    r.connections += static_cast<std::size_t>(std::max(0, hub->connectionCount()));
    hub->closeForRestart([latch] {
      std::lock_guard lock(latch->mu);
      if (--latch->left == 0) latch->done.notify_all();
    });
  }
  {
    std::unique_lock lock(latch->mu);
    latch->done.wait_for(lock, std::chrono::seconds(2), [&] { return latch->left == 0; });
  }
  if (keeper_) {
    auto s = keeper_->stop();
    r.queuesWithPeople = s.queuesWithPeople;
    r.written = std::move(s.written);
  }
  return r;
}

void App::stop() {
  // The writer of kept places first: a round it is in takes its images through the threads.
  keeper_.reset();
  io_.stop();
  pool_.reset();
  server_.reset();
  createLimit_.reset();
  list_.reset();
  registry_.reset();
}

}  // namespace qs::app
