// The pause shared by the accept loops: its doubling, one logged line per pause however many loops
// fail, and which successes start it over. The clock is passed in, so no test waits.

#include "cmd/api/http/server/accept_backoff.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace api::http {
namespace {

using std::chrono::milliseconds;
using Clock = AcceptBackoff::Clock;

// Fails once at the end of each pause, as a lone accept loop does, and returns the logged delays.
std::vector<long> FailAtEachRetry(AcceptBackoff& backoff, Clock::time_point& now, int times) {
  std::vector<long> logged;
  for (int i = 0; i < times; ++i) {
    auto pause = backoff.Failed(now);
    EXPECT_TRUE(pause.Log);
    logged.push_back(pause.Delay.count());
    now += pause.Delay;
  }
  return logged;
}

TEST(AcceptBackoff, DoublesFromFiveMillisecondsUpToOneSecond) {
  AcceptBackoff backoff;
  auto now = Clock::now();
  EXPECT_EQ(FailAtEachRetry(backoff, now, 12),
            (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000, 1000}));
}

TEST(AcceptBackoff, OtherLoopsWaitOutThePauseWithoutLogging) {
  AcceptBackoff backoff;
  auto start = Clock::now();
  auto first = backoff.Failed(start);
  EXPECT_TRUE(first.Log);
  EXPECT_EQ(first.Delay, milliseconds(5));
  auto other = backoff.Failed(start + milliseconds(2));
  EXPECT_FALSE(other.Log);
  EXPECT_EQ(other.Delay, milliseconds(3));
  // Once the pause is over the next failure is the next step, logged once.
  auto next = backoff.Failed(start + milliseconds(5));
  EXPECT_TRUE(next.Log);
  EXPECT_EQ(next.Delay, milliseconds(10));
}

TEST(AcceptBackoff, SuccessOfAnAcceptStartedBeforeTheFailuresDoesNotStartOver) {
  // Two loops: one's accept takes the last descriptor, the other's fails, and the success is
  // reported after the failure. Nothing has been freed, so the pauses keep growing.
  AcceptBackoff backoff;
  auto now = Clock::now();
  auto startedEarly = backoff.Take();
  EXPECT_EQ(FailAtEachRetry(backoff, now, 1), std::vector<long>{5});
  backoff.Succeeded(startedEarly);
  EXPECT_EQ(FailAtEachRetry(backoff, now, 2), (std::vector<long>{10, 20}));
}

TEST(AcceptBackoff, SuccessOfAnAcceptStartedDuringTheFailuresStartsOver) {
  AcceptBackoff backoff;
  auto now = Clock::now();
  EXPECT_EQ(FailAtEachRetry(backoff, now, 3), (std::vector<long>{5, 10, 20}));
  auto startedDuring = backoff.Take();
  backoff.Succeeded(startedDuring);
  EXPECT_EQ(FailAtEachRetry(backoff, now, 2), (std::vector<long>{5, 10}));
  // Also when the success comes before the pause a loop is waiting out has ended: the next
  // failure starts a pause of its own.
  EXPECT_TRUE(backoff.Failed(now).Log);
  auto duringPause = backoff.Take();
  backoff.Succeeded(duringPause);
  auto pause = backoff.Failed(now + milliseconds(1));
  EXPECT_TRUE(pause.Log);
  EXPECT_EQ(pause.Delay, milliseconds(5));
}

TEST(AcceptBackoff, ATicketFromAnEarlierRunDoesNotEndALaterOne) {
  AcceptBackoff backoff;
  auto now = Clock::now();
  FailAtEachRetry(backoff, now, 2);
  auto firstRun = backoff.Take();
  auto sameRun = backoff.Take();
  backoff.Succeeded(firstRun);  // ends the first run
  backoff.Succeeded(sameRun);   // the run it saw is over already: no effect on the next one
  EXPECT_EQ(FailAtEachRetry(backoff, now, 1), std::vector<long>{5});
  backoff.Succeeded(sameRun);
  EXPECT_EQ(FailAtEachRetry(backoff, now, 1), std::vector<long>{10});
}

}  // namespace
}  // namespace api::http
