// The service: GET /data behind a concurrency limiter, on port 8080, stopped by SIGINT or SIGTERM.
// Options add another address and an operator listener; without them nothing differs.

#include "cmd/api/http/operator/command_line.hpp"
#include "cmd/api/http/operator/descriptor_plan.hpp"
#include "cmd/api/http/http.hpp"
#include "cmd/api/http/server/log.hpp"
#include "cmd/api/http/server/mux.hpp"
#include "cmd/api/http/operator/operator_routes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>

namespace asio = boost::asio;
using api::http::Error;
using api::http::LogError;
using boost::system::error_code;

namespace {

constexpr auto shutdownDeadline = std::chrono::seconds(5);

using ErrorChannel = asio::experimental::channel<void(error_code, Error)>;

// The operator listener: bound before the service's own port, so that an address it cannot take
// stops the start before the service takes any work. It serves until the process exits, so that
// /metrics and /readyz still answer while the service drains. Its connections run on a thread of
// their own: a scrape then neither waits behind the service's requests, however many there are,
// nor delays them.
//
// Its requests are small and bodiless, so its limits are small too: heads of 16 KiB, no body, and
// a cap on its connections that the service's port leaves descriptors for. It draws on no memory
// budget, so that a flood of the service's port cannot make it refuse a probe.
class OperatorListener {
 public:
  OperatorListener(api::http::Server& s, api::http::ListenAddress address,
                   std::size_t maxConnections)
      : routes(api::http::BuildOperatorRoutes(s)),
        server(std::make_shared<api::http::HttpServer>(
            thread, routes->AsHandler(), settingsFor(address, maxConnections), &s.Metrics(),
            api::http::MetricsScope::acceptErrors)),
        address(std::move(address)) {}

  // Returns once the address is bound, or with the error that kept it from being bound.
  api::http::Awaitable<Error> Start() {
    auto ex = co_await asio::this_coro::executor;
    // Room for both: the bind, and later how serving ended.
    auto outcome = std::make_shared<ErrorChannel>(ex, 2);
    // For port 0 the banner waits for the port the system chose.
    if (address.Port != 0) api::http::PrintLine("metrics listening on " + address.Text());
    auto bound = [outcome, address = address](unsigned short port) {
      if (address.Port == 0) {
        api::http::ListenAddress chosen = address;
        chosen.Port = port;
        api::http::PrintLine("metrics listening on " + chosen.Text());
      }
      outcome->try_send(error_code{}, Error{});
    };
    asio::co_spawn(
        ex, server->ListenAndServe(std::move(bound)),
        [outcome, text = address.Text()](std::exception_ptr e, Error err) {
          if (e) err = Error{make_error_code(std::errc::io_error), "operator listener failed"};
          // Once bound, the listener only ends with the process; anything else is worth a line.
          if (!outcome->try_send(error_code{}, err) && err) {
            LogError("operator listener on " + text + " stopped: " + err.Message);
          }
        });
    auto [ec, err] = co_await outcome->async_receive(asio::as_tuple(asio::deferred));
    co_return err;
  }

 private:
  static api::http::ServerSettings settingsFor(const api::http::ListenAddress& address,
                                               std::size_t maxConnections) {
    api::http::ServerSettings settings;
    settings.Address = address;
    settings.MaxHeaderBytes = 16 << 10;
    settings.MaxBodyBytes = 0;
    settings.MaxConnections = maxConnections;
    return settings;
  }

  api::http::IoContextPool thread{1};
  std::shared_ptr<api::http::Mux> routes;
  std::shared_ptr<api::http::HttpServer> server;
  api::http::ListenAddress address;
};

api::http::Awaitable<int> serve(api::http::Server& s, OperatorListener* operatorListener) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the server task's completion handler, which may run after this coroutine ended.
  auto serverErrors = std::make_shared<ErrorChannel>(ex, 1);
  // While this set exists, SIGINT and SIGTERM no longer end the process by themselves; signals
  // after the first are caught and left unread.
  asio::signal_set osSignals(ex, SIGINT, SIGTERM);

  if (operatorListener) {
    if (auto err = co_await operatorListener->Start()) {
      LogError("error starting server: " + err.Message);
      co_return 1;
    }
  }

  asio::co_spawn(ex, s.Run(), [serverErrors](std::exception_ptr e, Error err) {
    if (e) err = Error{make_error_code(std::errc::io_error), "server task failed"};
    serverErrors->try_send(error_code{}, std::move(err));
  });

  auto [order, recvEc, serverError, sigEc, signo] =
      co_await asio::experimental::make_parallel_group(
          serverErrors->async_receive(asio::deferred), osSignals.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);

  if (order[0] == 0) {
    LogError("error starting server: " + serverError.Message);
    co_return 1;
  }
  LogError("starting server shutdown...");
  auto err = co_await s.Shutdown(std::chrono::steady_clock::now() + shutdownDeadline);
  if (err) {
    LogError("error trying to shutdown http server: " + err.message());
    co_return 1;
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = api::http::ParseCommandLine(argc, argv);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const auto& commandLine = std::get<api::http::CommandLine>(parsed);

  // A log reader that goes away (`api | head`, a log shipper restarting) must not end the
  // service: a write to its pipe then fails with EPIPE, and that line is dropped.
  std::signal(SIGPIPE, SIG_IGN);
  // The entry point's task runs here, and so does a limiter's manager loop once it has a backlog:
  // the loop runs on the thread that sends it an item and continues here only after a bounded
  // number of items. Requests run on the pool.
  asio::io_context mainContext(1);
  auto rl = api::http::NewMaxConcurrencyRateLimiter(mainContext.get_executor(), commandLine.Limit);
  if (!rl) {
    LogError(rl.error().message());
    return 1;
  }
  api::http::IoContextPool pool(api::http::UsableCpuCount());
  // Counted once the worker threads hold their descriptors.
  auto descriptors = api::http::PlanDescriptors(api::http::DescriptorSoftLimit(),
                                                api::http::OpenDescriptors(),
                                                commandLine.MetricsAddr.has_value());
  api::http::ServerSettings settings;
  settings.Address = commandLine.Addr;
  settings.RequestLog = commandLine.RequestLog;
  settings.Budget = std::make_shared<api::http::MemoryBudget>(
      static_cast<std::size_t>(commandLine.MemoryBudgetBytes));
  settings.MaxConnections = descriptors.ServiceConnections;
  api::http::Server s(*rl, pool, mainContext.get_executor(), settings);
  std::optional<OperatorListener> operatorListener;
  if (commandLine.MetricsAddr) {
    operatorListener.emplace(s, *commandLine.MetricsAddr, descriptors.OperatorConnections);
  }

  int status = 1;
  asio::co_spawn(mainContext, serve(s, operatorListener ? &*operatorListener : nullptr),
                 [&](std::exception_ptr e, int code) {
                   status = e ? 1 : code;
                   mainContext.stop();
                 });
  mainContext.run();
  // Limiter loops and any requests still in flight are left to the end of the process; nothing
  // of theirs needs to be flushed (log lines are written whole as they happen).
  std::_Exit(status);
}
