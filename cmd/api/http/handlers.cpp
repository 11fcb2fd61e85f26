#include "cmd/api/http/handlers.hpp"

#include "cmd/api/http/http.hpp"
#include "cmd/api/http/middleware.hpp"
#include "cmd/api/http/mux.hpp"
#include "cmd/api/http/random.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>

namespace api::http {

namespace asio = boost::asio;

namespace {

// The simulated work of one request lasts a whole number of milliseconds below this.
constexpr std::int64_t maxDelayMs = 500;

}  // namespace

const std::string& DataDocument() {
  static const std::string document = [] {
    boost::json::array items;
    items.push_back(
        boost::json::object{{"Item1", "books"}, {"Item2", "hotdogs"}, {"Item3", "trinkets"}});
    return boost::json::serialize(items);
  }();
  return document;
}

void Server::respondError(ResponseWriter& w, int statusCode, std::string_view message) {
  WriteError(w, statusCode, message);
}

asio::awaitable<void> Server::getData(ResponseWriter& w, Request& r) {
  const std::string& document = DataDocument();
  asio::steady_timer delay(co_await asio::this_coro::executor);
  delay.expires_after(std::chrono::milliseconds(random::IntN(maxDelayMs)));
  co_await delay.async_wait(asio::as_tuple(asio::use_awaitable));
  w.Write(document);

  const std::any* held = r.Ctx.Value(rateLimitTokenKey);
  auto* const* lease = held ? std::any_cast<TokenLease*>(held) : nullptr;
  if (!lease) RaiseFailure("no token in the request context");
  (*lease)->Release();
}

}  // namespace api::http
