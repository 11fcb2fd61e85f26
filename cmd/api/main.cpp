// The service: GET /data behind a concurrency limiter, on port 8080, stopped by SIGINT or SIGTERM.

#include "cmd/api/http/http.hpp"
#include "cmd/api/http/log.hpp"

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

namespace asio = boost::asio;
using api::http::Error;
using api::http::LogError;
using boost::system::error_code;

namespace {

constexpr std::int64_t initialLimit = 10;
constexpr auto shutdownDeadline = std::chrono::seconds(5);

api::http::Awaitable<int> serve(api::http::Server& s) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the server task's completion handler, which may run after this coroutine ended.
  auto serverErrors = std::make_shared<asio::experimental::channel<void(error_code, Error)>>(ex, 1);
  // While this set exists, SIGINT and SIGTERM no longer end the process by themselves; signals
  // after the first are caught and left unread.
  asio::signal_set osSignals(ex, SIGINT, SIGTERM);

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

int main() {
  // A log reader that goes away (`api | head`, a log shipper restarting) must not end the
  // service: a write to its pipe then fails with EPIPE, and that line is dropped.
  std::signal(SIGPIPE, SIG_IGN);
  // The entry point's task runs here, and so does a limiter's manager loop once it has a backlog:
  // the loop runs on the thread that sends it an item and continues here only after a bounded
  // number of items. Requests run on the pool.
  asio::io_context mainContext(1);
  auto rl = api::http::NewMaxConcurrencyRateLimiter(mainContext.get_executor(), initialLimit);
  if (!rl) {
    LogError(rl.error().message());
    return 1;
  }
  api::http::IoContextPool pool(api::http::UsableCpuCount());
  api::http::Server s(*rl, pool, mainContext.get_executor());

  int status = 1;
  asio::co_spawn(mainContext, serve(s), [&](std::exception_ptr e, int code) {
    status = e ? 1 : code;
    mainContext.stop();
  });
  mainContext.run();
  // Limiter loops and any requests still in flight are left to the end of the process; nothing
  // of theirs needs to be flushed (log lines are written whole as they happen).
  std::_Exit(status);
}
