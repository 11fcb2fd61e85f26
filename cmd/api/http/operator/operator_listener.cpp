#include "cmd/api/http/operator/operator_listener.hpp"

#include "cmd/api/http/metrics/metrics.hpp"
#include "cmd/api/http/operator/operator_routes.hpp"
#include "cmd/api/http/server/log.hpp"
#include "cmd/api/http/server/mux.hpp"
#include "cmd/api/http/server/spawn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>

namespace api::http {

namespace asio = boost::asio;

namespace {

ServerSettings settingsFor(const ListenAddress& address, std::size_t maxConnections) {
  ServerSettings settings;
  settings.Address = address;
  settings.MaxHeaderBytes = 16 << 10;
  settings.MaxBodyBytes = 0;
  settings.MaxConnections = maxConnections;
  // Probes must be answered within their time-out whatever holds the other connections.
  settings.EvictAtCap = true;
  return settings;
}

}  // namespace

OperatorListener::OperatorListener(Server& s, ListenAddress address, std::size_t maxConnections)
    : events(s.Metrics()),
      routes(BuildOperatorRoutes(s)),
      server(std::make_shared<HttpServer>(thread, routes->AsHandler(),
                                          settingsFor(address, maxConnections), events)),
      address(std::move(address)) {}

OperatorListener::~OperatorListener() = default;

Awaitable<Error> OperatorListener::Start() {
  auto ex = co_await asio::this_coro::executor;
  // Room for both: the bind, and later how serving ended.
  auto outcome = std::make_shared<ErrorChannel>(ex, 2);
  // The banner once the port is bound, naming the port the system chose for port 0.
  auto bound = [outcome, address = address](unsigned short port) {
    ListenAddress chosen = address;
    chosen.Port = port;
    PrintLine("metrics listening on " + chosen.Text());
    outcome->try_send(boost::system::error_code{}, Error{});
  };
  // Once bound, the listener only ends with the process; anything else is worth a line.
  SpawnReporting(ex, server->ListenAndServe(std::move(bound)), outcome,
                 "operator listener failed", [text = address.Text()](const Error& err) {
                   if (err) LogError("operator listener on " + text + " stopped: " + err.Message);
                 });
  auto [ec, err] = co_await outcome->async_receive(asio::as_tuple(asio::deferred));
  co_return err;
}

}  // namespace api::http
