#include "cmd/api/http/http.hpp"
#include "cmd/api/http/router.hpp"

#include "cmd/api/http/metrics/metrics.hpp"
#include "cmd/api/http/request_log.hpp"
#include "cmd/api/http/server/mux.hpp"

#include <memory>
#include <string>
#include <utility>

namespace api::http {

// The route table: every routed request is logged, unless the log is off; POST /limit; and the
// data group, whose stages run for everything at and below /data before the group routes it.
// Each route is labelled with the name the metrics count it under, and what the stages count
// goes to the service's metrics: the data group's stages and the handlers count through Count
// and TokenGranted where the event happens, the request log through its writer's callback.
std::shared_ptr<Mux> Server::BuildRoutes() {
  auto root = std::make_shared<Mux>();
  if (requestLog) root->Use(RequestLogger(requestLog));
  root->Handle(
      "POST", "/limit", [this](ResponseWriter& w, Request& r) { return setLimit(w, r); },
      std::string(LabelOf(RouteLabel::limit)));

  auto data = std::make_shared<Mux>();
  data->Use([this](Handler next) { return rateLimiter(std::move(next)); });
  data->Use([this](Handler next) { return faulty(std::move(next)); });
  data->Handle("GET", "/", [this](ResponseWriter& w, Request& r) { return getData(w, r); });
  root->Mount("/data", data, std::string(LabelOf(RouteLabel::data)));
  return root;
}

}  // namespace api::http
