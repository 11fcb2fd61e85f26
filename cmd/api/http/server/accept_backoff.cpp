#include "cmd/api/http/server/accept_backoff.hpp"

#include <algorithm>
#include <mutex>

namespace api::http {

AcceptBackoff::Pause AcceptBackoff::Failed(Clock::time_point now) {
  std::lock_guard lock(mutex);
  if (now < retryAt) {
    // Another loop started this pause: wait out what is left of it.
    return {std::chrono::ceil<std::chrono::milliseconds>(retryAt - now), false};
  }
  if (delay.count() == 0) {
    delay = std::chrono::milliseconds(5);
    run.fetch_add(1, std::memory_order_release);
  } else {
    delay = std::min(delay * 2, std::chrono::milliseconds(1000));
  }
  retryAt = now + delay;
  return {delay, true};
}

void AcceptBackoff::Succeeded(Ticket ticket) {
  // Started while accepts went through: it cannot tell whether a run that began since has ended.
  // This is the path of every connection in normal operation.
  if (ticket % 2 == 0) return;
  std::lock_guard lock(mutex);
  if (run.load(std::memory_order_relaxed) != ticket) return;  // another loop has started over
  delay = std::chrono::milliseconds(0);
  retryAt = {};
  run.fetch_add(1, std::memory_order_release);
}

}  // namespace api::http
