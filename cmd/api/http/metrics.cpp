#include "cmd/api/http/metrics.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <string>

#include <sched.h>
#include <sys/sysinfo.h>

namespace api::http {

namespace {

constexpr std::size_t routeCount = 3;
// Status codes are logged as three digits, so 0 to 999 covers every one a handler can set.
constexpr std::size_t statusSlots = 1000;
constexpr std::array<std::int64_t, 13> bucketBoundsNs = {
    5'000'000,   10'000'000,  25'000'000,  50'000'000,  100'000'000,   200'000'000,   300'000'000,
    400'000'000, 500'000'000, 600'000'000, 1000'000'000, 5'000'000'000, 30'000'000'000};
constexpr std::size_t bucketCount = bucketBoundsNs.size() + 1;  // the last one is +Inf

constexpr std::array<const char*, routeCount> routeNames = {"data", "limit", "other"};
constexpr std::array<int, 5> refusalCodes = {400, 413, 431, 501, 505};

constexpr auto relaxed = std::memory_order_relaxed;

std::string statusText(std::size_t status) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03zu", status);
  return buf;
}

prometheus::ClientMetric gaugeOf(double value) {
  prometheus::ClientMetric m;
  m.gauge.value = value;
  return m;
}

prometheus::MetricFamily family(std::string name, std::string help, prometheus::MetricType type) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

}  // namespace

RouteLabel RouteOf(std::string_view path) {
  if (path == "/limit") return RouteLabel::limit;
  if (path == "/data" || path.starts_with("/data/")) return RouteLabel::data;
  return RouteLabel::other;
}

struct alignas(64) ServiceMetrics::Shard {
  std::array<std::array<std::atomic<std::uint64_t>, statusSlots>, routeCount> requests{};
  struct Durations {
    std::array<std::atomic<std::uint64_t>, bucketCount> buckets{};
    std::atomic<std::uint64_t> sumNs{0};
  };
  std::array<Durations, routeCount> durations{};
  std::atomic<std::uint64_t> faults{0};
  std::atomic<std::uint64_t> opened{0};
  std::atomic<std::uint64_t> closed{0};
};

// Which status codes each route has seen, so that a scrape adds up only those. Written once per
// route and code, so the lines stay shared in every CPU's cache and checking them costs a load.
struct ServiceMetrics::StatusesSeen {
  static constexpr std::size_t words = (statusSlots + 63) / 64;
  std::array<std::array<std::atomic<std::uint64_t>, words>, routeCount> bits{};

  void Note(std::size_t route, std::size_t status) {
    auto& word = bits[route][status / 64];
    std::uint64_t bit = std::uint64_t{1} << (status % 64);
    if ((word.load(relaxed) & bit) == 0) word.fetch_or(bit, relaxed);
  }
  bool Has(std::size_t route, std::size_t status) const {
    return (bits[route][status / 64].load(relaxed) >> (status % 64)) & 1;
  }
};

ServiceMetrics::ServiceMetrics()
    : shardCount(static_cast<std::size_t>(std::max(1, get_nprocs_conf()))),
      shards(std::make_unique<Shard[]>(shardCount)),
      seen(std::make_unique<StatusesSeen>()),
      refused(prometheus::BuildCounter()
                  .Name("loadtarget_http_refused_total")
                  .Help("Requests refused before routing (unparsable, too large, unsupported), "
                        "by status code.")
                  .Register(registry)),
      acceptErrors(prometheus::BuildCounter()
                       .Name("loadtarget_http_accept_errors_total")
                       .Help("Accepts that failed for want of descriptors or memory.")
                       .Register(registry)
                       .Add({})),
      handlerFailures(prometheus::BuildCounter()
                          .Name("loadtarget_handler_failures_total")
                          .Help("Requests ended by a failure of their handler: logged with a "
                                "stack trace, connection closed, nothing answered.")
                          .Register(registry)
                          .Add({})),
      limiterReplacements(prometheus::BuildCounter()
                              .Name("loadtarget_limiter_replacements_total")
                              .Help("Limiters replaced through POST /limit.")
                              .Register(registry)
                              .Add({})) {
  // The refusals there are exist from the start, so that a rate over them is defined at once.
  for (int code : refusalCodes) refused.Add({{"code", std::to_string(code)}});
}

ServiceMetrics::~ServiceMetrics() = default;

// Threads move between CPUs rarely, and a shard is only a place to add: a thread that has moved
// adds to another CPU's shard, which is still right, only not always uncontended.
ServiceMetrics::Shard& ServiceMetrics::shard() {
  int cpu = sched_getcpu();
  return shards[cpu < 0 ? 0 : static_cast<std::size_t>(cpu) % shardCount];
}

void ServiceMetrics::RequestServed(RouteLabel route, int status,
                                   std::chrono::nanoseconds elapsed) {
  Shard& s = shard();
  auto r = static_cast<std::size_t>(route);
  if (status >= 0 && static_cast<std::size_t>(status) < statusSlots) {
    s.requests[r][static_cast<std::size_t>(status)].fetch_add(1, relaxed);
    seen->Note(r, static_cast<std::size_t>(status));
  }
  std::int64_t ns = std::max<std::int64_t>(0, elapsed.count());
  std::size_t bucket = static_cast<std::size_t>(
      std::lower_bound(bucketBoundsNs.begin(), bucketBoundsNs.end(), ns) - bucketBoundsNs.begin());
  s.durations[r].buckets[bucket].fetch_add(1, relaxed);
  s.durations[r].sumNs.fetch_add(static_cast<std::uint64_t>(ns), relaxed);
}

void ServiceMetrics::FaultInjected() { shard().faults.fetch_add(1, relaxed); }
void ServiceMetrics::ConnectionOpened() { shard().opened.fetch_add(1, relaxed); }
void ServiceMetrics::ConnectionClosed() { shard().closed.fetch_add(1, relaxed); }

void ServiceMetrics::Refused(int status) {
  // Add returns the series the labels already have, so this is a look-up, under the family's lock.
  refused.Add({{"code", std::to_string(status)}}).Increment();
}
void ServiceMetrics::AcceptFailed() { acceptErrors.Increment(); }
void ServiceMetrics::HandlerFailed() { handlerFailures.Increment(); }
void ServiceMetrics::LimiterReplaced() { limiterReplacements.Increment(); }

const std::vector<double>& ServiceMetrics::DurationBuckets() {
  static const std::vector<double> bounds = [] {
    std::vector<double> b;
    for (auto ns : bucketBoundsNs) b.push_back(static_cast<double>(ns) / 1e9);
    return b;
  }();
  return bounds;
}

std::vector<prometheus::MetricFamily> ServiceMetrics::Collect(
    const LimiterReading& reading) const {
  using prometheus::MetricType;
  auto sum = [this](auto&& field) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < shardCount; ++i) total += field(shards[i]).load(relaxed);
    return total;
  };

  auto requests = family("loadtarget_http_requests_total",
                         "Routed requests by route and the status code the request log shows "
                         "(000: the handler wrote nothing).",
                         MetricType::Counter);
  for (std::size_t r = 0; r < routeCount; ++r) {
    for (std::size_t status = 0; status < statusSlots; ++status) {
      if (!seen->Has(r, status)) continue;
      std::uint64_t n = sum([&](Shard& s) -> auto& { return s.requests[r][status]; });
      if (n == 0) continue;
      prometheus::ClientMetric m;
      m.label = {{"code", statusText(status)}, {"route", routeNames[r]}};
      m.counter.value = static_cast<double>(n);
      requests.metric.push_back(std::move(m));
    }
  }

  auto durations = family("loadtarget_http_request_duration_seconds",
                          "Time from routing a request to its handler's end, as the request log "
                          "measures it, by route.",
                          MetricType::Histogram);
  const auto& bounds = DurationBuckets();
  for (std::size_t r = 0; r < routeCount; ++r) {
    prometheus::ClientMetric m;
    m.label = {{"route", routeNames[r]}};
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < bucketCount; ++b) {
      cumulative += sum([&](Shard& s) -> auto& { return s.durations[r].buckets[b]; });
      prometheus::ClientMetric::Bucket bucket;
      bucket.cumulative_count = cumulative;
      bucket.upper_bound =
          b < bounds.size() ? bounds[b] : std::numeric_limits<double>::infinity();
      m.histogram.bucket.push_back(bucket);
    }
    m.histogram.sample_count = cumulative;
    m.histogram.sample_sum =
        static_cast<double>(sum([&](Shard& s) -> auto& { return s.durations[r].sumNs; })) / 1e9;
    durations.metric.push_back(std::move(m));
  }

  // Closed before opened: a connection is counted open before it is counted closed, so read this
  // way round the difference is never below what was open.
  std::uint64_t closed = sum([](Shard& s) -> auto& { return s.closed; });
  std::uint64_t opened = sum([](Shard& s) -> auto& { return s.opened; });

  auto accepted = family("loadtarget_http_connections_accepted_total",
                         "Connections accepted.", MetricType::Counter);
  prometheus::ClientMetric acceptedCount;
  acceptedCount.counter.value = static_cast<double>(opened);
  accepted.metric.push_back(acceptedCount);

  auto open = family("loadtarget_http_connections_open", "Connections open now.",
                     MetricType::Gauge);
  open.metric.push_back(gaugeOf(static_cast<double>(opened > closed ? opened - closed : 0)));

  auto faults = family("loadtarget_faults_injected_total",
                       "Admitted GET /data requests failed on purpose with 500 \"application "
                       "error\" because others were waiting.",
                       MetricType::Counter);
  prometheus::ClientMetric faultCount;
  faultCount.counter.value = static_cast<double>(sum([](Shard& s) -> auto& { return s.faults; }));
  faults.metric.push_back(faultCount);

  auto limit = family("loadtarget_limiter_limit", "Requests the current limiter admits at once.",
                      MetricType::Gauge);
  limit.metric.push_back(gaugeOf(static_cast<double>(reading.Limit)));
  auto active = family("loadtarget_limiter_active_tokens",
                       "Tokens of the current limiter held by admitted requests.",
                       MetricType::Gauge);
  active.metric.push_back(gaugeOf(static_cast<double>(reading.Active)));
  auto waiting = family("loadtarget_limiter_waiting",
                        "Requests waiting in line for a token of the current limiter.",
                        MetricType::Gauge);
  waiting.metric.push_back(gaugeOf(static_cast<double>(reading.Waiting)));

  std::vector<prometheus::MetricFamily> families = registry.Collect();
  for (auto* f : {&requests, &durations, &accepted, &open, &faults, &limit, &active, &waiting}) {
    families.push_back(std::move(*f));
  }
  return families;
}

}  // namespace api::http
