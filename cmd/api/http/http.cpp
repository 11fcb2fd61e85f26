#include "cmd/api/http/http.hpp"

#include "cmd/api/http/log.hpp"
#include "cmd/api/http/mux.hpp"

namespace api::http {

namespace asio = boost::asio;

Server::Server(RateLimiterRef rl, IoContextPool& pool,
               asio::any_io_executor limiterExecutor, ServerSettings settings)
    : RateLimiter(std::move(rl)),
      pool(pool),
      limiterExecutor(std::move(limiterExecutor)),
      settings(settings) {}

Server::~Server() = default;

Awaitable<Error> Server::Run(std::function<void(unsigned short)> onListening) {
  routes = BuildRoutes();
  auto srv = std::make_shared<HttpServer>(pool, routes->AsHandler(), settings);
  server.store(srv);
  PrintLine("server listening on :" + std::to_string(settings.Port));
  if (stopRequested) co_return ErrorFrom(ServeErrc::serverClosed);
  co_return co_await srv->ListenAndServe(std::move(onListening));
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
