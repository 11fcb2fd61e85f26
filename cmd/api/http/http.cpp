#include "cmd/api/http/http.hpp"

#include "cmd/api/http/server/log.hpp"
#include "cmd/api/http/metrics/metrics.hpp"
#include "cmd/api/http/server/mux.hpp"

namespace api::http {

namespace asio = boost::asio;

Server::Server(RateLimiterRef rl, IoContextPool& pool,
               asio::any_io_executor limiterExecutor, ServiceSettings settings)
    : RateLimiter(std::move(rl)),
      metrics(std::make_unique<ServiceMetrics>()),
      pool(pool),
      limiterExecutor(std::move(limiterExecutor)),
      settings(std::move(settings)) {}

Server::~Server() = default;

Awaitable<Error> Server::Run(std::function<void(unsigned short)> onListening) {
  routes = BuildRoutes();
  auto srv = std::make_shared<HttpServer>(pool, routes->AsHandler(), settings.Http, *metrics);
  server.store(srv);
  // The banner comes before the bind, and so before a bind error; for port 0 it waits for the
  // port the system chose.
  if (settings.Http.Address.Port != 0) {
    PrintLine("server listening on " + settings.Http.Address.Text());
  }
  if (stopRequested) co_return ErrorFrom(ServeErrc::serverClosed);
  co_return co_await srv->ListenAndServe(
      [this, onListening = std::move(onListening)](unsigned short port) {
        if (settings.Http.Address.Port == 0) {
          ListenAddress bound = settings.Http.Address;
          bound.Port = port;
          PrintLine("server listening on " + bound.Text());
        }
        listening = true;
        if (onListening) onListening(port);
      });
}

LimiterReading Server::ReadLimiter() const {
  LimiterReading reading;
  RateLimiterRef rl = RateLimiter.load();
  if (rl) {
    reading.Limit = rl->Limit();
    reading.Active = static_cast<std::int64_t>(rl->ActiveCount());
    reading.Waiting = rl->NeedToken();
  }
  return reading;
}

Awaitable<boost::system::error_code> Server::Shutdown(
    std::chrono::steady_clock::time_point deadline) {
  // A stop that comes before Run has made the HTTP server keeps Run from serving at all.
  stopRequested = true;
  auto srv = server.load();
  if (!srv) co_return boost::system::error_code{};
  co_return co_await srv->Shutdown(deadline);
}

}  // namespace api::http
