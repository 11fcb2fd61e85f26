#include "cmd/api/http/router.hpp"

#include "cmd/api/http/metrics/metrics.hpp"
#include "cmd/api/http/server/mux.hpp"
#include "cmd/api/http/request_log.hpp"

#include <memory>
#include <utility>

namespace api::http {

// The route table: every routed request is logged, unless the log is off; POST /limit; and the data group, whose
// stages run for everything at and below /data before the group routes it.
std::shared_ptr<Mux> Server::BuildRoutes() {
  auto root = std::make_shared<Mux>();
  if (settings.RequestLog) root->Use(RequestLogger(metrics.get()));
  root->Handle(
      "POST", "/limit", [this](ResponseWriter& w, Request& r) { return setLimit(w, r); }, "limit");

  auto data = std::make_shared<Mux>();
  data->Use([this](Handler next) { return rateLimiter(std::move(next)); });
  data->Use([this](Handler next) { return faulty(std::move(next)); });
  data->Handle("GET", "/", [this](ResponseWriter& w, Request& r) { return getData(w, r); });
  root->Mount("/data", data, "data");
  return root;
}

}  // namespace api::http
