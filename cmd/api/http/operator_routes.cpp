#include "cmd/api/http/operator_routes.hpp"

#include "cmd/api/http/http.hpp"
#include "cmd/api/http/metrics.hpp"
#include "cmd/api/http/mux.hpp"
#include "cmd/api/http/process_metrics.hpp"

#include <prometheus/text_serializer.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace api::http {

namespace {

constexpr const char* textFormat = "text/plain; version=0.0.4; charset=utf-8";
// At most 10,000 scrapes a second, some hundred times what a fleet's Prometheus servers need.
constexpr auto scrapeSpacing = std::chrono::microseconds(100);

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
//
// Scrapes are answered one per scrapeSpacing at most; one beyond that waits its turn on a timer.
// A flood of scrapes then takes at most a part of the operator thread, and the probes that share
// it are answered at once instead of behind a scrape for each flooding connection.
class Scrape {
 public:
  // How long this scrape waits for its turn.
  std::chrono::steady_clock::duration Turn() {
    std::lock_guard lock(mutex);
    auto now = std::chrono::steady_clock::now();
    auto slot = std::max(now, nextSlot);
    nextSlot = slot + scrapeSpacing;
    return slot - now;
  }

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
  std::chrono::steady_clock::time_point nextSlot{};
};

// The arguments are copies, held by the coroutine's frame while it waits.
Awaitable<void> serveScrape(Server& s, std::shared_ptr<Scrape> scrape, ResponseWriter& w,
                            Request& r) {
  if (auto wait = scrape->Turn(); wait > std::chrono::steady_clock::duration::zero()) {
    Timer turn(co_await boost::asio::this_coro::executor, wait);
    co_await turn.async_wait(boost::asio::as_tuple(boost::asio::deferred));
  }
  writeText(w, 200, textFormat, *scrape->For(s, r.ReceivedAt));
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
  root->Handle("GET", "/metrics", [&s, scrape = std::make_shared<Scrape>()](ResponseWriter& w,
                                                                             Request& r) {
    return serveScrape(s, scrape, w, r);
  });
  return root;
}

}  // namespace api::http
