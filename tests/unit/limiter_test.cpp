// The concurrency limiter: admission up to the limit, waiting and counting the rest, releases,
// token identities and their rendering, failures of the random source, the limiter's lifetime,
// a backlog, and calls from many threads at once.

#include "cmd/api/http/limiter.hpp"
#include "tests/unit/test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace api::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using boost::system::result;
using namespace std::chrono;
using namespace std::chrono_literals;

using Grant = std::future<result<TokenRef>>;

// Whether s has the shape of pattern, where '#' stands for any digit.
bool Shaped(std::string_view s, std::string_view pattern) {
  if (s.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool ok = pattern[i] == '#' ? (s[i] >= '0' && s[i] <= '9') : s[i] == pattern[i];
    if (!ok) return false;
  }
  return true;
}

// A timestamped diagnostic line: "YYYY/MM/DD HH:MM:SS " and text.
bool IsLogLine(std::string_view line, std::string_view text) {
  constexpr std::string_view stamp = "####/##/## ##:##:## ";
  return line.size() == stamp.size() + text.size() && Shaped(line.substr(0, stamp.size()), stamp) &&
         line.substr(stamp.size()) == text;
}

// The line logged for a token released while not in use: its rendering is checked on its own
// below, here only its shape: "&{<id> YYYY-MM-DD HH:MM:SS[.fraction] +0000 UTC}".
bool IsNotInUseLine(std::string_view line, const std::string& id) {
  const std::string head =
      "####/##/## ##:##:## unable to release token &{" + id + " ####-##-## ##:##:##";
  constexpr std::string_view tail = " +0000 UTC} - not in use";
  if (line.size() < head.size() + tail.size()) return false;
  if (!Shaped(line.substr(0, head.size()), head)) return false;
  if (line.substr(line.size() - tail.size()) != tail) return false;
  auto fraction = line.substr(head.size(), line.size() - head.size() - tail.size());
  if (fraction.empty()) return true;
  return fraction.size() >= 2 && fraction.size() <= 10 && fraction[0] == '.' &&
         Shaped(fraction.substr(1), std::string(fraction.size() - 1, '#')) &&
         fraction.back() != '0';
}

bool Ready(Grant& g) { return g.wait_for(0s) == std::future_status::ready; }

// One limiter on a single-threaded io_context that the test drives by hand, so that every step is
// deterministic. Every test must leave the limiter reachable by nothing but its handle: dropping
// the handle then frees the manager and leaves no work behind.
class LimiterTest : public testing::Test {
 protected:
  void Make(std::int64_t limit) {
    auto made = NewMaxConcurrencyRateLimiter(ctx.get_executor(), limit);
    ASSERT_TRUE(made) << made.error().message();
    limiter = std::move(*made);
    manager = dynamic_cast<Manager*>(limiter.get());
    ASSERT_NE(manager, nullptr);
    watch = manager->weak_from_this();
    Drain();
  }

  void TearDown() override {
    if (!limiter) return;
    limiter.reset();
    Drain();
    EXPECT_TRUE(watch.expired()) << "the manager outlived its last handle";
    EXPECT_TRUE(ctx.stopped()) << "work is left on the io_context after the limiter went away";
  }

  void Drain() { api::http::Drain(ctx); }

  Grant Acquire() {
    auto g = asio::co_spawn(ctx, limiter->Acquire(), asio::use_future);
    Drain();
    return g;
  }

  // A token that must be granted without waiting.
  TokenRef AcquireNow() {
    Grant g = Acquire();
    return Take(g);
  }

  // The token of an Acquire that must have returned by now.
  TokenRef Take(Grant& g) {
    if (!Ready(g)) {
      ADD_FAILURE() << "the waiting Acquire has not returned";
      return nullptr;
    }
    auto r = g.get();
    if (!r) {
      ADD_FAILURE() << "Acquire failed: " << r.error().message();
      return nullptr;
    }
    return *r;
  }

  void Release(TokenRef t) {
    limiter->Release(std::move(t));
    Drain();
  }

  asio::io_context ctx;  // declared first: outlives the limiter
  std::shared_ptr<RateLimiter> limiter;
  Manager* manager = nullptr;
  std::weak_ptr<Manager> watch;
};

TEST(NewMaxConcurrencyRateLimiter, RejectsLimitsBelowOne) {
  asio::io_context ctx;
  for (std::int64_t bad : {0LL, -5LL}) {
    SCOPED_TRACE(bad);
    auto made = NewMaxConcurrencyRateLimiter(ctx.get_executor(), bad);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), LimiterErrc::invalidRateLimit);
    EXPECT_EQ(made.error().message(), "invalid rate limit");
  }
  EXPECT_EQ(ctx.poll(), 0u) << "a rejected limiter must not start a loop";
  auto ok = NewMaxConcurrencyRateLimiter(ctx.get_executor(), 1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(dynamic_cast<Manager*>(ok->get())->Limit(), 1);
  ok->reset();
  Drain(ctx);
  EXPECT_TRUE(ctx.stopped());
}

TEST_F(LimiterTest, GrantsUpToTheLimitThenWaitsForAReleaseAndGrantsAFreshToken) {
  Make(10);
  std::vector<TokenRef> held;
  std::set<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    held.push_back(AcquireNow());
    ASSERT_NE(held.back(), nullptr);
    ids.insert(held.back()->ID);
  }
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_EQ(manager->ActiveCount(), 10u);
  EXPECT_EQ(limiter->LimitExceededPerc(), 0.0f);

  Grant eleventh = Acquire();
  EXPECT_FALSE(Ready(eleventh));
  EXPECT_FLOAT_EQ(limiter->LimitExceededPerc(), 0.1f);
  EXPECT_EQ(manager->NeedToken(), 1);

  TokenRef released = held.front();
  held.erase(held.begin());
  Release(released);
  TokenRef fresh = Take(eleventh);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, released);
  EXPECT_NE(fresh->ID, released->ID);
  EXPECT_EQ(ids.count(fresh->ID), 0u) << "a granted token is never handed out again";
  EXPECT_EQ(limiter->LimitExceededPerc(), 0.0f);
  EXPECT_EQ(manager->ActiveCount(), 10u);

  held.push_back(fresh);
  for (auto& t : held) Release(t);
  EXPECT_EQ(manager->ActiveCount(), 0u);
}

TEST_F(LimiterTest, CountsEveryWaiterAgainstTheLimit) {
  Make(1);
  TokenRef t = AcquireNow();
  std::vector<Grant> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(Acquire());
  for (auto& g : waiting) EXPECT_FALSE(Ready(g));
  EXPECT_FLOAT_EQ(limiter->LimitExceededPerc(), 3.0f);

  // Each release admits exactly one waiter, oldest first.
  std::set<std::string> ids{t->ID};
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    Release(t);
    t = Take(waiting[i]);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(ids.insert(t->ID).second);
    for (std::size_t j = i + 1; j < waiting.size(); ++j) EXPECT_FALSE(Ready(waiting[j]));
    EXPECT_FLOAT_EQ(limiter->LimitExceededPerc(), static_cast<float>(waiting.size() - i - 1));
    EXPECT_EQ(manager->ActiveCount(), 1u);
  }
  Release(t);
  EXPECT_EQ(manager->ActiveCount(), 0u);
  EXPECT_EQ(manager->NeedToken(), 0);
}

TEST_F(LimiterTest, ReleasingATokenTwiceLogsAndChangesNothing) {
  Make(2);
  TokenRef t = AcquireNow();
  TokenRef other = AcquireNow();
  Release(t);
  testing::internal::CaptureStderr();
  Release(t);
  auto lines = Lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(IsNotInUseLine(lines[0], t->ID)) << lines[0];
  EXPECT_NE(lines[0].find(FormatToken(*t)), std::string::npos) << lines[0];
  EXPECT_EQ(manager->ActiveCount(), 1u);

  // The limiter goes on working: the freed slot can be taken and the limit still holds.
  TokenRef next = AcquireNow();
  ASSERT_NE(next, nullptr);
  Grant blocked = Acquire();
  EXPECT_FALSE(Ready(blocked));
  Release(other);
  TokenRef last = Take(blocked);
  Release(next);
  Release(last);
  EXPECT_EQ(manager->ActiveCount(), 0u);
  EXPECT_EQ(manager->NeedToken(), 0);
}

TEST_F(LimiterTest, ReleasingNothingLogsAndChangesNothing) {
  Make(1);
  TokenRef t = AcquireNow();
  Grant waiter = Acquire();
  testing::internal::CaptureStderr();
  Release(nullptr);
  auto lines = Lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(IsLogLine(lines[0], "cannot release a nil token")) << lines[0];
  EXPECT_EQ(manager->ActiveCount(), 1u);
  EXPECT_EQ(manager->NeedToken(), 1);
  EXPECT_FALSE(Ready(waiter));

  Release(t);
  Release(Take(waiter));
  EXPECT_EQ(manager->ActiveCount(), 0u);
}

// ReleaseAll empties the active set at once; the tokens it drops then reach the loop as releases
// of tokens no longer in use. It does not wake waiters.
TEST_F(LimiterTest, ReleaseAllDropsEveryActiveToken) {
  Make(3);
  std::vector<TokenRef> held;
  for (int i = 0; i < 3; ++i) held.push_back(AcquireNow());
  Grant waiter = Acquire();
  ASSERT_EQ(manager->NeedToken(), 1);

  testing::internal::CaptureStderr();
  limiter->ReleaseAll();
  EXPECT_EQ(manager->ActiveCount(), 0u);
  Drain();
  auto lines = Lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 3u);
  std::set<std::string> logged;
  for (const auto& line : lines) {
    for (const auto& t : held) {
      if (IsNotInUseLine(line, t->ID)) logged.insert(t->ID);
    }
  }
  EXPECT_EQ(logged.size(), 3u) << lines[0] << "\n" << lines[1] << "\n" << lines[2];
  EXPECT_EQ(manager->NeedToken(), 1);
  EXPECT_EQ(manager->ActiveCount(), 0u);
  EXPECT_FALSE(Ready(waiter));

  // The holders' own releases come too late and are only logged.
  testing::internal::CaptureStderr();
  for (auto& t : held) Release(t);
  EXPECT_EQ(Lines(testing::internal::GetCapturedStderr()).size(), 3u);

  // The next grant goes to the old waiter, who is first in line; a newcomer then waits in its
  // place and is served by the next release.
  Grant newcomer = Acquire();
  TokenRef late = Take(waiter);
  ASSERT_NE(late, nullptr);
  EXPECT_FALSE(Ready(newcomer));
  EXPECT_EQ(manager->NeedToken(), 1);
  EXPECT_EQ(manager->ActiveCount(), 1u);
  Release(late);
  Release(Take(newcomer));
  EXPECT_EQ(manager->ActiveCount(), 0u);
  EXPECT_EQ(manager->NeedToken(), 0);
}

// Lower-case canonical form of a version-4, RFC 4122 variant UUID; positions are 0-based here.
void ExpectUuidV4(const std::string& id) {
  ASSERT_EQ(id.size(), 36u) << id;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))
          << id << " at " << i;
    }
  }
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
}

TEST_F(LimiterTest, TokensAreVersion4UuidsStampedWithTheWallClock) {
  Make(5);
  auto before = system_clock::now();
  std::vector<TokenRef> held;
  for (int i = 0; i < 5; ++i) held.push_back(AcquireNow());
  auto after = system_clock::now();
  for (const auto& t : held) {
    ASSERT_NE(t, nullptr);
    ExpectUuidV4(t->ID);
    EXPECT_GE(t->CreatedAt, before - 1s);
    EXPECT_LE(t->CreatedAt, after + 1s);
  }
  for (auto& t : held) Release(t);
}

// Tokens made on several threads at once never share an ID.
TEST(MakeRandomToken, IdsAreUniqueAcrossThreads) {
  constexpr int threadCount = 4;
  constexpr int perThread = 2000;
  std::vector<std::vector<std::string>> made(threadCount);
  std::vector<std::thread> threads;
  for (int i = 0; i < threadCount; ++i) {
    threads.emplace_back([&made, i] {
      for (int k = 0; k < perThread; ++k) {
        auto t = MakeRandomToken();
        if (t) made[i].push_back((*t)->ID);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (const auto& v : made) {
    ASSERT_EQ(v.size(), static_cast<std::size_t>(perThread));
    ids.insert(v.begin(), v.end());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(threadCount * perThread));
  for (const auto& id : ids) {
    ExpectUuidV4(id);
    if (HasFailure()) break;
  }
}

TEST(FormatToken, RendersIdAndUtcTimeWithTrimmedFraction) {
  using D = sys_days;
  struct Case {
    system_clock::time_point at;
    const char* want;
  };
  const Case cases[] = {
      {D{2026y / 12 / 20} + 4h + 20min + 36s + 123456789ns, "2026-12-20 04:20:36.123456789"},
      {D{2026y / 12 / 20} + 4h + 20min + 36s + 100ms, "2026-12-20 04:20:36.1"},
      {D{2026y / 12 / 20} + 4h + 20min + 36s + 120ms, "2026-12-20 04:20:36.12"},
      {D{2026y / 12 / 20} + 4h + 20min + 36s + 123456us, "2026-12-20 04:20:36.123456"},
      {D{2026y / 12 / 20} + 4h + 20min + 36s + 1ns, "2026-12-20 04:20:36.000000001"},
      {D{2026y / 12 / 20} + 4h + 20min + 36s, "2026-12-20 04:20:36"},
      {D{2024y / 2 / 29} + 23h + 59min + 59s + 500ms, "2024-02-29 23:59:59.5"},
      {D{2027y / 1 / 1}, "2027-01-01 00:00:00"},
      {D{1970y / 1 / 1}, "1970-01-01 00:00:00"},
      {D{1970y / 1 / 1} - 500ms, "1969-12-31 23:59:59.5"},
  };
  const std::string id = "5b7ecf0e-8e77-4d6a-9e1c-2a0c0b4cfb1d";
  for (const auto& c : cases) {
    EXPECT_EQ(FormatToken(Token{id, c.at}), "&{" + id + " " + c.want + " +0000 UTC}");
  }
}

TEST(LimiterRandomSource, FailureReachesTheAcquirerAndNothingBecomesActive) {
  asio::io_context ctx;
  const error_code failure(ENOSYS, boost::system::system_category());
  auto m = newManager(ctx.get_executor(), 2);
  std::weak_ptr<Manager> watch = m;
  int calls = 0;
  m->SetTokenFactory([&]() -> result<TokenRef> {
    ++calls;
    return failure;
  });

  // Until the loop is started, an acquirer's request waits in the queue.
  auto g = asio::co_spawn(ctx, m->Acquire(), asio::use_future);
  Drain(ctx);
  EXPECT_FALSE(Ready(g));
  EXPECT_EQ(calls, 0);

  m->Start();
  Drain(ctx);
  ASSERT_TRUE(Ready(g));
  auto r = g.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), failure);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(m->ActiveCount(), 0u);
  EXPECT_EQ(m->NeedToken(), 0);

  m.reset();
  EXPECT_TRUE(watch.expired());
}

// A waiter admitted by a release whose fresh token cannot be made gets the failure instead.
TEST(LimiterRandomSource, FailureAfterAReleaseReachesTheWaiter) {
  asio::io_context ctx;
  const error_code failure(EIO, boost::system::system_category());
  auto m = newManager(ctx.get_executor(), 1);
  std::weak_ptr<Manager> watch = m;
  m->Start();
  auto first = asio::co_spawn(ctx, m->Acquire(), asio::use_future);
  Drain(ctx);
  ASSERT_TRUE(Ready(first));
  TokenRef t = *first.get();
  auto waiter = asio::co_spawn(ctx, m->Acquire(), asio::use_future);
  Drain(ctx);
  ASSERT_FALSE(Ready(waiter));

  m->SetTokenFactory([&]() -> result<TokenRef> { return failure; });
  m->Release(t);
  Drain(ctx);
  ASSERT_TRUE(Ready(waiter));
  auto r = waiter.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), failure);
  EXPECT_EQ(m->ActiveCount(), 0u);
  EXPECT_EQ(m->NeedToken(), 0);

  m.reset();
  EXPECT_TRUE(watch.expired());
}

// Requests that queued up before the loop ran are all served, also when there are more than the
// loop takes in one go on the thread that wakes it; the rest continues on the executor.
TEST(LimiterBacklog, AllQueuedRequestsAreServed) {
  constexpr int waitingCount = 2000;
  asio::io_context ctx;
  auto m = newManager(ctx.get_executor(), waitingCount);
  std::weak_ptr<Manager> watch = m;
  std::vector<Grant> grants;
  for (int i = 0; i < waitingCount; ++i)
    grants.push_back(asio::co_spawn(ctx, m->Acquire(), asio::use_future));
  Drain(ctx);
  EXPECT_EQ(m->ActiveCount(), 0u);

  m->Start();
  EXPECT_LT(m->ActiveCount(), static_cast<std::size_t>(waitingCount))
      << "Start() must not work off an arbitrarily long backlog before returning";
  Drain(ctx);
  std::set<std::string> ids;
  for (auto& g : grants) {
    ASSERT_TRUE(Ready(g));
    auto r = g.get();
    ASSERT_TRUE(r);
    ids.insert((*r)->ID);
    m->Release(*r);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(waitingCount));
  Drain(ctx);
  EXPECT_EQ(m->ActiveCount(), 0u);
  EXPECT_EQ(m->NeedToken(), 0);
  m.reset();
  EXPECT_TRUE(watch.expired());
}

// The limiter lives as long as a handle to it does: the one returned, or copies held by requests
// that hold or wait for its tokens (as when the limiter has been replaced meanwhile). Its waiters
// are still served, and when the last copy goes the manager is freed and nothing is left behind
// on the io_context.
TEST(LimiterLifetime, LivesWhileAnyHandleDoesAndIsFreedAfterTheLast) {
  asio::io_context ctx;
  auto made = NewMaxConcurrencyRateLimiter(ctx.get_executor(), 1);
  ASSERT_TRUE(made);
  std::shared_ptr<RateLimiter> handle = std::move(*made);
  std::weak_ptr<Manager> watch = dynamic_cast<Manager*>(handle.get())->weak_from_this();

  // A request's task: it keeps a handle while it waits and while it holds the token.
  struct Lease {
    std::shared_ptr<RateLimiter> limiter;
    result<TokenRef> token;
  };
  auto request = [&ctx](std::shared_ptr<RateLimiter> l) {
    return asio::co_spawn(
        ctx,
        [l]() -> Awaitable<Lease> {
          auto r = co_await l->Acquire();
          co_return Lease{l, std::move(r)};
        },
        asio::use_future);
  };
  auto holder = request(handle);
  Drain(ctx);
  ASSERT_EQ(holder.wait_for(0s), std::future_status::ready);
  Lease held = holder.get();
  ASSERT_TRUE(held.token);
  auto waiter = request(handle);
  Drain(ctx);
  ASSERT_EQ(waiter.wait_for(0s), std::future_status::timeout);

  handle.reset();
  Drain(ctx);
  EXPECT_FALSE(watch.expired()) << "freed while a holder and a waiter still refer to it";

  held.limiter->Release(*held.token);
  held = {};
  Drain(ctx);
  ASSERT_EQ(waiter.wait_for(0s), std::future_status::ready)
      << "the waiter of a dropped limiter must still be served";
  Lease late = waiter.get();
  ASSERT_TRUE(late.token);
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(dynamic_cast<Manager*>(late.limiter.get())->ActiveCount(), 1u);
  late.limiter->Release(*late.token);
  EXPECT_EQ(dynamic_cast<Manager*>(late.limiter.get())->ActiveCount(), 0u);
  late = {};
  EXPECT_TRUE(watch.expired());
  Drain(ctx);
  EXPECT_TRUE(ctx.stopped()) << "work is left on the io_context after the limiter went away";
}

// Threads that release and acquire at the same instant, round after round: whichever of them
// finds the manager loop idle runs it, and an item that arrives while the loop is about to go idle
// must not be left behind. A left-behind item stalls its caller, and then every thread at the
// next round.
TEST(LimiterConcurrency, CallsArrivingTogetherAreAllTakenUp) {
  constexpr int threadCount = 4;
  constexpr int rounds = 10000;
  // The callers' own io_contexts outlive the limiter, which may still hold a stalled acquirer.
  std::vector<std::unique_ptr<asio::io_context>> own;
  for (int i = 0; i < threadCount; ++i) own.push_back(std::make_unique<asio::io_context>());
  asio::io_context loopCtx;  // where a long backlog would continue
  auto loopWork = asio::make_work_guard(loopCtx);
  std::thread loopThread([&] { loopCtx.run(); });
  auto made = NewMaxConcurrencyRateLimiter(loopCtx.get_executor(), threadCount);
  ASSERT_TRUE(made);
  std::shared_ptr<RateLimiter> limiter = std::move(*made);
  Manager* manager = dynamic_cast<Manager*>(limiter.get());

  std::barrier start(threadCount);
  std::atomic<bool> stalled{false};
  std::atomic<int> grants{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < threadCount; ++i) {
    threads.emplace_back([&, &own = *own[i]] {
      TokenRef token;
      for (int round = 0; round < rounds && !stalled.load(); ++round) {
        start.arrive_and_wait();
        if (token) limiter->Release(std::move(token));
        auto g = asio::co_spawn(own, limiter->Acquire(), asio::use_future);
        auto deadline = steady_clock::now() + 30s;
        while (!Ready(g) && steady_clock::now() < deadline && !stalled.load()) {
          if (own.stopped()) own.restart();  // it ran out of work at the end of the last round
          own.run_one_for(10ms);
        }
        if (!Ready(g)) {
          stalled.store(true);
          break;
        }
        auto r = g.get();
        if (r) {
          token = *r;
          grants.fetch_add(1);
        }
      }
      if (stalled.load()) {
        start.arrive_and_drop();
        return;
      }
      if (token) limiter->Release(std::move(token));
    });
  }
  for (auto& t : threads) t.join();
  if (stalled.load()) {
    std::string state = manager->Describe();
    loopCtx.stop();
    loopThread.join();
    FAIL() << "an acquirer waited 30 s although every round frees its slot; " << state;
  }
  EXPECT_EQ(grants.load(), threadCount * rounds);

  // Every call has returned: the releases are taken up, except what continues on the loop's
  // executor.
  auto deadline = steady_clock::now() + 30s;
  while (manager->ActiveCount() != 0 && steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(manager->ActiveCount(), 0u);
  EXPECT_EQ(manager->NeedToken(), 0);
  limiter.reset();
  loopWork.reset();
  loopThread.join();
}

// Many tasks on a thread pool take, hold and give back tokens in random interleavings. Nobody is
// left waiting, the limit is never exceeded, and every grant is a new token.
struct StressCase {
  std::int64_t limit;
  int tasks;
  int cyclesPerTask;
};

void PrintTo(const StressCase& c, std::ostream* os) {
  *os << "limit " << c.limit << ", " << c.tasks << " tasks x " << c.cyclesPerTask << " cycles";
}

class LimiterStress : public testing::TestWithParam<StressCase> {};

TEST_P(LimiterStress, EveryAcquirerIsServedAndTheLimitHolds) {
  const auto [limit, tasks, cycles] = GetParam();
  constexpr int threadCount = 6;
  asio::io_context ctx;
  // Kept running to the end: the manager loop may continue on it after the tasks are done.
  auto poolWork = asio::make_work_guard(ctx);
  asio::io_context releasers;  // some tokens are given back from threads outside the pool
  auto releaserWork = asio::make_work_guard(releasers);

  auto made = NewMaxConcurrencyRateLimiter(ctx.get_executor(), limit);
  ASSERT_TRUE(made);
  std::shared_ptr<RateLimiter> limiter = std::move(*made);
  Manager* manager = dynamic_cast<Manager*>(limiter.get());
  std::weak_ptr<Manager> watch = manager->weak_from_this();

  std::atomic<int> finished{0}, grants{0}, failures{0}, inAcquire{0};
  std::atomic<std::int64_t> held{0}, maxHeld{0};
  std::mutex idsLock;
  std::set<std::string> ids;

  auto task = [&](unsigned seed) -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::minstd_rand rng(seed);
    asio::steady_timer timer(ex);
    auto pause = [&]() -> Awaitable<void> {
      switch (rng() % 4) {
        case 0:
          break;
        case 1:
          co_await asio::post(ex, asio::deferred);
          break;
        case 2:
          for (unsigned n = rng() % 4; n > 0; --n) co_await asio::post(ex, asio::deferred);
          break;
        default:
          timer.expires_after(microseconds(rng() % 1000));
          co_await timer.async_wait(asio::deferred);
      }
    };
    for (int i = 0; i < cycles; ++i) {
      co_await pause();
      inAcquire.fetch_add(1);
      auto r = co_await limiter->Acquire();
      inAcquire.fetch_sub(1);
      if (!r) {
        failures.fetch_add(1);
        continue;
      }
      TokenRef t = *r;
      auto now = held.fetch_add(1) + 1;
      for (auto m = maxHeld.load(); now > m && !maxHeld.compare_exchange_weak(m, now);) {
      }
      grants.fetch_add(1);
      {
        std::lock_guard g(idsLock);
        ids.insert(t->ID);
      }
      if (rng() % 8 == 0) (void)limiter->LimitExceededPerc();
      co_await pause();
      held.fetch_sub(1);
      if (rng() % 4 == 0) {
        asio::post(releasers, [limiter, t] { limiter->Release(t); });
      } else {
        limiter->Release(t);
      }
    }
    finished.fetch_add(1);
  };

  for (int i = 0; i < tasks; ++i) asio::co_spawn(ctx, task(9000 + i), asio::detached);

  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> maxActive{0};
  std::atomic<std::int64_t> minNeed{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      auto a = manager->ActiveCount();
      if (a > maxActive.load()) maxActive.store(a);
      auto n = manager->NeedToken();
      if (n < minNeed.load()) minNeed.store(n);
      std::this_thread::sleep_for(20us);
    }
  });
  std::vector<std::thread> pool;
  for (int i = 0; i < threadCount; ++i) pool.emplace_back([&] { ctx.run(); });
  std::vector<std::thread> releaserPool;
  for (int i = 0; i < 2; ++i) releaserPool.emplace_back([&] { releasers.run(); });

  // Generous bounds: these fail a broken limiter instead of hanging the run.
  auto deadline = steady_clock::now() + 60s;
  auto waitFor = [&](auto done) {
    while (!done() && steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return done();
  };
  bool allFinished = waitFor([&] { return finished.load() == tasks; });
  releaserWork.reset();
  for (auto& t : releaserPool) t.join();
  bool allReleased = allFinished && waitFor([&] { return manager->ActiveCount() == 0; });
  sampling.store(false);
  sampler.join();

  std::string diagnostics =
      "finished " + std::to_string(finished.load()) + "/" + std::to_string(tasks) +
      ", waiting in Acquire " + std::to_string(inAcquire.load()) + ", grants " +
      std::to_string(grants.load()) + ", held " + std::to_string(held.load()) + ", " +
      manager->Describe() + ", active " + std::to_string(manager->ActiveCount());
  if (!allReleased) {
    ctx.stop();
    for (auto& t : pool) t.join();
    FAIL() << diagnostics;  // the stuck tasks and the limiter are abandoned
  }

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(grants.load(), tasks * cycles) << diagnostics;
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(grants.load())) << "a token was granted twice";
  EXPECT_LE(maxHeld.load(), limit);
  EXPECT_LE(maxActive.load(), static_cast<std::size_t>(limit));
  EXPECT_GE(minNeed.load(), 0);
  EXPECT_EQ(manager->ActiveCount(), 0u);
  EXPECT_EQ(manager->NeedToken(), 0) << diagnostics;
  EXPECT_FLOAT_EQ(limiter->LimitExceededPerc(), 0.0f);

  // With the handle gone the manager is freed, and the pool runs out of work.
  limiter.reset();
  poolWork.reset();
  bool poolDone = waitFor([&] { return ctx.stopped(); });
  if (!poolDone) ctx.stop();
  for (auto& t : pool) t.join();
  EXPECT_TRUE(poolDone) << "work was left on the pool after the limiter went away";
  EXPECT_TRUE(watch.expired());
}

INSTANTIATE_TEST_SUITE_P(Limits, LimiterStress,
                         testing::Values(StressCase{3, 200, 25}, StressCase{50, 200, 25},
                                         StressCase{1, 50, 20}),
                         [](const testing::TestParamInfo<StressCase>& info) {
                           return "limit" + std::to_string(info.param.limit);
                         });

}  // namespace
}  // namespace api::http
