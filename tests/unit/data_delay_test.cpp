// The delay of GET /data: 0–499 ms, a whole number, drawn by the process's one generator once the
// request holds its token, and slept from there (README, "What it answers" and "The rules").
//
// The seeds below were picked for their draws: a run with --random-seed repeats them, so a table
// of seeds pins both the range and what the handler's draw is given.

#include "cmd/api/http/handlers.hpp"
#include "cmd/api/http/http.hpp"
#include "cmd/api/http/random.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "tests/unit/live_server.hpp"

namespace api::http {
namespace {

using namespace std::chrono_literals;
using namespace testing::live;

// What the service's own settings give the handler's draw.
std::chrono::milliseconds DefaultDraw() { return DrawDataDelay(ServiceSettings{}.MaxDataDelay); }

TEST(DataDelay, SeedsGiveTheirKnownDelays) {
  struct Case {
    std::uint64_t Seed;
    std::vector<std::int64_t> Milliseconds;  // the first draws after the seed
  };
  const Case cases[] = {
      {2180, {499}},      // the longest delay
      {923, {0}},         // the shortest: no sleep at all
      {287, {468, 470}},  // two long ones in a row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Seed);
    random::Seed(c.Seed);
    std::vector<std::int64_t> drawn;
    for (std::size_t i = 0; i < c.Milliseconds.size(); ++i) drawn.push_back(DefaultDraw().count());
    EXPECT_EQ(drawn, c.Milliseconds);
  }
}

// Every whole millisecond from 0 to 499 turns up, and nothing outside: 200,000 draws leave each
// of the 500 values about 400 times, so one that never comes is no chance.
TEST(DataDelay, EveryMillisecondFromZeroTo499AndNoOther) {
  random::Seed(1);
  std::vector<int> counts(501);
  std::int64_t least = 1000;
  std::int64_t most = -1;
  for (int i = 0; i < 200000; ++i) {
    const std::int64_t ms = DefaultDraw().count();
    least = std::min(least, ms);
    most = std::max(most, ms);
    if (ms >= 0 && ms <= 500) ++counts[static_cast<std::size_t>(ms)];
  }
  EXPECT_EQ(least, 0);
  EXPECT_EQ(most, 499);
  EXPECT_EQ(counts[500], 0);
  for (std::size_t ms = 0; ms < 500; ++ms) EXPECT_GT(counts[ms], 0) << ms << " ms never drawn";
}

// At a limit of 1 a request waits for the token; its delay begins once it holds it, so the time
// from its admission to its answer is at least its own draw, however long it waited. A delay
// counted from its arrival would be spent, wholly or in part, while it waited.
TEST(DataDelay, SleptFromTheAdmissionNotFromTheArrival) {
  // Behind a token the test holds: the admission is the release, exactly.
  {
    SCOPED_TRACE("behind a token the test holds");
    LiveServer srv(1);
    ASSERT_NE(srv.Port(), 0);
    HeldToken only = srv.Hold();
    auto limiter = srv.CurrentLimiter();
    random::Seed(2180);  // the first draw: 499 ms
    Client c(srv.Port());
    ASSERT_TRUE(c.Send(Get("/data")));
    ASSERT_TRUE(Eventually([&] { return LiveServer::Of(limiter).NeedToken() == 1; }));
    std::this_thread::sleep_for(700ms);  // longer than any delay
    const auto admitted = Clock::now();
    only.Release();
    auto a = c.Read();
    const auto answered = Clock::now();
    ASSERT_TRUE(a) << c.Problem();
    EXPECT_EQ(a->Status, 200) << *a;
    EXPECT_GE(answered - admitted, 499ms) << Seconds(answered - admitted) << " s";
  }
  // Behind a request being served: the second is admitted when the first gives its token back,
  // just before the first's answer goes out.
  {
    SCOPED_TRACE("behind a request being served");
    LiveServer srv(1);
    ASSERT_NE(srv.Port(), 0);
    auto limiter = srv.CurrentLimiter();
    random::Seed(287);  // the first draw 468 ms, the second 470 ms
    Client first(srv.Port());
    Client second(srv.Port());
    ASSERT_TRUE(first.Send(Get("/data")));
    ASSERT_TRUE(Eventually([&] { return LiveServer::Of(limiter).ActiveCount() == 1; }));
    // Past the first's fault stage, which draws nothing while nobody waits.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(second.Send(Get("/data")));
    ASSERT_TRUE(Eventually([&] { return LiveServer::Of(limiter).NeedToken() == 1; }));
    auto a = first.Read();
    const auto firstAnswered = Clock::now();
    auto b = second.Read();
    const auto secondAnswered = Clock::now();
    ASSERT_TRUE(a && b) << first.Problem() << second.Problem();
    EXPECT_EQ(a->Status, 200) << *a;
    EXPECT_EQ(b->Status, 200) << *b;
    // The first's answer reaches the test a moment after the token went back; 100 ms of its
    // 470 ms are left for that. Counted from its arrival, the second would answer about 100 ms
    // after the first.
    EXPECT_GE(secondAnswered - firstAnswered, 470ms - 100ms)
        << Seconds(secondAnswered - firstAnswered) << " s";
  }
}

}  // namespace
}  // namespace api::http
