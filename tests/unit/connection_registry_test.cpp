#include "cmd/api/http/server/connection_registry.hpp"

#include "cmd/api/http/server/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

namespace api::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connection whose close is a departure from the registry, on the test's context.
class FakeConnection final : public RegisteredConnection {
 public:
  FakeConnection(asio::io_context& ctx, ConnectionRegistry& registry)
      : ctx(ctx), registry(registry) {}
  void CloseIfIdle(Clock::duration grace) override {
    ++CloseRequests;
    asio::post(ctx, [self = shared_from_this(), this, grace] {
      if (IsIdle(grace)) Leave();
    });
  }
  void Evict() override {
    ++EvictRequests;
    asio::post(ctx, [self = shared_from_this(), this] {
      if (!Handling && CurrentPhase != Phase::draining) Leave();
    });
  }
  void Leave() {
    if (Gone) return;
    Gone = true;
    registry.Remove(*this);
  }
  int CloseRequests = 0;
  int EvictRequests = 0;
  bool Gone = false;

 private:
  asio::io_context& ctx;
  ConnectionRegistry& registry;
};

// The shutdown tests poll far less often than their bounds: only a departure's wake-up, or the
// deadline, can end their waits in time.
constexpr auto slowPoll = 60s;
constexpr auto grace = 5s;

struct Fixture {
  explicit Fixture(Clock::duration freshGrace = grace) : Registry(freshGrace, slowPoll) {}
  asio::io_context Ctx;
  ConnectionRegistry Registry;

  std::shared_ptr<FakeConnection> Add(Phase phase) {
    auto c = std::make_shared<FakeConnection>(Ctx, Registry);
    c->CurrentPhase = phase;
    Registry.Expect();
    Registry.Add(c);
    return c;
  }
  std::future<error_code> Wait(Clock::duration deadline) {
    Registry.BeginClosing();
    return asio::co_spawn(Ctx, Registry.CloseIdleAndWait(Clock::now() + deadline),
                          asio::use_future);
  }
  // Runs the context until the wait has ended or the bound has passed.
  bool RunUntil(std::future<error_code>& wait, Clock::duration bound) {
    const auto end = Clock::now() + bound;
    while (wait.wait_for(0s) != std::future_status::ready && Clock::now() < end) {
      Ctx.restart();
      Ctx.run_for(10ms);
    }
    return wait.wait_for(0s) == std::future_status::ready;
  }
};

TEST(ConnectionRegistry, NothingOpenEndsTheWaitAtOnce) {
  Fixture f;
  EXPECT_FALSE(f.Registry.Closing());
  auto wait = f.Wait(30s);
  EXPECT_TRUE(f.Registry.Closing());
  ASSERT_TRUE(f.RunUntil(wait, 5s));
  EXPECT_FALSE(wait.get());
}

TEST(ConnectionRegistry, IdleConnectionsAreClosedAndTheirLeavingEndsTheWait) {
  Fixture f;
  auto a = f.Add(Phase::idle);
  auto b = f.Add(Phase::idle);
  auto wait = f.Wait(30s);
  ASSERT_TRUE(f.RunUntil(wait, 10s)) << "a departure was missed";
  EXPECT_FALSE(wait.get());
  EXPECT_TRUE(a->Gone && b->Gone);
  EXPECT_EQ(f.Registry.Size(), 0u);
}

// However long a connection has been open: the grace is for connections that have sent nothing,
// and a request in progress, or a drain, is never closed at it.
TEST(ConnectionRegistry, BusyConnectionsAreNeverCut) {
  struct Case {
    const char* Name;
    Phase Busy;
    Clock::duration Grace;
  };
  const Case cases[] = {
      {"active", Phase::active, grace},
      {"active, open past the grace", Phase::active, Clock::duration::zero()},
      {"draining, open past the grace", Phase::draining, Clock::duration::zero()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Fixture f(c.Grace);
    auto busy = f.Add(c.Busy);
    const auto start = Clock::now();
    auto wait = f.Wait(300ms);
    ASSERT_TRUE(f.RunUntil(wait, 10s));
    EXPECT_EQ(wait.get(), make_error_code(ServeErrc::deadlineExceeded));
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_EQ(busy->CloseRequests, 0);
    EXPECT_FALSE(busy->Gone);
  }
}

// A connection that has sent nothing (a balancer's check, a pre-connect) is no request in
// progress: alone, it is closed and the wait ends at once, well within its grace, with no error.
TEST(ConnectionRegistry, FreshConnectionAloneDoesNotHoldTheWait) {
  Fixture f;
  auto fresh = f.Add(Phase::fresh);
  const auto start = Clock::now();
  auto wait = f.Wait(30s);
  ASSERT_TRUE(f.RunUntil(wait, 10s));
  EXPECT_FALSE(wait.get());
  EXPECT_TRUE(fresh->Gone);
  EXPECT_LT(Clock::now() - start, grace);
}

// Beside a request in progress, a fresh connection stays open, so that a request already on its
// way is served; it is closed as soon as the last request has left, not at its grace.
TEST(ConnectionRegistry, FreshConnectionStaysOpenWhileARequestRunsAndClosesAfterIt) {
  Fixture f;
  auto busy = f.Add(Phase::active);
  auto fresh = f.Add(Phase::fresh);
  auto wait = f.Wait(30s);
  EXPECT_FALSE(f.RunUntil(wait, 200ms));
  EXPECT_FALSE(fresh->Gone);
  const auto left = Clock::now();
  busy->Leave();
  ASSERT_TRUE(f.RunUntil(wait, 10s)) << "the fresh connection held the wait";
  EXPECT_FALSE(wait.get());
  EXPECT_TRUE(fresh->Gone);
  EXPECT_LT(Clock::now() - left, grace);
}

// The wait lasts while a connection is busy, and ends when it leaves, not at the next poll.
TEST(ConnectionRegistry, TheLastBusyConnectionLeavingEndsTheWait) {
  Fixture f;
  auto busy = f.Add(Phase::active);
  auto wait = f.Wait(30s);
  EXPECT_FALSE(f.RunUntil(wait, 200ms));
  busy->Leave();
  ASSERT_TRUE(f.RunUntil(wait, 10s)) << "the last departure was missed";
  EXPECT_FALSE(wait.get());
}

// A drain is left alone: not closed, not busy, but the wait ends only once it has gone.
TEST(ConnectionRegistry, DrainingConnectionIsLeftToEndByItself) {
  Fixture f;
  auto draining = f.Add(Phase::draining);
  auto wait = f.Wait(30s);
  EXPECT_FALSE(f.RunUntil(wait, 200ms));
  EXPECT_EQ(draining->CloseRequests, 0);
  draining->Leave();
  ASSERT_TRUE(f.RunUntil(wait, 10s));
  EXPECT_FALSE(wait.get());
}

// A connection accepted but not yet on its thread counts as open until it is added and gone.
TEST(ConnectionRegistry, ExpectedConnectionHoldsTheWait) {
  Fixture f;
  f.Registry.Expect();
  auto wait = f.Wait(30s);
  EXPECT_FALSE(f.RunUntil(wait, 200ms));
  auto c = std::make_shared<FakeConnection>(f.Ctx, f.Registry);
  c->CurrentPhase = Phase::idle;
  f.Registry.Add(c);
  c->Leave();
  ASSERT_TRUE(f.RunUntil(wait, 10s));
  EXPECT_FALSE(wait.get());
}

// Beside a request that goes on, a fresh connection is left open for its grace only; then the
// next check closes it.
TEST(ConnectionRegistry, FreshConnectionIsClosedOnceItsGraceHasPassed) {
  asio::io_context ctx;
  ConnectionRegistry registry(200ms, 50ms);
  auto busy = std::make_shared<FakeConnection>(ctx, registry);
  busy->CurrentPhase = Phase::active;
  registry.Expect();
  registry.Add(busy);
  auto c = std::make_shared<FakeConnection>(ctx, registry);
  registry.Expect();
  registry.Add(c);
  registry.BeginClosing();
  auto wait = asio::co_spawn(ctx, registry.CloseIdleAndWait(Clock::now() + 30s), asio::use_future);
  const auto end = Clock::now() + 10s;
  while (!c->Gone && Clock::now() < end) ctx.run_for(10ms);
  EXPECT_TRUE(c->Gone);
  EXPECT_GE(Clock::now() - c->AcceptedAt, 200ms);
  EXPECT_FALSE(busy->Gone);
  busy->Leave();
  ctx.run_for(5s);
  ASSERT_EQ(wait.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(wait.get());
}

// At a cap, the connection asked to make room is one that only holds a place: waiting for a request
// before one still reading its own, the longest open first; never one being answered or draining,
// and never one asked already.
TEST(ConnectionRegistry, EvictOneAsksTheConnectionThatHoldsAPlaceForLeast) {
  Fixture f;
  auto handled = f.Add(Phase::active);
  handled->Handling = true;
  auto draining = f.Add(Phase::draining);
  auto reading = f.Add(Phase::active);
  auto idle = f.Add(Phase::idle);
  auto fresh = f.Add(Phase::fresh);
  std::vector<std::shared_ptr<FakeConnection>> order;
  const std::vector<std::shared_ptr<FakeConnection>> all = {handled, draining, reading, idle,
                                                            fresh};
  while (f.Registry.EvictOne()) {
    for (auto& c : all) {
      if (c->EvictRequests == 1 && std::find(order.begin(), order.end(), c) == order.end()) {
        order.push_back(c);
      }
    }
    ASSERT_LE(order.size(), all.size()) << "a connection was asked twice";
  }
  EXPECT_EQ(order, (std::vector<std::shared_ptr<FakeConnection>>{idle, fresh, reading}));
  f.Ctx.run_for(100ms);
  EXPECT_TRUE(idle->Gone && fresh->Gone && reading->Gone);
  EXPECT_FALSE(handled->Gone || draining->Gone);
  EXPECT_EQ(handled->EvictRequests + draining->EvictRequests, 0);
}

// Memory is given back once the connections fall to an eighth of a peak of at least 1,024.
TEST(ConnectionRegistry, RemoveTellsWhenAFloodHasMostlyGone) {
  asio::io_context ctx;
  ConnectionRegistry registry(grace, slowPoll);
  std::vector<std::shared_ptr<FakeConnection>> conns;
  for (int i = 0; i < 1024; ++i) {
    conns.push_back(std::make_shared<FakeConnection>(ctx, registry));
    registry.Expect();
    registry.Add(conns.back());
  }
  std::vector<int> trimmedAt;
  for (int i = 0; i < 1024; ++i) {
    if (registry.Remove(*conns[static_cast<std::size_t>(i)])) trimmedAt.push_back(1024 - i - 1);
  }
  EXPECT_EQ(trimmedAt, std::vector<int>{128});
}

}  // namespace
}  // namespace api::http
