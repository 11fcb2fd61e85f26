#include "cmd/api/http/operator_routes.hpp"

#include "cmd/api/http/http.hpp"
#include "cmd/api/http/metrics.hpp"
#include "cmd/api/http/mux.hpp"
#include "cmd/api/http/process_metrics.hpp"

#include <prometheus/text_serializer.h>

#include <boost/beast/http/field.hpp>

namespace api::http {

namespace {

constexpr const char* textFormat = "text/plain; version=0.0.4; charset=utf-8";

void writeText(ResponseWriter& w, int status, std::string_view contentType,
               std::string_view body) {
  w.Header().set(boost::beast::http::field::content_type, contentType);
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace

std::shared_ptr<Mux> BuildOperatorRoutes(Server& s) {
  auto root = std::make_shared<Mux>();
  // Liveness: the process answers. Nothing here touches the limiter.
  root->Handle("GET", "/healthz", [](ResponseWriter& w, Request&) {
    WriteError(w, 200, "ok");
    return Answered();
  });
  // Readiness: new work is welcome from the moment the service's port is bound until shutdown
  // begins; a load balancer then stops sending it while the requests in flight finish.
  root->Handle("GET", "/readyz", [&s](ResponseWriter& w, Request&) {
    if (s.Ready()) {
      WriteError(w, 200, "ok");
    } else {
      WriteError(w, 503, "not ready");
    }
    return Answered();
  });
  root->Handle("GET", "/metrics", [&s](ResponseWriter& w, Request&) {
    auto families = s.Metrics().Collect(s.ReadLimiter());
    for (auto& f : CollectProcessMetrics()) families.push_back(std::move(f));
    writeText(w, 200, textFormat, prometheus::TextSerializer().Serialize(families));
    return Answered();
  });
  return root;
}

}  // namespace api::http
