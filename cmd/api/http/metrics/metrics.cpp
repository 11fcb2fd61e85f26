#include "cmd/api/http/metrics/metrics.hpp"

#include <prometheus/gauge.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include <sched.h>
#include <sys/sysinfo.h>

namespace api::http {

namespace {

constexpr std::size_t routeCount = 3;
// Status codes are logged as three digits, so 0 to 999 covers every one a handler can set.
constexpr std::size_t statusSlots = 1000;
// The codes one route can answer with. The service's routes answer with at most six (000, 200,
// 400, 404, 405 and 500), so none is ever turned away.
constexpr std::size_t codesPerRoute = 16;
constexpr std::array<std::int64_t, 13> durationBoundsNs = {
    5'000'000,   10'000'000,  25'000'000,  50'000'000,   100'000'000,   200'000'000,   300'000'000,
    400'000'000, 500'000'000, 600'000'000, 1000'000'000, 5'000'000'000, 30'000'000'000};
// From the uncontended grant, a few microseconds, to the longest wait that still gets an answer.
constexpr std::array<std::int64_t, 19> waitBoundsNs = {
    5'000,       10'000,       25'000,        50'000,         100'000,        250'000,
    500'000,     1'000'000,    5'000'000,     10'000'000,     50'000'000,     100'000'000,
    250'000'000, 500'000'000,  1000'000'000,  2500'000'000,   5'000'000'000,  10'000'000'000,
    30'000'000'000};

constexpr std::array<const char*, routeCount> routeNames = {"data", "limit", "other"};
constexpr std::array<int, 6> refusalCodes = {400, 413, 431, 501, 503, 505};
// The series a dashboard or an alert divides by, there from the start at 0.
constexpr std::array<std::pair<RouteLabel, int>, 5> seriesFromTheStart = {{
    {RouteLabel::data, 200},
    {RouteLabel::data, 500},
    {RouteLabel::data, 0},
    {RouteLabel::limit, 200},
    {RouteLabel::limit, 400},
}};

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

// One histogram's share in a shard; the +Inf bucket is the last.
template <std::size_t bounds>
struct ShardHistogram {
  std::array<std::atomic<std::uint64_t>, bounds + 1> buckets{};
  std::atomic<std::uint64_t> sumNs{0};

  void Observe(const std::array<std::int64_t, bounds>& boundsNs, std::chrono::nanoseconds d) {
    std::int64_t ns = std::max<std::int64_t>(0, d.count());
    auto bucket = static_cast<std::size_t>(std::lower_bound(boundsNs.begin(), boundsNs.end(), ns) -
                                           boundsNs.begin());
    buckets[bucket].fetch_add(1, relaxed);
    sumNs.fetch_add(static_cast<std::uint64_t>(ns), relaxed);
  }
};

// The shards' histograms added up. The count is the +Inf bucket's, so the two always agree.
template <std::size_t bounds, class Pick>
prometheus::ClientMetric::Histogram addUp(const std::vector<double>& upperBounds,
                                          std::size_t shardCount, Pick&& pick) {
  prometheus::ClientMetric::Histogram h;
  std::uint64_t cumulative = 0;
  for (std::size_t b = 0; b <= bounds; ++b) {
    for (std::size_t i = 0; i < shardCount; ++i) cumulative += pick(i).buckets[b].load(relaxed);
    prometheus::ClientMetric::Bucket bucket;
    bucket.cumulative_count = cumulative;
    bucket.upper_bound = b < bounds ? upperBounds[b] : std::numeric_limits<double>::infinity();
    h.bucket.push_back(bucket);
  }
  h.sample_count = cumulative;
  std::uint64_t sumNs = 0;
  for (std::size_t i = 0; i < shardCount; ++i) sumNs += pick(i).sumNs.load(relaxed);
  h.sample_sum = static_cast<double>(sumNs) / 1e9;
  return h;
}

template <std::size_t n>
std::vector<double> inSeconds(const std::array<std::int64_t, n>& boundsNs) {
  std::vector<double> out;
  for (auto ns : boundsNs) out.push_back(static_cast<double>(ns) / 1e9);
  return out;
}

}  // namespace

RouteLabel RouteNamed(std::string_view label) {
  for (std::size_t i = 0; i + 1 < routeCount; ++i) {
    if (label == routeNames[i]) return static_cast<RouteLabel>(i);
  }
  return RouteLabel::other;
}

// A request is counted once, in the histogram of its route and code: the counter of requests is
// that histogram's count.
struct alignas(64) ServiceMetrics::Shard {
  using Durations = ShardHistogram<durationBoundsNs.size()>;
  std::array<std::array<Durations, codesPerRoute>, routeCount> requests{};
  ShardHistogram<waitBoundsNs.size()> waits{};
  std::atomic<std::uint64_t> faults{0};
  std::atomic<std::uint64_t> opened{0};
  std::atomic<std::uint64_t> closed{0};
};

// Which codes each route has answered with, each with a slot of its own in every shard. A code
// gets its slot the first time it is counted, under the lock; after that, finding it costs a load
// of a line that stays shared in every CPU's cache.
struct ServiceMetrics::CodeSlots {
  static constexpr std::size_t none = codesPerRoute;
  std::array<std::array<std::atomic<std::uint8_t>, statusSlots>, routeCount> slotOf{};  // slot+1
  std::array<std::array<std::size_t, codesPerRoute>, routeCount> codeOf{};
  std::array<std::atomic<std::size_t>, routeCount> used{};
  std::mutex mutex;

  // The slot of status on route, given one if it has none yet; none once every slot is taken.
  std::size_t Of(std::size_t route, std::size_t status) {
    std::uint8_t s = slotOf[route][status].load(std::memory_order_acquire);
    if (s != 0) return s - 1u;
    std::lock_guard lock(mutex);
    s = slotOf[route][status].load(relaxed);
    if (s != 0) return s - 1u;
    std::size_t n = used[route].load(relaxed);
    if (n == codesPerRoute) return none;
    codeOf[route][n] = status;
    // A scrape reads used first: the code is in place before the slot is counted as used.
    used[route].store(n + 1, std::memory_order_release);
    slotOf[route][status].store(static_cast<std::uint8_t>(n + 1), std::memory_order_release);
    return n;
  }
};

ServiceMetrics::ServiceMetrics()
    : shardCount(static_cast<std::size_t>(std::max(1, get_nprocs_conf()))),
      shards(std::make_unique<Shard[]>(shardCount)),
      codes(std::make_unique<CodeSlots>()),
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
                              .Add({})),
      logLinesDropped(prometheus::BuildCounter()
                          .Name("loadtarget_log_lines_dropped_total")
                          .Help("Request-log lines lost because standard output did not take "
                                "them.")
                          .Register(registry)
                          .Add({})) {
  // The refusals there are exist from the start, so that a rate over them is defined at once.
  for (int code : refusalCodes) refused.Add({{"code", std::to_string(code)}});
  for (auto [route, code] : seriesFromTheStart) {
    codes->Of(static_cast<std::size_t>(route), static_cast<std::size_t>(code));
  }
  prometheus::BuildGauge()
      .Name("loadtarget_build_info")
      .Help("The version of the running binary, in its label; always 1.")
      .Register(registry)
      .Add({{"version", API_VERSION}})
      .Set(1);
}

ServiceMetrics::~ServiceMetrics() = default;

// Threads move between CPUs rarely, and a shard is only a place to add: a thread that has moved
// adds to another CPU's shard, which is still right, only not always uncontended.
ServiceMetrics::Shard& ServiceMetrics::shard() {
  int cpu = sched_getcpu();
  return shards[cpu < 0 ? 0 : static_cast<std::size_t>(cpu) % shardCount];
}

void ServiceMetrics::RequestServed(RouteLabel route, int status, std::chrono::nanoseconds elapsed) {
  if (status < 0 || static_cast<std::size_t>(status) >= statusSlots) return;
  auto r = static_cast<std::size_t>(route);
  std::size_t slot = codes->Of(r, static_cast<std::size_t>(status));
  if (slot == CodeSlots::none) return;
  shard().requests[r][slot].Observe(durationBoundsNs, elapsed);
}

void ServiceMetrics::TokenGranted(std::chrono::nanoseconds waited) {
  shard().waits.Observe(waitBoundsNs, waited);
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
void ServiceMetrics::LogLineDropped() { logLinesDropped.Increment(); }

const std::vector<double>& ServiceMetrics::DurationBuckets() {
  static const std::vector<double> bounds = inSeconds(durationBoundsNs);
  return bounds;
}

const std::vector<double>& ServiceMetrics::WaitBuckets() {
  static const std::vector<double> bounds = inSeconds(waitBoundsNs);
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
                         "Routed requests by route and the status code the client got (000: no "
                         "answer reached it).",
                         MetricType::Counter);
  auto durations = family("loadtarget_http_request_duration_seconds",
                          "Time from routing a request to its handler's end, by route and the "
                          "status code the client got.",
                          MetricType::Histogram);
  const auto& durationBounds = DurationBuckets();
  for (std::size_t r = 0; r < routeCount; ++r) {
    std::size_t used = codes->used[r].load(std::memory_order_acquire);
    for (std::size_t slot = 0; slot < used; ++slot) {
      std::vector<prometheus::ClientMetric::Label> labels = {
          {"code", statusText(codes->codeOf[r][slot])}, {"route", routeNames[r]}};
      prometheus::ClientMetric d;
      d.label = labels;
      d.histogram = addUp<durationBoundsNs.size()>(
          durationBounds,
          shardCount, [&](std::size_t i) -> auto& { return shards[i].requests[r][slot]; });
      prometheus::ClientMetric c;
      c.label = std::move(labels);
      c.counter.value = static_cast<double>(d.histogram.sample_count);
      requests.metric.push_back(std::move(c));
      durations.metric.push_back(std::move(d));
    }
  }

  auto waits = family("loadtarget_limiter_wait_seconds",
                      "Time admitted requests waited in line for a token, from joining the line "
                      "to the grant.",
                      MetricType::Histogram);
  prometheus::ClientMetric waitMetric;
  waitMetric.histogram = addUp<waitBoundsNs.size()>(
      WaitBuckets(), shardCount, [&](std::size_t i) -> auto& { return shards[i].waits; });
  waits.metric.push_back(std::move(waitMetric));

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
  for (auto* f :
       {&requests, &durations, &waits, &accepted, &open, &faults, &limit, &active, &waiting}) {
    families.push_back(std::move(*f));
  }
  return families;
}

}  // namespace api::http
