#pragma once

// What a server tells whoever counts its work: connections, refusals, accept errors, handler
// failures and every routed request. The server knows nothing of what is done with them.

#include <chrono>
#include <string_view>

namespace api::http {

class ServerEvents {
 public:
  virtual ~ServerEvents() = default;

  virtual void ConnectionOpened() {}
  virtual void ConnectionClosed() {}
  // A request refused before routing (400, 413, 431, 501, 503, 505).
  virtual void Refused(int /*status*/) {}
  virtual void AcceptFailed() {}
  // A handler raised a failure; its request is also reported as served with status 0.
  virtual void HandlerFailed() {}
  // A routed request whose answer was written or lost: route is the label the route table gave
  // it (Request::Route, empty when no route took it), status what the client got, 0 when nothing
  // reached it; elapsed runs from routing to the handler's end.
  virtual void RequestServed(std::string_view /*route*/, int /*status*/,
                             std::chrono::nanoseconds /*elapsed*/) {}
};

// Reports nothing: the default of a server that nobody counts.
ServerEvents& NoServerEvents();

}  // namespace api::http
