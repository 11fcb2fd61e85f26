#include "cmd/api/http/http.hpp"

#include "cmd/api/http/server/line_writer.hpp"
#include "cmd/api/http/server/log.hpp"
#include "cmd/api/http/metrics/metrics.hpp"
#include "cmd/api/http/server/mux.hpp"

#include <unistd.h>

namespace api::http {

namespace asio = boost::asio;

namespace {

// How long past the shutdown's deadline the request log may take to write its last lines: only a
// standard output that is slow to take them needs more than milliseconds, and the process must
// end all the same; what is left then is counted dropped.
constexpr auto requestLogGrace = std::chrono::seconds(1);

}  // namespace

Server::Server(RateLimiterRef rl, IoContextPool& pool,
               asio::any_io_executor limiterExecutor, ServiceSettings settings)
    : RateLimiter(std::move(rl)),
      metrics(std::make_unique<ServiceMetrics>()),
      pool(pool),
      limiterExecutor(std::move(limiterExecutor)),
      settings(std::move(settings)) {
  if (this->settings.RequestLog) {
    // The metrics are the record's own and outlive the writer's thread, which Stop ends.
    requestLog = std::make_shared<LineWriter>(
        STDOUT_FILENO, [&m = *metrics] { m.Count(Event::logLineDropped); });
  }
}

// The stage's closure may keep the writer past the record, but not its thread, whose dropped
// callback counts in the record's metrics.
Server::~Server() {
  if (requestLog) requestLog->Stop();
}

Awaitable<Error> Server::Run(std::function<void(unsigned short)> onListening) {
  routes = BuildRoutes();
  auto srv = std::make_shared<HttpServer>(pool, routes->AsHandler(), settings.Http, *metrics);
  server.store(srv);
  if (stopRequested) co_return ErrorFrom(ServeErrc::serverClosed);
  co_return co_await srv->ListenAndServe(
      [this, onListening = std::move(onListening)](unsigned short port) {
        // Only once the port is bound, so that the banner never announces a listener that a
        // bind or look-up error then ends; it names the port the system chose for port 0.
        ListenAddress bound = settings.Http.Address;
        bound.Port = port;
        PrintLine("server listening on " + bound.Text());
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
  std::lock_guard lock(replacedMutex);
  std::erase_if(replaced, [&](const RateLimiterWeakRef& weak) {
    RateLimiterRef old = weak.lock();
    if (!old) return true;
    auto active = static_cast<std::int64_t>(old->ActiveCount());
    auto waiting = old->NeedToken();
    if (active == 0 && waiting == 0) return false;
    ++reading.ReplacedDraining;
    reading.ReplacedActive += active;
    reading.ReplacedWaiting += waiting;
    return false;
  });
  return reading;
}

void Server::replaceLimiter(RateLimiterRef rl) {
  RateLimiterRef old = RateLimiter.exchange(std::move(rl));
  if (!old) return;
  std::lock_guard lock(replacedMutex);
  std::erase_if(replaced, [](const RateLimiterWeakRef& weak) { return weak.expired(); });
  replaced.push_back(old);
}

Awaitable<boost::system::error_code> Server::Shutdown(
    std::chrono::steady_clock::time_point deadline) {
  // A stop that comes before Run has made the HTTP server keeps Run from serving at all.
  stopRequested = true;
  boost::system::error_code ec;
  if (auto srv = server.load()) ec = co_await srv->Shutdown(deadline);
  if (requestLog) requestLog->Stop(deadline + requestLogGrace);
  co_return ec;
}

void Server::StopRequestLog(std::chrono::steady_clock::time_point deadline) {
  if (requestLog) requestLog->Stop(deadline);
}

void Server::FlushRequestLog() {
  if (requestLog) requestLog->Flush();
}

}  // namespace api::http
