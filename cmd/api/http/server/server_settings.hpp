#pragma once

// What one HTTP server is given: its address, deadlines, limits and shutdown timing.

#include "cmd/api/http/server/listen_address.hpp"
#include "cmd/api/http/server/memory_budget.hpp"

#include <chrono>
#include <cstddef>
#include <memory>

namespace api::http {

struct ServerSettings {
  ListenAddress Address;  // ":8080"
  std::chrono::steady_clock::duration ReadTimeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration WriteTimeout = std::chrono::seconds(30);
  std::size_t MaxBodyBytes = 1 << 20;
  std::size_t MaxHeaderBytes = 1 << 20;
  // What this listener's requests may hold together, read or parsed, until each is answered; a
  // request that would need more is refused with 503. Null: only the limits above.
  std::shared_ptr<MemoryBudget> Budget;
  // The most connections open at once; while there are that many, accepting pauses and new
  // connections wait in the listen queue. 0: no cap but the descriptor limit.
  std::size_t MaxConnections = 0;
  // At the cap, a connection that is waiting in the listen queue takes the place of an open one
  // that only holds it (EvictOne) instead of waiting: for a listener whose requests are answered
  // at once, such as probes, that must get through whatever idle or slow connections hold it.
  bool EvictAtCap = false;
  // How long a connection that has sent nothing yet is left open at shutdown while other requests
  // finish; once none is in progress it is closed at once.
  std::chrono::steady_clock::duration NewConnectionGrace = std::chrono::seconds(5);
  std::chrono::steady_clock::duration ShutdownPollInterval = std::chrono::milliseconds(500);
};

}  // namespace api::http
