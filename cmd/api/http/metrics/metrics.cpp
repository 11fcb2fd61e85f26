#include "cmd/api/http/metrics/metrics.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <sched.h>
#include <sys/sysinfo.h>

namespace api::http {

namespace {

using prometheus::MetricType;

// Indexed by RouteLabel.
constexpr std::array<std::string_view, 3> routeNames = {"data", "limit", "other"};
constexpr std::size_t routeCount = routeNames.size();
constexpr std::size_t eventCount = static_cast<std::size_t>(Event::logLineDropped) + 1;
// Status codes are logged as three digits, so 0 to 999 covers every one a handler can set.
constexpr std::size_t statusSlots = 1000;
// The codes one series can be counted with. The service's routes answer with at most six (000,
// 200, 400, 404, 405 and 500) and the server refuses with six, so none is ever turned away.
constexpr std::size_t codesPerSeries = 16;
// histogram_quantile draws a straight line within the bucket its rank falls in, so a quantile is
// only as good as the bucket around it. A 200 of GET /data takes its 0-499 ms delay, after a
// wait for a token once requests wait (up to twice the limit its p50 lies near 300 ms and its
// p99 at 550-700 ms): every 50 ms up to 500 ms, and every 25 ms from 500 to 800 ms, where a
// waiting request's 200 lands, keep the recorded p50 and p99 within a few per cent of the
// request log's. Below 50 ms for the 500s and the other routes; 1 s to 30 s, the write deadline,
// for long waits.
constexpr std::int64_t msNs = 1'000'000;  // a millisecond in nanoseconds
constexpr std::array<std::int64_t, 28> durationBoundsNs = {
    5 * msNs,   10 * msNs,  25 * msNs,  50 * msNs,  100 * msNs,  150 * msNs,  200 * msNs,
    250 * msNs, 300 * msNs, 350 * msNs, 400 * msNs, 450 * msNs,  500 * msNs,  525 * msNs,
    550 * msNs, 575 * msNs, 600 * msNs, 625 * msNs, 650 * msNs,  675 * msNs,  700 * msNs,
    725 * msNs, 750 * msNs, 775 * msNs, 800 * msNs, 1000 * msNs, 5000 * msNs, 30000 * msNs};
// From the uncontended grant, a few microseconds, to the longest wait that still gets an answer.
// Once requests wait, up to twice the limit, the waits' p50 lies near 50-80 ms and their p99
// near 200-250 ms: every 20 ms up to 300 ms keeps both within a few per cent (100, 250 and
// 500 ms left the p99 a fifth too high).
constexpr std::array<std::int64_t, 32> waitBoundsNs = {
    5'000,       10'000,      25'000,       50'000,      100'000,    250'000,    500'000,
    1 * msNs,    5 * msNs,    10 * msNs,    20 * msNs,   40 * msNs,  60 * msNs,  80 * msNs,
    100 * msNs,  120 * msNs,  140 * msNs,   160 * msNs,  180 * msNs, 200 * msNs, 220 * msNs,
    240 * msNs,  260 * msNs,  280 * msNs,   300 * msNs,  400 * msNs, 500 * msNs, 1000 * msNs,
    2500 * msNs, 5000 * msNs, 10000 * msNs, 30000 * msNs};

// The refusals the server makes, and the series a dashboard or an alert divides by: there from
// the start at 0, so that a rate or a ratio over them is defined at once.
constexpr std::array<int, 6> refusalsFromTheStart = {400, 413, 431, 501, 503, 505};
constexpr std::array<std::pair<RouteLabel, int>, 5> requestsFromTheStart = {{
    {RouteLabel::data, 200},
    {RouteLabel::data, 500},
    {RouteLabel::data, 0},
    {RouteLabel::limit, 200},
    {RouteLabel::limit, 400},
}};

// Where a series takes its numbers from.
enum class Source {
  event,       // one event's count
  eventsLess,  // one event's count less another's
  refusals,    // a count per status code
  requests,    // per route and code: the count of the duration histogram
  durations,   // per route and code
  waits,       // one histogram
  limiter,     // a field of the limiter's reading
  version,     // 1, with the binary's version in the label
};

struct Series {
  std::string_view Name;
  std::string_view Help;
  MetricType Type = MetricType::Counter;
  std::array<std::string_view, 2> Labels{};  // their names, as a scrape shows them
  Source From = Source::event;
  Event Counted{};                                // event and eventsLess
  Event Less{};                                   // eventsLess
  std::int64_t LimiterReading::*Field = nullptr;  // limiter
};

// Every series a scrape shows, in the order it shows them.
constexpr std::array table = {
    Series{.Name = "loadtarget_http_refused_total",
           .Help = "Requests refused before routing (unparsable, too large, unsupported), by "
                   "status code.",
           .Labels = {"code"},
           .From = Source::refusals},
    Series{.Name = "loadtarget_http_accept_errors_total",
           .Help = "Accepts that failed for want of descriptors or memory.",
           .Counted = Event::acceptFailed},
    Series{.Name = "loadtarget_handler_failures_total",
           .Help = "Requests ended by a failure of their handler: logged with a stack trace, "
                   "connection closed, nothing answered.",
           .Counted = Event::handlerFailed},
    Series{.Name = "loadtarget_limiter_replacements_total",
           .Help = "Limiters replaced through POST /limit.",
           .Counted = Event::limiterReplaced},
    Series{.Name = "loadtarget_log_lines_dropped_total",
           .Help = "Request-log lines lost because standard output did not take them.",
           .Counted = Event::logLineDropped},
    Series{.Name = "loadtarget_build_info",
           .Help = "The version of the running binary, in its label; always 1.",
           .Type = MetricType::Gauge,
           .Labels = {"version"},
           .From = Source::version},
    Series{.Name = "loadtarget_http_requests_total",
           .Help = "Routed requests by route and the status code the client got (000: no answer "
                   "reached it).",
           .Labels = {"code", "route"},
           .From = Source::requests},
    Series{.Name = "loadtarget_http_request_duration_seconds",
           .Help = "Time from routing a request to its handler's end, by route and the status "
                   "code the client got.",
           .Type = MetricType::Histogram,
           .Labels = {"code", "route"},
           .From = Source::durations},
    Series{.Name = "loadtarget_limiter_wait_seconds",
           .Help = "Time admitted requests waited in line for a token, from joining the line to "
                   "the grant.",
           .Type = MetricType::Histogram,
           .From = Source::waits},
    Series{.Name = "loadtarget_http_connections_accepted_total",
           .Help = "Connections accepted.",
           .Counted = Event::connectionOpened},
    Series{.Name = "loadtarget_http_connections_open",
           .Help = "Connections open now.",
           .Type = MetricType::Gauge,
           .From = Source::eventsLess,
           .Counted = Event::connectionOpened,
           .Less = Event::connectionClosed},
    Series{.Name = "loadtarget_faults_injected_total",
           .Help = "Admitted GET /data requests failed on purpose with 500 \"application error\" "
                   "because others were waiting.",
           .Counted = Event::faultInjected},
    Series{.Name = "loadtarget_limiter_limit",
           .Help = "Requests the current limiter admits at once.",
           .Type = MetricType::Gauge,
           .From = Source::limiter,
           .Field = &LimiterReading::Limit},
    Series{.Name = "loadtarget_limiter_active_tokens",
           .Help = "Tokens of the current limiter held by admitted requests.",
           .Type = MetricType::Gauge,
           .From = Source::limiter,
           .Field = &LimiterReading::Active},
    Series{.Name = "loadtarget_limiter_waiting",
           .Help = "Requests waiting in line for a token of the current limiter.",
           .Type = MetricType::Gauge,
           .From = Source::limiter,
           .Field = &LimiterReading::Waiting},
    Series{.Name = "loadtarget_limiter_replaced_draining",
           .Help = "Limiters replaced through POST /limit that still have requests admitted or "
                   "waiting.",
           .Type = MetricType::Gauge,
           .From = Source::limiter,
           .Field = &LimiterReading::ReplacedDraining},
    Series{.Name = "loadtarget_limiter_replaced_active_tokens",
           .Help = "Tokens of replaced limiters held by the requests they admitted.",
           .Type = MetricType::Gauge,
           .From = Source::limiter,
           .Field = &LimiterReading::ReplacedActive},
    Series{.Name = "loadtarget_limiter_replaced_waiting",
           .Help = "Requests waiting in line for a token of a replaced limiter.",
           .Type = MetricType::Gauge,
           .From = Source::limiter,
           .Field = &LimiterReading::ReplacedWaiting},
};

// An event that no series shows would be counted for nobody.
constexpr bool everyEventShown() {
  for (std::size_t e = 0; e < eventCount; ++e) {
    bool shown = false;
    for (const Series& s : table) {
      bool reads = s.From == Source::event || s.From == Source::eventsLess;
      bool less = s.From == Source::eventsLess && static_cast<std::size_t>(s.Less) == e;
      shown = shown || (reads && static_cast<std::size_t>(s.Counted) == e) || less;
    }
    if (!shown) return false;
  }
  return true;
}
static_assert(everyEventShown(), "every event needs a series in the table");

constexpr auto relaxed = std::memory_order_relaxed;

std::string statusText(std::size_t status) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03zu", status);
  return buf;
}

// A series of s with the label values given, in the order of s's label names.
prometheus::ClientMetric labelled(const Series& s, std::initializer_list<std::string_view> values) {
  prometheus::ClientMetric m;
  const std::string_view* name = s.Labels.data();
  for (std::string_view value : values) {
    m.label.push_back({std::string(*name++), std::string(value)});
  }
  return m;
}

prometheus::ClientMetric valued(const Series& s, double value,
                                std::initializer_list<std::string_view> labels = {}) {
  prometheus::ClientMetric m = labelled(s, labels);
  if (s.Type == MetricType::Gauge) {
    m.gauge.value = value;
  } else {
    m.counter.value = value;
  }
  return m;
}

// One histogram's share in a shard; the +Inf bucket is the last.
template <std::size_t bounds>
struct ShardHistogram {
  std::array<std::atomic<std::uint64_t>, bounds + 1> Buckets{};
  std::atomic<std::uint64_t> SumNs{0};

  void Observe(const std::array<std::int64_t, bounds>& boundsNs, std::chrono::nanoseconds d) {
    std::int64_t ns = std::max<std::int64_t>(0, d.count());
    auto bucket = static_cast<std::size_t>(std::lower_bound(boundsNs.begin(), boundsNs.end(), ns) -
                                           boundsNs.begin());
    Buckets[bucket].fetch_add(1, relaxed);
    SumNs.fetch_add(static_cast<std::uint64_t>(ns), relaxed);
  }
};

// The shards' histograms added up. The count is the +Inf bucket's, so the two always agree.
template <std::size_t bounds, class Pick>
prometheus::ClientMetric::Histogram addUpHistogram(const std::vector<double>& upperBounds,
                                                   std::size_t shardCount, Pick&& pick) {
  prometheus::ClientMetric::Histogram h;
  std::uint64_t cumulative = 0;
  for (std::size_t b = 0; b <= bounds; ++b) {
    for (std::size_t i = 0; i < shardCount; ++i) cumulative += pick(i).Buckets[b].load(relaxed);
    prometheus::ClientMetric::Bucket bucket;
    bucket.cumulative_count = cumulative;
    bucket.upper_bound = b < bounds ? upperBounds[b] : std::numeric_limits<double>::infinity();
    h.bucket.push_back(bucket);
  }
  h.sample_count = cumulative;
  std::uint64_t sumNs = 0;
  for (std::size_t i = 0; i < shardCount; ++i) sumNs += pick(i).SumNs.load(relaxed);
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

std::string_view LabelOf(RouteLabel route) { return routeNames[static_cast<std::size_t>(route)]; }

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
  std::array<std::atomic<std::uint64_t>, eventCount> Events{};
  std::array<std::array<Durations, codesPerSeries>, routeCount> Requests{};
  ShardHistogram<waitBoundsNs.size()> Waits{};
  std::array<std::atomic<std::uint64_t>, codesPerSeries> Refusals{};
};

// Which codes a series has been counted with, each with a slot of its own in every shard. A code
// gets its slot the first time it is counted, under the lock; after that, finding it costs a load
// of a line that stays shared in every CPU's cache.
class ServiceMetrics::CodeSlots {
 public:
  static constexpr std::size_t none = codesPerSeries;

  // The slot of status, given one if it has none yet; none once every slot is taken.
  std::size_t Of(std::size_t status) {
    std::uint8_t s = slotOf[status].load(std::memory_order_acquire);
    if (s != 0) return s - 1u;
    std::lock_guard lock(mutex);
    s = slotOf[status].load(relaxed);
    if (s != 0) return s - 1u;
    std::size_t n = used.load(relaxed);
    if (n == codesPerSeries) return none;
    codeOf[n] = status;
    // A scrape reads Used first: the code is in place before the slot is counted as used.
    used.store(n + 1, std::memory_order_release);
    slotOf[status].store(static_cast<std::uint8_t>(n + 1), std::memory_order_release);
    return n;
  }
  std::size_t Used() const { return used.load(std::memory_order_acquire); }
  std::size_t CodeOf(std::size_t slot) const { return codeOf[slot]; }

 private:
  std::array<std::atomic<std::uint8_t>, statusSlots> slotOf{};  // the slot + 1, 0 for none yet
  std::array<std::size_t, codesPerSeries> codeOf{};
  std::atomic<std::size_t> used{0};
  std::mutex mutex;
};

// The shards added up, each count read once, for the table to show.
struct ServiceMetrics::Totals {
  struct Requests {
    std::string Code;
    std::string_view Route;
    prometheus::ClientMetric::Histogram Durations;
  };
  std::array<std::uint64_t, eventCount> Events{};
  std::vector<Requests> ByRouteAndCode;
  prometheus::ClientMetric::Histogram Waits;
  std::vector<std::pair<std::string, std::uint64_t>> Refusals;  // by code
};

ServiceMetrics::ServiceMetrics()
    : shardCount(static_cast<std::size_t>(std::max(1, get_nprocs_conf()))),
      shards(std::make_unique<Shard[]>(shardCount)),
      routeCodes(std::make_unique<CodeSlots[]>(routeCount)),
      refusalCodes(std::make_unique<CodeSlots>()) {
  for (int code : refusalsFromTheStart) refusalCodes->Of(static_cast<std::size_t>(code));
  for (auto [route, code] : requestsFromTheStart) {
    routeCodes[static_cast<std::size_t>(route)].Of(static_cast<std::size_t>(code));
  }
}

ServiceMetrics::~ServiceMetrics() = default;

// Threads move between CPUs rarely, and a shard is only a place to add: a thread that has moved
// adds to another CPU's shard, which is still right, only not always uncontended.
ServiceMetrics::Shard& ServiceMetrics::shard() {
  int cpu = sched_getcpu();
  return shards[cpu < 0 ? 0 : static_cast<std::size_t>(cpu) % shardCount];
}

void ServiceMetrics::Count(Event event) {
  shard().Events[static_cast<std::size_t>(event)].fetch_add(1, relaxed);
}

void ServiceMetrics::RequestServed(RouteLabel route, int status, std::chrono::nanoseconds elapsed) {
  if (status < 0 || static_cast<std::size_t>(status) >= statusSlots) return;
  auto r = static_cast<std::size_t>(route);
  std::size_t slot = routeCodes[r].Of(static_cast<std::size_t>(status));
  if (slot == CodeSlots::none) return;
  shard().Requests[r][slot].Observe(durationBoundsNs, elapsed);
}

void ServiceMetrics::RequestServed(std::string_view route, int status,
                                   std::chrono::nanoseconds elapsed) {
  RequestServed(RouteNamed(route), status, elapsed);
}

void ServiceMetrics::TokenGranted(std::chrono::nanoseconds waited) {
  shard().Waits.Observe(waitBoundsNs, waited);
}

void ServiceMetrics::Refused(int status) {
  if (status < 0 || static_cast<std::size_t>(status) >= statusSlots) return;
  std::size_t slot = refusalCodes->Of(static_cast<std::size_t>(status));
  if (slot == CodeSlots::none) return;
  shard().Refusals[slot].fetch_add(1, relaxed);
}

void ServiceMetrics::ConnectionOpened() { Count(Event::connectionOpened); }
void ServiceMetrics::ConnectionClosed() { Count(Event::connectionClosed); }
void ServiceMetrics::AcceptFailed() { Count(Event::acceptFailed); }
void ServiceMetrics::HandlerFailed() { Count(Event::handlerFailed); }

const std::vector<double>& ServiceMetrics::DurationBuckets() {
  static const std::vector<double> bounds = inSeconds(durationBoundsNs);
  return bounds;
}

const std::vector<double>& ServiceMetrics::WaitBuckets() {
  static const std::vector<double> bounds = inSeconds(waitBoundsNs);
  return bounds;
}

ServiceMetrics::Totals ServiceMetrics::addUp() const {
  auto sum = [this](auto&& field) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < shardCount; ++i) total += field(shards[i]).load(relaxed);
    return total;
  };
  Totals t;
  // Closed before opened: a connection is counted open before it is counted closed, so read this
  // way round the difference is never below what was open, nor above what was accepted.
  auto countOf = [&](Event e) {
    t.Events[static_cast<std::size_t>(e)] =
        sum([e](Shard& s) -> auto& { return s.Events[static_cast<std::size_t>(e)]; });
  };
  countOf(Event::connectionClosed);
  for (std::size_t e = 0; e < eventCount; ++e) {
    if (static_cast<Event>(e) != Event::connectionClosed) countOf(static_cast<Event>(e));
  }

  for (std::size_t r = 0; r < routeCount; ++r) {
    std::size_t used = routeCodes[r].Used();
    for (std::size_t slot = 0; slot < used; ++slot) {
      t.ByRouteAndCode.push_back(
          {statusText(routeCodes[r].CodeOf(slot)), routeNames[r],
           addUpHistogram<durationBoundsNs.size()>(
               DurationBuckets(), shardCount,
               [&](std::size_t i) -> auto& { return shards[i].Requests[r][slot]; })});
    }
  }
  t.Waits = addUpHistogram<waitBoundsNs.size()>(
      WaitBuckets(), shardCount, [&](std::size_t i) -> auto& { return shards[i].Waits; });
  std::size_t refusals = refusalCodes->Used();
  for (std::size_t slot = 0; slot < refusals; ++slot) {
    t.Refusals.emplace_back(std::to_string(refusalCodes->CodeOf(slot)),
                            sum([slot](Shard& s) -> auto& { return s.Refusals[slot]; }));
  }
  return t;
}

std::vector<prometheus::MetricFamily> ServiceMetrics::Collect(const LimiterReading& reading) const {
  const Totals totals = addUp();
  auto countOf = [&](Event e) { return totals.Events[static_cast<std::size_t>(e)]; };
  std::vector<prometheus::MetricFamily> families;
  families.reserve(table.size());
  for (const Series& s : table) {
    prometheus::MetricFamily& f = families.emplace_back();
    f.name = s.Name;
    f.help = s.Help;
    f.type = s.Type;
    switch (s.From) {
      case Source::event:
        f.metric.push_back(valued(s, static_cast<double>(countOf(s.Counted))));
        break;
      case Source::eventsLess: {
        std::uint64_t counted = countOf(s.Counted);
        std::uint64_t less = countOf(s.Less);
        f.metric.push_back(valued(s, static_cast<double>(counted > less ? counted - less : 0)));
        break;
      }
      case Source::refusals:
        for (const auto& [code, n] : totals.Refusals) {
          f.metric.push_back(valued(s, static_cast<double>(n), {code}));
        }
        break;
      case Source::requests:
        for (const auto& r : totals.ByRouteAndCode) {
          f.metric.push_back(
              valued(s, static_cast<double>(r.Durations.sample_count), {r.Code, r.Route}));
        }
        break;
      case Source::durations:
        for (const auto& r : totals.ByRouteAndCode) {
          f.metric.push_back(labelled(s, {r.Code, r.Route}));
          f.metric.back().histogram = r.Durations;
        }
        break;
      case Source::waits:
        f.metric.push_back(labelled(s, {}));
        f.metric.back().histogram = totals.Waits;
        break;
      case Source::limiter:
        f.metric.push_back(valued(s, static_cast<double>(reading.*s.Field)));
        break;
      case Source::version:
        f.metric.push_back(valued(s, 1, {API_VERSION}));
        break;
    }
  }
  return families;
}

}  // namespace api::http
