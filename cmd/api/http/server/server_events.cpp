#include "cmd/api/http/server/server_events.hpp"

namespace api::http {

ServerEvents& NoServerEvents() {
  // Stateless: one instance serves every server that nobody counts.
  static ServerEvents none;
  return none;
}

}  // namespace api::http
