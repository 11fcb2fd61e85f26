#pragma once

// The HTTP/1.1 layer: listener, one coroutine per connection, request and response objects with
// per-request context values, read and write deadlines, graceful shutdown, and the per-request
// failure barrier.

#include "cmd/api/http/executor.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/stacktrace/stacktrace.hpp>
#include <boost/system/error_code.hpp>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace api::http {

using Fields = boost::beast::http::fields;

// Per-request values, as an immutable chain: WithValue returns a new context that holds one more
// value beside everything this one holds.
class Context {
 public:
  Context WithValue(std::string key, std::any value) const;
  // The nearest value stored under key, or nullptr.
  const std::any* Value(std::string_view key) const;

 private:
  struct Node {
    std::string key;
    std::any value;
    std::shared_ptr<const Node> parent;
  };
  std::shared_ptr<const Node> node;
};

struct Request {
  std::string_view Method;      // as received, case-sensitive
  std::string_view Target;      // the request target as received (path and query)
  std::string Path;             // the path being routed; relative to the group inside a group
  std::string_view Host;        // the Host header
  unsigned Version = 11;        // 10 or 11
  std::string_view RemoteAddr;  // the peer as host:port, "[v6]:port" for IPv6
  std::string_view Body;
  const Fields* Header = nullptr;
  Context Ctx;
};

// What a handler answers through. Nothing is sent before the handler returns.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The answer's header fields; changes after the status is set have no effect.
  virtual Fields& Header() = 0;
  // Sets the status code; only the first call counts.
  virtual void WriteHeader(int statusCode) = 0;
  // Appends to the body; sets status 200 first if no status was set.
  virtual void Write(std::string_view data) = 0;
};

using Handler = std::function<Awaitable<void>(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler next)>;

// A failure raised by a stage or a handler: the request gets no answer, the barrier logs it with
// the stack where it was raised, and the connection is closed.
class HandlerFailure : public std::runtime_error {
 public:
  explicit HandlerFailure(const std::string& message);
  const boost::stacktrace::stacktrace& Trace() const { return trace; }

 private:
  boost::stacktrace::stacktrace trace;
};
[[noreturn]] void RaiseFailure(const boost::system::error_code& ec);
[[noreturn]] void RaiseFailure(const std::string& message);

enum class ServeErrc {
  serverClosed = 1,  // "http: Server closed"
  deadlineExceeded,  // "context deadline exceeded"
};
const boost::system::error_category& ServeCategory();
boost::system::error_code make_error_code(ServeErrc e);

// The CPUs this process may run on (its affinity mask, which a cpuset or taskset narrows), at
// least 1: a pool thread per CPU it cannot use would only add thread switches.
std::size_t UsableCpuCount();

// Worker threads, each running an io_context of its own; connections are spread over them.
class IoContextPool {
 public:
  explicit IoContextPool(std::size_t threads);
  ~IoContextPool();
  Executor Next();
  boost::asio::io_context& At(std::size_t i) { return *contexts[i]; }
  std::size_t Size() const { return contexts.size(); }
  void Stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next{0};
};

struct ServerSettings {
  unsigned short Port = 8080;
  std::chrono::steady_clock::duration ReadTimeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration WriteTimeout = std::chrono::seconds(30);
  std::size_t MaxBodyBytes = 1 << 20;
  std::size_t MaxHeaderBytes = 1 << 20;
  // Connections that have not delivered a first request count as busy this long at shutdown.
  std::chrono::steady_clock::duration NewConnectionGrace = std::chrono::seconds(5);
  std::chrono::steady_clock::duration ShutdownPollInterval = std::chrono::milliseconds(500);
  bool LoopbackOnly = false;  // tests bind 127.0.0.1 only
  // GET /data sleeps a whole number of milliseconds below this; the fuzzer shortens it.
  std::chrono::milliseconds MaxDataDelay{500};
};

// An error value: the code to test against and the message to show.
struct Error {
  boost::system::error_code Code;
  std::string Message;
  explicit operator bool() const { return static_cast<bool>(Code); }
};
// The code's own message, lower-case as this system writes error messages.
Error ErrorFrom(const boost::system::error_code& ec, std::string_view context = {});

class HttpServer {
 public:
  HttpServer(IoContextPool& pool, Handler handler, ServerSettings settings = {});
  ~HttpServer();

  // Binds the port and serves until Shutdown; returns the bind error ("listen tcp :8080: bind:
  // address already in use"), serverClosed after Shutdown, or whatever else ended serving.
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

namespace boost::system {
template <>
struct is_error_code_enum<api::http::ServeErrc> : std::true_type {};
}  // namespace boost::system
