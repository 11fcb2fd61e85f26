#pragma once

// What the service counts for the operator listener's /metrics, under the prefix "loadtarget_".
//
// Everything is counted in shards, one per CPU, each on cache lines of its own: an event pays a
// relaxed addition that no other thread contends for, and a scrape adds the shards up. Rare
// events are counted the same way, because an addition on a CPU-local line costs no more than
// one on a registry's shared counter, and one way of counting leaves one table, in metrics.cpp,
// that names, explains and types every series a scrape shows: a new counter is an Event, a row
// of that table and a call of Count where it happens.

#include "cmd/api/http/server/server_events.hpp"

#include <prometheus/metric_family.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace api::http {

// The routes the metrics tell apart. The route table registers each with LabelOf, so its labels
// and the metrics' cannot drift apart; "other" marks a request that no labelled route took.
enum class RouteLabel { data, limit, other };
std::string_view LabelOf(RouteLabel route);
RouteLabel RouteNamed(std::string_view label);

// The events counted one by one, each shown as the series that its row in metrics.cpp names.
enum class Event {
  connectionOpened,
  connectionClosed,
  acceptFailed,
  handlerFailed,
  faultInjected,    // an admitted GET /data failed on purpose
  limiterReplaced,  // through POST /limit
  logLineDropped,   // a request-log line that standard output did not take; the last event
};

// The limiter as a scrape reads it.
struct LimiterReading {
  std::int64_t Limit = 0;
  std::int64_t Active = 0;   // tokens held
  std::int64_t Waiting = 0;  // acquirers in line
  // The limiters that POST /limit replaced and that still have requests: they serve their own
  // line at their own limit, and a scrape that read the current limiter alone would show nobody
  // waiting while these do.
  std::int64_t ReplacedDraining = 0;  // such limiters
  std::int64_t ReplacedActive = 0;    // their tokens held
  std::int64_t ReplacedWaiting = 0;   // acquirers in their lines
};

class ServiceMetrics final : public ServerEvents {
 public:
  ServiceMetrics();
  ~ServiceMetrics() override;
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // Each counted in the calling CPU's shard.
  void Count(Event event);
  // A routed request whose answer was written or lost: status is what the client got, 0 when
  // nothing reached it; elapsed runs from routing to the handler's end.
  void RequestServed(RouteLabel route, int status, std::chrono::nanoseconds elapsed);
  void RequestServed(std::string_view route, int status,
                     std::chrono::nanoseconds elapsed) override;
  // An admitted request, and how long it waited in line for its token.
  void TokenGranted(std::chrono::nanoseconds waited);
  void Refused(int status) override;
  void ConnectionOpened() override;
  void ConnectionClosed() override;
  void AcceptFailed() override;
  void HandlerFailed() override;

  // Every series of the table, the shards added up, and the limiter's gauges from reading.
  std::vector<prometheus::MetricFamily> Collect(const LimiterReading& reading) const;

  // The upper bounds of the histograms' buckets, in seconds, +Inf left out.
  static const std::vector<double>& DurationBuckets();
  static const std::vector<double>& WaitBuckets();

 private:
  struct Shard;
  class CodeSlots;
  struct Totals;
  Shard& shard();
  Totals addUp() const;

  std::size_t shardCount;
  std::unique_ptr<Shard[]> shards;
  std::unique_ptr<CodeSlots[]> routeCodes;  // one per route
  std::unique_ptr<CodeSlots> refusalCodes;
};

}  // namespace api::http
