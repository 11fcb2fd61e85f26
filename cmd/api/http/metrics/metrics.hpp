#pragma once

// What the service counts for the operator listener's /metrics, under the prefix "loadtarget_".
//
// Events of every request and every connection are counted in shards, one per CPU, each on cache
// lines of its own: a request pays a few relaxed additions that no other thread contends for, and
// a scrape adds the shards up. Rare events are counters of a prometheus-cpp registry.

#include "cmd/api/http/server/server_events.hpp"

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

// The route label of a request: "data" and "limit" as the route table names its routes, "other"
// for a request that no labelled route took.
enum class RouteLabel { data, limit, other };
RouteLabel RouteNamed(std::string_view label);

// The limiter as a scrape reads it.
struct LimiterReading {
  std::int64_t Limit = 0;
  std::int64_t Active = 0;   // tokens held
  std::int64_t Waiting = 0;  // acquirers in line
};

class ServiceMetrics final : public ServerEvents {
 public:
  ServiceMetrics();
  ~ServiceMetrics();
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // Counted in the calling CPU's shard.
  // A routed request whose answer was written or lost: status is what the client got, 0 when
  // nothing reached it; elapsed runs from routing to the handler's end.
  void RequestServed(RouteLabel route, int status, std::chrono::nanoseconds elapsed);
  void RequestServed(std::string_view route, int status,
                     std::chrono::nanoseconds elapsed) override {
    RequestServed(RouteNamed(route), status, elapsed);
  }
  // An admitted request, and how long it waited in line for its token.
  void TokenGranted(std::chrono::nanoseconds waited);
  void FaultInjected();
  void ConnectionOpened() override;
  void ConnectionClosed() override;

  // Counted in the registry.
  void Refused(int status) override;
  void AcceptFailed() override;
  void HandlerFailed() override;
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
