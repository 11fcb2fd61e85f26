/*
 * Leases take their growth from one shared atomic count and give back what they shrink by, without
 * a lock.
 */
#include "cmd/api/http/server/memory_budget.hpp"

namespace api::http {

bool MemoryBudget::take(std::size_t bytes, std::size_t ceiling) {
  std::size_t now = held.load(std::memory_order_relaxed);
  do {
    // Small shares may have taken held past a large share's ceiling, where ceiling - now would
    // wrap.
    if (now > ceiling || bytes > ceiling - now) return false;
  } while (!held.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

bool MemoryBudget::Lease::Resize(std::size_t bytes) {
  if (!budget) {
    size = bytes;
    return true;
  }
  if (bytes > size) {
    // The whole new share decides, not the growth: going from 60 to 70 KiB counts as large.
    std::size_t ceiling = bytes > largeShare ? budget->limit - budget->limit / 8 : budget->limit;
    if (!budget->take(bytes - size, ceiling)) return false;
  } else {
    budget->giveBack(size - bytes);
  }
  size = bytes;
  return true;
}

}  // namespace api::http
