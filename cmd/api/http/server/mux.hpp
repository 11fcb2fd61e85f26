#pragma once

// A small HTTP router: exact-path routes per method, sub-routers mounted at a prefix, per-router
// middleware stages, and the default 404 and 405 answers.

#include "cmd/api/http/server/handler.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace api::http {

// Whether method is one of CONNECT, DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT, TRACE.
bool IsKnownMethod(std::string_view method);

class Mux {
 public:
  Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Adds a stage that wraps everything this router does, routing and default answers included.
  // Stages run in the order they were added.
  void Use(Middleware stage);
  // Routes method and the exact path pattern to h. A label names the route in what is counted of
  // it: every request for the pattern, whatever its method, carries it in Request::Route.
  void Handle(std::string_view method, std::string pattern, Handler h, std::string label = {});
  // Mounts sub at prefix: it receives every request whose path is prefix, prefix + "/" or begins
  // with prefix + "/", with the path made relative to prefix ("/" for the first two). A label
  // names the group: every request for those paths carries it, unless a route inside has its own.
  void Mount(std::string prefix, std::shared_ptr<Mux> sub, std::string label = {});

  // Serves one request: this router's stages run around the routing, which answers unknown
  // methods with 405 before looking at the path.
  Awaitable<void> Serve(ResponseWriter& w, Request& r) const;
  // The router as a handler; the router must outlive it.
  Handler AsHandler() const;

 private:
  struct Route {
    std::string Method;
    std::string Pattern;
    Handler Answer;
    std::string Label;
  };
  struct MountPoint {
    std::string Prefix;
    std::shared_ptr<Mux> Sub;
    std::string Label;
  };

  Awaitable<void> route(ResponseWriter& w, Request& r) const;
  // The mount point whose group holds path, or null.
  const MountPoint* mountOf(std::string_view path) const;

  std::vector<Middleware> stages;
  std::vector<Route> routes;
  std::vector<MountPoint> mounts;
  Handler wrapped;  // the stages around route(), rebuilt by Use
};

// What a handler that answered at once returns: the awaitable of nothing left to do.
Awaitable<void> Answered();
// "404 page not found\n" with the error answer's headers.
void NotFound(ResponseWriter& w);
// 405 with an empty body and no Allow header.
void MethodNotAllowed(ResponseWriter& w);
// The error answer: text/plain, nosniff, the status, and the message with a newline.
void WriteError(ResponseWriter& w, int statusCode, std::string_view message);

}  // namespace api::http
