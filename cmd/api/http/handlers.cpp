#include "cmd/api/http/handlers.hpp"

#include "cmd/api/http/http.hpp"
#include "cmd/api/http/limit_body.hpp"
#include "cmd/api/http/server/log.hpp"
#include "cmd/api/http/metrics/metrics.hpp"
#include "cmd/api/http/middleware.hpp"
#include "cmd/api/http/server/mux.hpp"
#include "cmd/api/http/random.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>

namespace api::http {

namespace asio = boost::asio;

const std::string& DataDocument() {
  static const std::string document = [] {
    boost::json::array items;
    items.push_back(
        boost::json::object{{"Item1", "books"}, {"Item2", "hotdogs"}, {"Item3", "trinkets"}});
    return boost::json::serialize(items);
  }();
  return document;
}

std::chrono::milliseconds DrawDataDelay(std::chrono::milliseconds below) {
  return std::chrono::milliseconds(random::IntN(below.count()));
}

void Server::respondError(ResponseWriter& w, int statusCode, std::string_view message) {
  WriteError(w, statusCode, message);
}

namespace {

// Where in each millisecond the delays of the thread running ctx end: a fixed point of its own,
// drawn from the context's address, so that the threads' wake-ups, and the answers each then
// sends, do not all fall in the same instant.
std::chrono::nanoseconds millisecondPhase(const void* ctx) {
  auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(ctx));
  bits *= 0x9E3779B97F4A7C15ull;  // Fibonacci hashing spreads addresses a page apart
  return std::chrono::nanoseconds((bits >> 32) % 1'000'000);
}

}  // namespace

Awaitable<void> Server::getData(ResponseWriter& w, Request& r) {
  const std::string& document = DataDocument();
  auto ex = co_await asio::this_coro::executor;
  Timer delay(ex);
  // Drawn and counted from here, once the request holds its token: its wait in line is no part
  // of its delay.
  const std::chrono::milliseconds work = DrawDataDelay(settings.MaxDataDelay);
  // The end of the delay is rounded up to a whole millisecond of this thread's own grid, so
  // requests that end in the same millisecond wake their thread once, not once each. A delay of
  // 0 is due at once: rounded up, it would wait for the next millisecond.
  std::chrono::steady_clock::time_point due = std::chrono::steady_clock::now();
  if (work.count() > 0) {
    auto phase = millisecondPhase(&ex.context());
    due = std::chrono::ceil<std::chrono::milliseconds>(due + work - phase) + phase;
  }
  delay.expires_at(due);
  co_await delay.async_wait(asio::as_tuple(asio::deferred));
  w.Write(document);
  ReleaseRequestToken(r);
}

Awaitable<void> Server::setLimit(ResponseWriter& w, Request& r) {
  LimitBody input = DecodeLimitBody(r.Body);
  if (!input.Error.empty()) {
    respondError(w, 400, input.Error);
    co_return;
  }
  auto rl = NewMaxConcurrencyRateLimiter(limiterExecutor, input.Limit);
  if (!rl) RaiseFailure(rl.error());
  PrintLine("setting new rate limiter: " + (*rl)->Describe());
  replaceLimiter(std::move(*rl));
  metrics->Count(Event::limiterReplaced);
}

}  // namespace api::http
