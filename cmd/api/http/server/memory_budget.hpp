#pragma once

// A bound on the memory that requests hold together across every connection of a listener: the
// bytes read and not yet parsed, and the parsed head and body of a request until it is answered.
// A connection that would need more than what is left is refused instead of growing, so that many
// unfinished heads or bodies, each within its own limit, cannot take the process past the
// memory it is given.

#include <atomic>
#include <cstddef>

namespace api::http {

class MemoryBudget {
 public:
  // A share above this is large: it may fill the budget only to seven eighths of its limit. The
  // last eighth is kept for shares that stay small, so that large unfinished requests, however
  // many, do not get every small one refused as well.
  static constexpr std::size_t largeShare = 64 << 10;

  explicit MemoryBudget(std::size_t limit) : limit(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::size_t Limit() const { return limit; }
  std::size_t Held() const { return held.load(std::memory_order_relaxed); }

  // One connection's share. Without a budget every size fits. Used on the connection's own
  // thread; the budget it draws on is shared by every thread.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(MemoryBudget* budget) : budget(budget) {}
    ~Lease() { Resize(0); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Makes the share bytes. Growing fails when the budget has not that much left (for a large
    // share, below its seven eighths); the share then stays as it was. Shrinking always succeeds.
    bool Resize(std::size_t bytes);
    std::size_t Size() const { return size; }

   private:
    MemoryBudget* budget = nullptr;
    std::size_t size = 0;
  };

 private:
  bool take(std::size_t bytes, std::size_t ceiling);
  void giveBack(std::size_t bytes) { held.fetch_sub(bytes, std::memory_order_relaxed); }

  const std::size_t limit;
  std::atomic<std::size_t> held{0};
};

}  // namespace api::http
