#pragma once

// What a handler, a stage and a router see of a request: the request, the writer of its answer,
// per-request context values, and the failure that a handler raises.

#include "cmd/api/http/server/executor.hpp"

#include <boost/beast/http/fields.hpp>
#include <boost/stacktrace/stacktrace.hpp>
#include <boost/system/error_code.hpp>

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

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
    std::string Key;
    std::any Value;
    std::shared_ptr<const Node> Parent;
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
  // By when the whole head had arrived (the end of the read that brought its last bytes); max()
  // where that is not known. Whatever its client finished before sending it happened earlier.
  std::chrono::steady_clock::time_point ReceivedAt = std::chrono::steady_clock::time_point::max();
  // The metric label of the route that took the request, set by the router as it routes; empty
  // while no route has.
  std::string_view Route;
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

}  // namespace api::http
