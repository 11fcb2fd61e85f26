// The service: GET /data behind a concurrency limiter, on port 8080, stopped by SIGINT or SIGTERM;
// SIGHUP ends it as it would any process, once the request log's pending lines are out. Options
// add another address and an operator listener; without them nothing differs.

#include "cmd/api/http/http.hpp"
#include "cmd/api/http/operator/command_line.hpp"
#include "cmd/api/http/operator/descriptor_plan.hpp"
#include "cmd/api/http/operator/operator_listener.hpp"
#include "cmd/api/http/random.hpp"
#include "cmd/api/http/server/cpu_quota.hpp"
#include "cmd/api/http/server/log.hpp"
#include "cmd/api/http/server/spawn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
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

namespace {

// How long SIGHUP waits for standard output to take the request log's pending lines; what it has
// not taken by then is counted dropped (and said on standard error) before the process ends.
constexpr auto hangupLogWait = std::chrono::seconds(1);

// Whether SIGHUP ends the process: not where the parent left it ignored (nohup), which the
// handler below must not undo.
bool hangupEndsProcess() {
  struct sigaction current {};
  return ::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler != SIG_IGN;
}

// Ends the process by SIGHUP's own default action, so that a parent sees the status it always
// saw (killed by signal 1), not an exit code of ours.
[[noreturn]] void endByHangup() {
  std::signal(SIGHUP, SIG_DFL);
  std::raise(SIGHUP);
  std::_Exit(128 + SIGHUP);  // only if the signal was blocked on this thread
}

api::http::Awaitable<int> serve(api::http::Server& s,
                                api::http::OperatorListener* operatorListener) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the server task's completion handler, which may run after this coroutine ended.
  auto serverErrors = std::make_shared<api::http::ErrorChannel>(ex, 1);
  // While this set exists, SIGINT and SIGTERM no longer end the process by themselves; signals
  // after the first are caught and left unread.
  asio::signal_set osSignals(ex, SIGINT, SIGTERM);
  // The request log's lines go out a few milliseconds after their requests: SIGHUP's default
  // action would lose the last of them. Serving goes on while they are written.
  std::optional<asio::signal_set> hangup;
  if (hangupEndsProcess()) {
    hangup.emplace(ex, SIGHUP);
    hangup->async_wait([&s](const boost::system::error_code& ec, int) {
      if (ec) return;
      s.StopRequestLog(std::chrono::steady_clock::now() + hangupLogWait);
      endByHangup();
    });
  }

  if (operatorListener) {
    if (auto err = co_await operatorListener->Start()) {
      LogError("error starting server: " + err.Message);
      co_return 1;
    }
  }

  api::http::SpawnReporting(ex, s.Run(), serverErrors, "server task failed");

  auto [order, recvEc, serverError, sigEc, signo] =
      co_await asio::experimental::make_parallel_group(serverErrors->async_receive(asio::deferred),
                                                       osSignals.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);

  if (order[0] == 0) {
    LogError("error starting server: " + serverError.Message);
    // Serving may have ended after requests were answered: their lines still go out.
    s.FlushRequestLog();
    co_return 1;
  }
  LogError("starting server shutdown...");
  auto err = co_await s.Shutdown(std::chrono::steady_clock::now() + api::http::shutdownDeadline);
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

  // Before any thread starts: the table then grows without waiting for other threads.
  api::http::ReserveDescriptorTable(api::http::DescriptorSoftLimit());
  // A log reader that goes away (`api | head`, a log shipper restarting) must not end the
  // service: a write to its pipe then fails with EPIPE, and that line is dropped.
  std::signal(SIGPIPE, SIG_IGN);
  // Nor a log file that reaches the file size limit (ulimit -f): the write then fails with EFBIG
  // and its lines are dropped and counted, as on a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  if (commandLine.RandomSeed) api::http::random::Seed(*commandLine.RandomSeed);
  // The entry point's task runs here, and so does a limiter's manager loop once it has a backlog:
  // the loop runs on the thread that sends it an item and continues here only after a bounded
  // number of items. Requests run on the pool.
  asio::io_context mainContext(1);
  auto rl = api::http::NewMaxConcurrencyRateLimiter(mainContext.get_executor(), commandLine.Limit);
  if (!rl) {
    LogError(rl.error().message());
    return 1;
  }
  api::http::IoContextPool pool(commandLine.WorkerThreads > 0
                                    ? static_cast<std::size_t>(commandLine.WorkerThreads)
                                    : api::http::DefaultWorkerThreads());
  // Counted once the worker threads hold their descriptors.
  auto descriptors =
      api::http::PlanDescriptors(api::http::DescriptorSoftLimit(), api::http::OpenDescriptors(),
                                 commandLine.MetricsAddr.has_value());
  api::http::ServiceSettings settings;
  settings.Http.Address = commandLine.Addr;
  settings.Http.Budget = std::make_shared<api::http::MemoryBudget>(
      static_cast<std::size_t>(commandLine.MemoryBudgetBytes));
  settings.Http.MaxConnections = descriptors.ServiceConnections;
  settings.RequestLog = commandLine.RequestLog;
  api::http::Server s(*rl, pool, mainContext.get_executor(), settings);
  std::optional<api::http::OperatorListener> operatorListener;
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
  // Limiter loops and any requests still in flight are left to the end of the process. The
  // request log was written out (or its lines counted dropped) by Shutdown; a request that ends
  // after it writes its own line at once, and every other line is written whole as it happens.
  std::_Exit(status);
}
