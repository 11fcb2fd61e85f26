#pragma once

// The operator listener's routes: GET /metrics (Prometheus text format 0.0.4), GET /healthz
// (liveness) and GET /readyz (readiness). Nothing there is logged or counted.

#include <memory>

namespace api::http {

class Mux;
class Server;

// The routes for s, which must outlive them.
std::shared_ptr<Mux> BuildOperatorRoutes(Server& s);

}  // namespace api::http
