#include "cmd/api/http/operator/descriptor_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

namespace api::http {
namespace {

TEST(DescriptorPlan, TheServiceStopsShortOfTheLimitByTheOperatorsShareAndAReserve) {
  struct Case {
    std::size_t soft, open;
    bool withOperator;
    std::size_t operatorConns, serviceConns;
  };
  const Case cases[] = {
      {20'000, 30, true, 1024, 20'000 - 30 - ownFilesReserve - 1024},
      {256, 30, true, 32, 256 - 30 - ownFilesReserve - 32},
      {1024, 30, true, 128, 1024 - 30 - ownFilesReserve - 128},
      {20'000, 30, false, 0, 20'000 - 30 - ownFilesReserve},
      {64, 30, true, 8, 1},    // a limit too small to keep a reserve: one connection all the same
      {0, 30, true, 1024, 0},  // no limit: no cap on the service
  };
  for (const auto& c : cases) {
    auto plan = PlanDescriptors(c.soft, c.open, c.withOperator);
    EXPECT_EQ(plan.OperatorConnections, c.operatorConns) << c.soft;
    EXPECT_EQ(plan.ServiceConnections, c.serviceConns) << c.soft;
    if (c.soft > c.open + ownFilesReserve + c.operatorConns) {
      // Both listeners at their caps leave the reserve free.
      EXPECT_EQ(c.soft - (c.open + plan.ServiceConnections + plan.OperatorConnections),
                ownFilesReserve);
    }
  }
}

TEST(DescriptorPlan, ReadsThisProcesssLimitAndDescriptors) {
  EXPECT_GE(OpenDescriptors(), 3u);  // at least stdin, stdout, stderr
  std::size_t soft = DescriptorSoftLimit();
  if (soft != 0) {
    EXPECT_GT(soft, OpenDescriptors());
  }
}

// The table is grown ahead so that accepting later never has to; the duplicate that grows it must
// not stay open.
TEST(DescriptorPlan, ReservedTableHoldsWhatWasAskedWithinTheLimit) {
  const std::size_t before = ReserveDescriptorTable(0);  // reads the size, grows nothing
  ASSERT_GT(before, 0u) << "FDSize of /proc/self/status";
  const std::size_t open = OpenDescriptors();
  const std::size_t soft = DescriptorSoftLimit();
  const std::size_t want = soft == 0 ? 4096 : std::min<std::size_t>(soft, 4096);
  ASSERT_GT(want, before) << "the table is already as large as this test can ask for";

  EXPECT_GE(ReserveDescriptorTable(want), want);
  EXPECT_EQ(OpenDescriptors(), open);
}

}  // namespace
}  // namespace api::http
