#include "cmd/api/http/operator/operator_routes.hpp"

#include "cmd/api/http/http.hpp"
#include "cmd/api/http/metrics/metrics.hpp"
#include "cmd/api/http/server/mux.hpp"
#include "cmd/api/http/metrics/process_metrics.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// Escapes what the format escapes: a backslash and a newline everywhere, a double quote in a
// label value.
void appendEscaped(std::string& out, std::string_view text, bool labelValue) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && labelValue) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void appendNumber(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else if (value == std::trunc(value) && std::abs(value) < 9e15) {
    // Counts, most gauges and the round bounds: as whole numbers, which is how %g writes them.
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value)).ptr);
  } else {
    // The serializer's form, %.16g: "0.005", "1e-05", "2.9965e-05".
    char buf[32];
    out.append(buf,
               std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 16).ptr);
  }
}

void appendCount(std::string& out, std::uint64_t value) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

// "name{label="value",...} " with an extra label last, if given.
void appendSeries(std::string& out, const std::string& name, std::string_view suffix,
                  const prometheus::ClientMetric& m, std::string_view extraName = {},
                  double extraValue = 0) {
  out += name;
  out += suffix;
  if (!m.label.empty() || !extraName.empty()) {
    char sep = '{';
    for (const auto& l : m.label) {
      out += sep;
      out += l.name;
      out += "=\"";
      appendEscaped(out, l.value, true);
      out += '"';
      sep = ',';
    }
    if (!extraName.empty()) {
      out += sep;
      out += extraName;
      out += "=\"";
      appendNumber(out, extraValue);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
}

void appendValue(std::string& out, std::uint64_t count) { appendCount(out, count); }
void appendValue(std::string& out, double value) { appendNumber(out, value); }

// A histogram's or a summary's lines: its count, its sum, and one line per bucket or quantile,
// named with pointSuffix and told apart by its bound in the label boundName.
template <class Point, class Value>
void appendDistribution(std::string& out, const std::string& name,
                        const prometheus::ClientMetric& m, std::uint64_t count, double sum,
                        const std::vector<Point>& points, std::string_view pointSuffix,
                        std::string_view boundName, double Point::*bound, Value Point::*value) {
  appendSeries(out, name, "_count", m);
  appendCount(out, count);
  out += '\n';
  appendSeries(out, name, "_sum", m);
  appendNumber(out, sum);
  for (const Point& p : points) {
    out += '\n';
    appendSeries(out, name, pointSuffix, m, boundName, p.*bound);
    appendValue(out, p.*value);
  }
}

const char* typeName(prometheus::MetricType type) {
  switch (type) {
    case prometheus::MetricType::Counter:
      return "counter";
    case prometheus::MetricType::Gauge:
      return "gauge";
    case prometheus::MetricType::Histogram:
      return "histogram";
    case prometheus::MetricType::Summary:
      return "summary";
    default:
      return "untyped";
  }
}

// The last exposition built, shared by the scrapes that came before it was begun. A scrape reads
// the shards, the limiter and /proc and serialises the lot, some tens of us; the scrapes that a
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
    auto built = std::make_shared<const std::string>(TextExposition(families));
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

std::string TextExposition(const std::vector<prometheus::MetricFamily>& families) {
  using prometheus::MetricType;
  std::string out;
  out.reserve(16384);
  for (const auto& f : families) {
    if (!f.help.empty()) {
      out += "# HELP ";
      out += f.name;
      out += ' ';
      appendEscaped(out, f.help, false);
      out += '\n';
    }
    out += "# TYPE ";
    out += f.name;
    out += ' ';
    out += typeName(f.type);
    out += '\n';
    for (const auto& m : f.metric) {
      switch (f.type) {
        case MetricType::Counter:
          appendSeries(out, f.name, "", m);
          appendNumber(out, m.counter.value);
          break;
        case MetricType::Gauge:
          appendSeries(out, f.name, "", m);
          appendNumber(out, m.gauge.value);
          break;
        case MetricType::Histogram: {
          const auto& h = m.histogram;
          appendDistribution(out, f.name, m, h.sample_count, h.sample_sum, h.bucket, "_bucket",
                             "le", &prometheus::ClientMetric::Bucket::upper_bound,
                             &prometheus::ClientMetric::Bucket::cumulative_count);
          break;
        }
        case MetricType::Summary: {
          const auto& q = m.summary;
          appendDistribution(out, f.name, m, q.sample_count, q.sample_sum, q.quantile, "",
                             "quantile", &prometheus::ClientMetric::Quantile::quantile,
                             &prometheus::ClientMetric::Quantile::value);
          break;
        }
        default:
          appendSeries(out, f.name, "", m);
          appendNumber(out, m.untyped.value);
          break;
      }
      out += '\n';
    }
  }
  return out;
}

std::shared_ptr<Mux> BuildOperatorRoutes(Server& s) {
  auto root = std::make_shared<Mux>();
  // Liveness: the process answers. Nothing here touches the limiter.
  root->Handle("GET", "/healthz", [](ResponseWriter& w, Request&) {
    WriteError(w, 200, "ok");
    return Answered();
  });
  // Readiness: new work is welcome from the moment the service's port is bound until shutdown
  // begins; a load balancer then stops sending it while the requests in flight finish. It stops
  // too while the requests being served hold so much of the memory budget that every new one
  // would be refused.
  root->Handle("GET", "/readyz", [&s](ResponseWriter& w, Request&) {
    if (!s.Ready()) {
      WriteError(w, 503, "not ready");
    } else if (!s.BudgetHasRoom()) {
      WriteError(w, 503, "memory budget full");
    } else {
      WriteError(w, 200, "ok");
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
