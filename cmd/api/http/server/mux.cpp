#include "cmd/api/http/server/mux.hpp"

#include <array>
#include <boost/beast/http/field.hpp>
#include <utility>

namespace api::http {

bool IsKnownMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 9> known = {
      "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};
  for (std::string_view m : known) {
    if (m == method) {
      return true;
    }
  }
  return false;
}

Mux::Mux() {
  wrapped = [this](ResponseWriter& w, Request& r) { return route(w, r); };
}

void Mux::Use(Middleware stage) {
  stages.push_back(std::move(stage));
  // Rebuilt from scratch, innermost first, so the first stage added ends up outermost and a stage
  // added after the routes still wraps them.
  Handler h = [this](ResponseWriter& w, Request& r) { return route(w, r); };
  for (auto it = stages.rbegin(); it != stages.rend(); ++it) {
    h = (*it)(std::move(h));
  }
  wrapped = std::move(h);
}

void Mux::Handle(std::string_view method, std::string pattern, Handler h, std::string label) {
  for (Route& existing : routes) {
    if (existing.Method == method && existing.Pattern == pattern) {
      existing.Answer = std::move(h);
      existing.Label = std::move(label);
      return;
    }
  }
  routes.push_back(Route{std::string(method), std::move(pattern), std::move(h), std::move(label)});
}

void Mux::Mount(std::string prefix, std::shared_ptr<Mux> sub, std::string label) {
  // "/data/" and "/data" mount the same group; "/" mounts at the root.
  while (!prefix.empty() && prefix.back() == '/') {
    prefix.pop_back();
  }
  mounts.push_back(MountPoint{std::move(prefix), std::move(sub), std::move(label)});
}

const Mux::MountPoint* Mux::mountOf(std::string_view path) const {
  for (const MountPoint& m : mounts) {
    const std::string& p = m.Prefix;
    if (path.size() < p.size() || path.compare(0, p.size(), p) != 0) {
      continue;
    }
    if (path.size() > p.size() && path[p.size()] != '/') {
      continue;  // "/database" is not inside "/data"
    }
    return &m;
  }
  return nullptr;
}

// Not a coroutine itself: the stages' awaitable is handed straight to the caller, which saves a
// coroutine frame per request and per router level.
Awaitable<void> Mux::Serve(ResponseWriter& w, Request& r) const {
  return wrapped(w, r);
}

Handler Mux::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { return Serve(w, r); };
}

// Not a coroutine either: it picks what serves the request and hands back that awaitable, so a
// request waiting deep in the data group keeps no frame per router level alive.
// NOLINTNEXTLINE(readability-identifier-naming): private; clang-tidy 14 takes it for public
Awaitable<void> Mux::route(ResponseWriter& w, Request& r) const {
  // The label goes by the path alone, so that a request the route turns away with 405 is
  // counted under the route it asked for.
  const MountPoint* mount = mountOf(r.Path);
  if (mount && !mount->Label.empty()) {
    r.Route = mount->Label;
  } else if (!mount) {
    for (const Route& candidate : routes) {
      if (candidate.Pattern == r.Path && !candidate.Label.empty()) {
        r.Route = candidate.Label;
        break;
      }
    }
  }

  // Checked inside the stages, so that the request log still records these requests.
  if (!IsKnownMethod(r.Method)) {
    MethodNotAllowed(w);
    return Answered();
  }

  if (mount) {
    // In place, so descending into a group does not allocate.
    r.Path.erase(0, mount->Prefix.size());
    if (r.Path.empty()) {
      r.Path.push_back('/');
    }
    return mount->Sub->Serve(w, r);
  }

  bool pathKnown = false;
  for (const Route& candidate : routes) {
    if (candidate.Pattern != r.Path) {
      continue;
    }
    pathKnown = true;
    if (candidate.Method == r.Method) {
      return candidate.Answer(w, r);
    }
  }
  if (pathKnown) {
    MethodNotAllowed(w);
  } else {
    NotFound(w);
  }
  return Answered();
}

Awaitable<void> Answered() { co_return; }

void NotFound(ResponseWriter& w) { WriteError(w, 404, "404 page not found"); }

void MethodNotAllowed(ResponseWriter& w) { w.WriteHeader(405); }

void WriteError(ResponseWriter& w, int statusCode, std::string_view message) {
  Fields& h = w.Header();
  h.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(statusCode);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  w.Write(body);
}

}  // namespace api::http
