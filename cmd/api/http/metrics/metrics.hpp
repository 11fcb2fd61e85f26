#pragma once

// What the service counts for the operator listener's /metrics, under the prefix "loadtarget_".
//
// Events of every request and every connection are counted in shards, one per CPU, each on cache
// lines of its own: a request pays a few relaxed additions that no other thread contends for, and
// a scrape adds the shards up. Rare events are counters of a prometheus-cpp registry.

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace api::http {

// The route label of a request: "data" for /data and everything below it, "limit" for /limit,
// "other" for every other path.
enum class RouteLabel { data, limit, other };
RouteLabel RouteOf(std::string_view path);

// The limiter as a scrape reads it.
struct LimiterReading {
  std::int64_t Limit = 0;
  std::int64_t Active = 0;   // tokens held
  std::int64_t Waiting = 0;  // acquirers in line
};

class ServiceMetrics {
 public:
  ServiceMetrics();
  ~ServiceMetrics();
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // Counted in the calling CPU's shard.
  // A routed request whose answer was written or lost: status is what the client got, 0 when
  // nothing reached it; elapsed runs from routing to the handler's end.
  void RequestServed(RouteLabel route, int status, std::chrono::nanoseconds elapsed);
  // An admitted request, and how long it waited in line for its token.
  void TokenGranted(std::chrono::nanoseconds waited);
  void FaultInjected();
  void ConnectionOpened();
  void ConnectionClosed();

  // Counted in the registry.
  void Refused(int status);
  void AcceptFailed();
  void HandlerFailed();
  void LimiterReplaced();
  void LogLineDropped();  // a request-log line that standard output did not take

  // Every family above, the shards added up, and the limiter's gauges from reading.
  std::vector<prometheus::MetricFamily> Collect(const LimiterReading& reading) const;

  // The upper bounds of the histograms' buckets, in seconds, +Inf left out.
  static const std::vector<double>& DurationBuckets();
  static const std::vector<double>& WaitBuckets();

 private:
  struct Shard;
  struct CodeSlots;
  Shard& shard();

  std::size_t shardCount;
  std::unique_ptr<Shard[]> shards;
  std::unique_ptr<CodeSlots> codes;

  prometheus::Registry registry;
  prometheus::Family<prometheus::Counter>& refused;
  prometheus::Counter& acceptErrors;
  prometheus::Counter& handlerFailures;
  prometheus::Counter& limiterReplacements;
  prometheus::Counter& logLinesDropped;
};

}  // namespace api::http
