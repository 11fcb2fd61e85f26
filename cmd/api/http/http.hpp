#pragma once

// The service record, Server: the current limiter, the route table, and the HTTP server it runs.

#include "cmd/api/http/server/executor.hpp"
#include "cmd/api/http/limiter.hpp"
#include "cmd/api/http/server/serve.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace api::http {

class LineWriter;
class Mux;
class ServiceMetrics;
struct LimiterReading;

// What the service is given: its HTTP server's settings, and its own.
struct ServiceSettings {
  ServerSettings Http;
  // GET /data sleeps a whole number of milliseconds below this; the fuzzer shortens it.
  std::chrono::milliseconds MaxDataDelay{500};
  // One request-log line per routed request on standard output (--request-log).
  bool RequestLog = true;
};

// How long a stop (SIGINT, SIGTERM) waits for the requests in progress before it gives up on them.
inline constexpr std::chrono::seconds shutdownDeadline{5};

// Inside Server, RateLimiter names the field below rather than the limiter type.
using RateLimiterRef = std::shared_ptr<RateLimiter>;
using RateLimiterWeakRef = std::weak_ptr<RateLimiter>;

// The service record: the current limiter, and the HTTP server once Run has made it.
class Server {
 public:
  Server(RateLimiterRef rl, IoContextPool& pool,
         boost::asio::any_io_executor limiterExecutor, ServiceSettings settings = {});
  ~Server();

  // The current limiter; read by the data group each time it uses it, replaced by POST /limit.
  std::atomic<RateLimiterRef> RateLimiter;

  std::shared_ptr<Mux> BuildRoutes();
  // Serves until serving ends and returns the error that ended it. onListening runs once the
  // port is bound.
  Awaitable<Error> Run(std::function<void(unsigned short)> onListening = {});
  // Stops serving, then writes out the request log: its lines are written a few milliseconds
  // after their requests, so they would be lost at the process's exit otherwise. A standard
  // output that takes no lines gets a second past deadline; what it has not taken by then is
  // counted dropped. A request that ends later still writes its line, at once. The error is the
  // HTTP server's: the log does not fail a stop.
  Awaitable<boost::system::error_code> Shutdown(std::chrono::steady_clock::time_point deadline);
  // Writes out the request log by deadline, as Shutdown does, while serving goes on: for a
  // signal that ends the process without a shutdown (SIGHUP).
  void StopRequestLog(std::chrono::steady_clock::time_point deadline);
  // Returns once every request-log line handed over so far has been written (tests read standard
  // output after it).
  void FlushRequestLog();

  // What the operator listener shows: the service's counters, whether it takes new work (its
  // port is bound and shutdown has not begun), and the current limiter's state.
  ServiceMetrics& Metrics() { return *metrics; }
  bool Ready() const { return listening.load() && !stopRequested.load(); }
  // Whether the requests being served leave the memory budget room for a small request, once
  // every request still being read is shed; while they do not, every request is refused.
  bool BudgetHasRoom() const {
    return !settings.Http.Budget || settings.Http.Budget->CanServeSmall();
  }
  LimiterReading ReadLimiter() const;

 private:
  // Stages of the data group (middleware.cpp), used by the route table only.
  Handler rateLimiter(Handler next);
  Handler faulty(Handler next);
  // Handlers (handlers.cpp).
  Awaitable<void> getData(ResponseWriter& w, Request& r);
  Awaitable<void> setLimit(ResponseWriter& w, Request& r);
  void respondError(ResponseWriter& w, int statusCode, std::string_view message);

  // Makes rl the current limiter; the one it replaces is kept in sight while it drains.
  void replaceLimiter(RateLimiterRef rl);

  std::atomic<std::shared_ptr<HttpServer>> server;
  // The limiters that POST /limit replaced, for as long as a request keeps one alive.
  mutable std::mutex replacedMutex;
  mutable std::vector<RateLimiterWeakRef> replaced;  // under replacedMutex
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> listening{false};
  std::unique_ptr<ServiceMetrics> metrics;
  std::shared_ptr<LineWriter> requestLog;  // on standard output; none with the request log off
  IoContextPool& pool;
  boost::asio::any_io_executor limiterExecutor;  // where new limiters run their manager loop
  ServiceSettings settings;
  std::shared_ptr<Mux> routes;
};

}  // namespace api::http
