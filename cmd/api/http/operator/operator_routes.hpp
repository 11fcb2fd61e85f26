#pragma once

// The operator listener's routes: GET /metrics (Prometheus text format 0.0.4), GET /healthz
// (liveness) and GET /readyz (readiness). Nothing there is logged or counted.

#include <prometheus/metric_family.h>

#include <memory>
#include <string>
#include <vector>

namespace api::http {

class Mux;
class Server;

// The routes for s, which must outlive them.
std::shared_ptr<Mux> BuildOperatorRoutes(Server& s);

// families in the Prometheus text format 0.0.4, as prometheus-cpp's TextSerializer writes them
// (counters, gauges, untyped values and histograms; no timestamps), at a fraction of its cost: a
// scrape's lines are appended to one string, where the serializer formats each number through a
// stream of its own.
std::string TextExposition(const std::vector<prometheus::MetricFamily>& families);

}  // namespace api::http
