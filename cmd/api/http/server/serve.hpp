#pragma once

// The HTTP/1.1 server: a listener and the sessions of its connections, with read and write
// deadlines, the request checks, graceful shutdown and the per-request failure barrier. Handlers
// see only handler.hpp; whoever counts the server's work sees server_events.hpp.

#include "cmd/api/http/server/error.hpp"
#include "cmd/api/http/server/executor.hpp"
#include "cmd/api/http/server/handler.hpp"
#include "cmd/api/http/server/io_context_pool.hpp"
#include "cmd/api/http/server/server_events.hpp"
#include "cmd/api/http/server/server_settings.hpp"

#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace api::http {

class Listener;
class Sessions;

class HttpServer {
 public:
  // events hears of this server's connections, refusals, accept errors, handler failures and
  // requests; it must outlive the server.
  HttpServer(IoContextPool& pool, Handler handler, ServerSettings settings = {},
             ServerEvents& events = NoServerEvents());
  ~HttpServer();

  // Binds the address and serves until Shutdown; returns the bind error ("listen tcp :8080:
  // bind: address already in use"), serverClosed after Shutdown, or whatever else ended serving.
  // onListening runs once the port is bound, with the bound port.
  Awaitable<Error> ListenAndServe(std::function<void(unsigned short)> onListening = {});

  // Serves a connection that is already open, as if it had been accepted: its socket may be any
  // stream socket (the fuzzer hands in one end of a socket pair). Runs on the socket's executor.
  void ServeConnection(Socket socket);

  // Closes the listener and idle connections, then waits until no connection is busy and every
  // one has gone, or the deadline passes (deadlineExceeded). Busy connections are never cut.
  Awaitable<boost::system::error_code> Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<Sessions> sessions;
  std::shared_ptr<Listener> listener;
};

}  // namespace api::http
