#include "cmd/api/http/server/memory_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

namespace api::http {
namespace {

TEST(MemoryBudget, LeasesGrowWithinTheLimitAndGiveBackWhenTheyGo) {
  MemoryBudget budget(1000);
  {
    MemoryBudget::Lease a(&budget);
    MemoryBudget::Lease b(&budget);
    EXPECT_TRUE(a.Resize(600));
    EXPECT_FALSE(b.Resize(401));  // 1001 together
    EXPECT_EQ(b.Size(), 0u);      // a failed growth leaves the share as it was
    EXPECT_TRUE(b.Resize(400));
    EXPECT_EQ(budget.Held(), 1000u);
    EXPECT_FALSE(a.Resize(601));
    EXPECT_EQ(a.Size(), 600u);
    EXPECT_TRUE(a.Resize(100));  // shrinking gives the difference back
    EXPECT_EQ(budget.Held(), 500u);
    EXPECT_TRUE(b.Resize(900));
  }
  EXPECT_EQ(budget.Held(), 0u);
}

// Large shares stop at seven eighths of the limit; small ones may still use the rest.
TEST(MemoryBudget, TheLastEighthIsKeptForSmallShares) {
  constexpr std::size_t large = MemoryBudget::largeShare + 1;
  MemoryBudget budget(16 * large);
  std::vector<std::optional<MemoryBudget::Lease>> leases(20);
  std::size_t granted = 0;
  for (auto& l : leases) {
    l.emplace(&budget);
    if (l->Resize(large)) ++granted;
  }
  EXPECT_EQ(granted, 14u);  // 16 - 16/8
  MemoryBudget::Lease small(&budget);
  EXPECT_TRUE(small.Resize(MemoryBudget::largeShare));
  EXPECT_FALSE(small.Resize(large));  // growing large, it meets the large shares' ceiling
  EXPECT_EQ(small.Size(), MemoryBudget::largeShare);
}

TEST(MemoryBudget, WithoutABudgetEverySizeFits) {
  MemoryBudget::Lease unbounded;
  EXPECT_TRUE(unbounded.Resize(std::size_t{1} << 40));
  EXPECT_EQ(unbounded.Size(), std::size_t{1} << 40);
}

// Threads that grow and shrink leases at once never hold more than the limit together, and
// everything comes back.
TEST(MemoryBudget, RacingLeasesNeverPassTheLimit) {
  constexpr std::size_t limit = 10'000;
  MemoryBudget budget(limit);
  std::atomic<bool> overshot{false};
  std::atomic<std::size_t> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      MemoryBudget::Lease lease(&budget);
      for (int i = 0; i < 20'000; ++i) {
        std::size_t want = static_cast<std::size_t>((i * 7919 + t * 104729) % 3000);
        if (lease.Resize(want) && want > 0) granted.fetch_add(1, std::memory_order_relaxed);
        if (budget.Held() > limit) overshot = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overshot);
  EXPECT_GT(granted.load(), 0u);
  EXPECT_EQ(budget.Held(), 0u);
}

}  // namespace
}  // namespace api::http
