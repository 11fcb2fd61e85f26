#pragma once

// The HTTP/1.1 server: the listener, one coroutine per connection, read and write deadlines, the
// request checks, graceful shutdown and the per-request failure barrier. Handlers see only
// handler.hpp.

#include "cmd/api/http/server/error.hpp"
#include "cmd/api/http/server/executor.hpp"
#include "cmd/api/http/server/handler.hpp"
#include "cmd/api/http/server/io_context_pool.hpp"
#include "cmd/api/http/server/listen_address.hpp"
#include "cmd/api/http/server/memory_budget.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace api::http {

class ServiceMetrics;

struct ServerSettings {
  ListenAddress Address;  // ":8080"
  std::chrono::steady_clock::duration ReadTimeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration WriteTimeout = std::chrono::seconds(30);
  std::size_t MaxBodyBytes = 1 << 20;
  std::size_t MaxHeaderBytes = 1 << 20;
  // What this listener's requests may hold together, read or parsed, until each is answered; a
  // request that would need more is refused with 503. Null: only the limits above.
  std::shared_ptr<MemoryBudget> Budget;
  // The most connections open at once; while there are that many, accepting pauses and new
  // connections wait in the listen queue. 0: no cap but the descriptor limit.
  std::size_t MaxConnections = 0;
  // Connections that have not delivered a first request count as busy this long at shutdown.
  std::chrono::steady_clock::duration NewConnectionGrace = std::chrono::seconds(5);
  std::chrono::steady_clock::duration ShutdownPollInterval = std::chrono::milliseconds(500);
  // GET /data sleeps a whole number of milliseconds below this; the fuzzer shortens it.
  std::chrono::milliseconds MaxDataDelay{500};
  // One request-log line per routed request on standard output (--request-log).
  bool RequestLog = true;
};

// What a server counts into the metrics it is given: everything (the service's port), or only
// its accept errors (the operator listener, whose requests are not the service's).
enum class MetricsScope { all, acceptErrors };

class HttpServer {
 public:
  // metrics, when given, counts this server's connections, refusals, accept errors and handler
  // failures, or only the accept errors; it must outlive the server.
  HttpServer(IoContextPool& pool, Handler handler, ServerSettings settings = {},
             ServiceMetrics* metrics = nullptr, MetricsScope scope = MetricsScope::all);
  ~HttpServer();

  // Binds the address and serves until Shutdown; returns the bind error ("listen tcp :8080:
  // bind: address already in use"), serverClosed after Shutdown, or whatever else ended serving.
  // onListening runs once the port is bound, with the bound port.
  Awaitable<Error> ListenAndServe(std::function<void(unsigned short)> onListening = {});

  // Serves a connection that is already open, as if it had been accepted: its socket may be any
  // stream socket (the fuzzer hands in one end of a socket pair). Runs on the socket's executor.
  void ServeConnection(Socket socket);

  // Closes the listener and idle connections, then waits until no connection is busy or the
  // deadline passes (deadlineExceeded). Busy connections are never cut.
  Awaitable<boost::system::error_code> Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> state;
};

// Formats a peer address as the request log writes it: "127.0.0.1:53412", "[::1]:53412".
std::string FormatPeer(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace api::http
