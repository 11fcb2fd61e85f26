#include "cmd/api/http/random.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace api::http {
namespace {

TEST(RandomIntN, EveryValueInRangeTurnsUpAboutEquallyOften) {
  for (std::int64_t n : {1, 2, 3, 7, 10, 1000}) {
    SCOPED_TRACE(n);
    const std::int64_t draws = std::max<std::int64_t>(20000, 200 * n);
    std::vector<std::int64_t> counts(n);
    for (std::int64_t i = 0; i < draws; ++i) {
      std::int64_t v = random::IntN(n);
      ASSERT_GE(v, 0);
      ASSERT_LT(v, n);
      ++counts[v];
    }
    // Far wider than chance would ever stray; a value never drawn or drawn twice as often as it
    // should be still fails.
    const double expected = static_cast<double>(draws) / n;
    for (std::int64_t v = 0; v < n; ++v) {
      EXPECT_GT(counts[v], expected * 0.5) << v;
      EXPECT_LT(counts[v], expected * 1.5) << v;
    }
  }
}

// With n = 3 * 2^61, taking a 64-bit draw modulo n would land in [0, 2^62) three times in four
// instead of two times in three.
TEST(RandomIntN, LargeBoundsAreNotBiasedTowardsSmallValues) {
  const std::int64_t n = std::int64_t{3} << 61;
  constexpr int draws = 20000;
  int low = 0;
  for (int i = 0; i < draws; ++i) {
    std::int64_t v = random::IntN(n);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, n);
    low += v < (std::int64_t{1} << 62);
  }
  EXPECT_NEAR(static_cast<double>(low) / draws, 2.0 / 3.0, 0.03);
}

TEST(RandomIntN, LargestBoundStaysInRange) {
  const std::int64_t n = std::numeric_limits<std::int64_t>::max();
  for (int i = 0; i < 1000; ++i) {
    std::int64_t v = random::IntN(n);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, n);
  }
}

TEST(RandomIntN, RejectsBoundsBelowOne) {
  EXPECT_THROW(random::IntN(0), std::invalid_argument);
  EXPECT_THROW(random::IntN(-5), std::invalid_argument);
}

TEST(RandomFloat32, UniformOverTheUnitIntervalOnA24BitGrid) {
  constexpr int draws = 100000;
  constexpr int buckets = 10;
  std::vector<int> counts(buckets);
  double sum = 0;
  for (int i = 0; i < draws; ++i) {
    float f = random::Float32();
    ASSERT_GE(f, 0.0f);
    ASSERT_LT(f, 1.0f);
    // Exactly k / 2^24: nothing finer, so no draw can round up to 1.
    double scaled = static_cast<double>(f) * (1 << 24);
    ASSERT_EQ(scaled, std::floor(scaled)) << f;
    sum += f;
    ++counts[static_cast<int>(f * buckets)];
  }
  EXPECT_NEAR(sum / draws, 0.5, 0.01);
  for (int b = 0; b < buckets; ++b) {
    EXPECT_NEAR(counts[b], draws / buckets, draws / buckets * 0.1) << b;
  }
}

// Runs are meant to repeat: a process starts from the unseeded generator's state every time. The
// check runs in a freshly started copy of this binary, where nothing has drawn yet.
TEST(RandomDeathTest, FreshProcessStartsFromTheFixedState) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::mt19937_64 reference;
        bool same = true;
        for (int i = 0; i < 16; ++i) {
          float want = static_cast<float>(reference() >> 40) * 0x1p-24f;
          same = same && random::Float32() == want;
        }
        std::_Exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A seed starts the generator over: the same seed gives the same draws, another seed others, and
// the generator's own default seed gives the fixed state a fresh process starts from.
TEST(RandomSeed, SameSeedSameDraws) {
  auto draws = [](std::uint64_t seed) {
    random::Seed(seed);
    std::vector<std::int64_t> out;
    for (int i = 0; i < 32; ++i) out.push_back(random::IntN(500));
    return out;
  };
  const std::vector<std::int64_t> seven = draws(7);
  EXPECT_EQ(draws(7), seven);
  EXPECT_NE(draws(8), seven);
  std::mt19937_64 fresh;
  std::vector<std::int64_t> expected;
  for (int i = 0; i < 32; ++i) expected.push_back(static_cast<std::int64_t>(fresh() % 500));
  EXPECT_EQ(draws(std::mt19937_64::default_seed), expected);
}

// Mostly for the thread sanitiser: draws from many threads share one generator.
TEST(RandomConcurrency, DrawsFromManyThreadsStayInRange) {
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 20000; ++i) {
        std::int64_t v = random::IntN(10);
        float f = random::Float32();
        bad[t] += v < 0 || v >= 10 || f < 0 || f >= 1;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace api::http
