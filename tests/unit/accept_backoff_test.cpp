// The pause of the accept loop while accepts fail for want of resources: its doubling, its cap,
// its start over once an accept goes through, and the line each pause logs.

#include "cmd/api/http/server/accept_backoff.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace api::http {
namespace {

using std::chrono::milliseconds;

// The delays of times failures in a row.
std::vector<long> FailInARow(AcceptBackoff& backoff, int times) {
  std::vector<long> delays;
  for (int i = 0; i < times; ++i) delays.push_back(backoff.Failed().count());
  return delays;
}

TEST(AcceptBackoff, DoublesFromFiveMillisecondsUpToOneSecond) {
  AcceptBackoff backoff;
  EXPECT_EQ(FailInARow(backoff, 12),
            (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000, 1000}));
}

TEST(AcceptBackoff, AnAcceptThatGoesThroughStartsOver) {
  AcceptBackoff backoff;
  EXPECT_EQ(FailInARow(backoff, 3), (std::vector<long>{5, 10, 20}));
  backoff.Succeeded();
  EXPECT_EQ(FailInARow(backoff, 2), (std::vector<long>{5, 10}));
  // Also from the cap, and more than once.
  FailInARow(backoff, 10);
  backoff.Succeeded();
  backoff.Succeeded();
  EXPECT_EQ(FailInARow(backoff, 1), std::vector<long>{5});
}

TEST(AcceptBackoff, SuccessesWithoutFailuresChangeNothing) {
  AcceptBackoff backoff;
  for (int i = 0; i < 3; ++i) backoff.Succeeded();
  EXPECT_EQ(FailInARow(backoff, 2), (std::vector<long>{5, 10}));
}

TEST(AcceptRetryLine, NamesTheErrorAndTheDelayInItsUnit) {
  // tests/e2e/test_exhaustion.py reads these lines from the service's standard error.
  struct Case {
    long DelayMs;
    std::string Want;
  };
  const Case cases[] = {
      {5, "http: Accept error: accept tcp 127.0.0.1:8080: accept4: too many open files; "
          "retrying in 5ms"},
      {640, "http: Accept error: accept tcp 127.0.0.1:8080: accept4: too many open files; "
            "retrying in 640ms"},
      {1000, "http: Accept error: accept tcp 127.0.0.1:8080: accept4: too many open files; "
             "retrying in 1s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AcceptRetryLine("accept tcp 127.0.0.1:8080: accept4: too many open files",
                              milliseconds(c.DelayMs)),
              c.Want);
  }
}

}  // namespace
}  // namespace api::http
