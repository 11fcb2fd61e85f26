#include "cmd/api/http/operator_routes.hpp"

#include "cmd/api/http/http.hpp"
#include "cmd/api/http/metrics.hpp"
#include "cmd/api/http/mux.hpp"
#include "cmd/api/http/process_metrics.hpp"

#include <prometheus/text_serializer.h>

#include <boost/beast/http/field.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace api::http {

namespace {

constexpr const char* textFormat = "text/plain; version=0.0.4; charset=utf-8";

void writeText(ResponseWriter& w, int status, std::string_view contentType,
               std::string_view body) {
  w.Header().set(boost::beast::http::field::content_type, contentType);
  w.WriteHeader(status);
  w.Write(body);
}

// The last exposition built, shared by the scrapes that came before it was begun. A scrape reads
// the shards, the limiter and /proc and serialises the lot, some 100 us; the scrapes that a
// flood of pipelined requests has queued get the one body built after they all arrived, and
// probes on the same thread do not wait behind a build for each of them. Nothing a client had
// seen answered before it sent its scrape is missing from the body it gets.
class Scrape {
 public:
  std::shared_ptr<const std::string> For(Server& s, std::chrono::steady_clock::time_point sent) {
    {
      std::lock_guard lock(mutex);
      if (body && sent != std::chrono::steady_clock::time_point::max() && begunAt >= sent) {
        return body;
      }
    }
    auto begun = std::chrono::steady_clock::now();
    auto families = s.Metrics().Collect(s.ReadLimiter());
    for (auto& f : CollectProcessMetrics()) families.push_back(std::move(f));
    auto built =
        std::make_shared<const std::string>(prometheus::TextSerializer().Serialize(families));
    std::lock_guard lock(mutex);
    if (!body || begun > begunAt) {
      body = built;
      begunAt = begun;
    }
    return built;
  }

 private:
  std::mutex mutex;
  std::shared_ptr<const std::string> body;
  std::chrono::steady_clock::time_point begunAt{};
};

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
  root->Handle("GET", "/metrics", [&s, last = std::make_shared<Scrape>()](ResponseWriter& w,
                                                                           Request& r) {
    writeText(w, 200, textFormat, *last->For(s, r.ReceivedAt));
    return Answered();
  });
  return root;
}

}  // namespace api::http
