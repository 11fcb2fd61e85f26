// Rendezvous queues: parking, FIFO hand-over, racing two queues, closing, and hand-over across
// threads.

#include "cmd/api/http/limiter/rendezvous.hpp"
#include "tests/unit/test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace api::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

using Item = std::variant<int, int>;

bool AFirst() { return true; }
bool BFirst() { return false; }

// One completed receive as seen by a plain completion handler.
struct Received {
  int receiver;
  error_code ec;
  std::size_t lane;
  int value;
};

// Two queues raced together, and a log of completed receives.
struct Pair {
  SpinMutex lock;
  RendezvousQueue<int> a{lock};
  RendezvousQueue<int> b{lock};
  asio::io_context ctx;
  std::vector<Received> log;

  template <class PickFirst>
  void Receive(int receiver, PickFirst pick) {
    async_receive_either(a, b, pick, ctx.get_executor(), [this, receiver](error_code ec, Item v) {
      log.push_back({receiver, ec, v.index(), v.index() == 0 ? std::get<0>(v) : std::get<1>(v)});
    });
  }
};

TEST(RendezvousQueue, ItemsSentBeforeAnyReceiverComeOutInOrder) {
  Pair p;
  for (int i = 1; i <= 5; ++i) p.a.Send(i);
  for (int i = 1; i <= 5; ++i) p.Receive(i, AFirst);
  Drain(p.ctx);
  ASSERT_EQ(p.log.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(p.log[i].ec);
    EXPECT_EQ(p.log[i].lane, 0u);
    EXPECT_EQ(p.log[i].value, i + 1);
  }

  for (int i = 1; i <= 3; ++i) p.b.Send(10 * i);
  for (int want : {10, 20, 30}) {
    auto got = TryReceiveEither(p.a, p.b, AFirst);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->index(), 1u);
    EXPECT_EQ(std::get<1>(*got), want);
  }
  EXPECT_FALSE(TryReceiveEither(p.a, p.b, AFirst));
}

TEST(RendezvousQueue, MoveOnlyItemsArriveIntactParkedOrHandedOver) {
  SpinMutex lock;
  RendezvousQueue<std::unique_ptr<std::string>> a{lock};
  RendezvousQueue<int> b{lock};
  asio::io_context ctx;
  std::vector<std::string> got;
  auto receive = [&] {
    async_receive_either(a, b, AFirst, ctx.get_executor(),
                         [&](error_code ec, std::variant<std::unique_ptr<std::string>, int> v) {
                           ASSERT_FALSE(ec);
                           ASSERT_EQ(v.index(), 0u);
                           got.push_back(*std::get<0>(v));
                         });
  };
  a.Send(std::make_unique<std::string>("parked"));
  receive();
  receive();  // waits
  a.Send(std::make_unique<std::string>("handed over"));
  Drain(ctx);
  EXPECT_EQ(got, (std::vector<std::string>{"parked", "handed over"}));
}

// TrySendToWaiting hands an item over only to a receiver that already waits, the oldest first;
// with nobody waiting the item stays with the caller and nothing is parked.
TEST(RendezvousQueue, TrySendToWaitingDeliversOnlyToAWaitingReceiver) {
  Pair p;
  int item = 7;
  EXPECT_FALSE(p.a.TrySendToWaiting(item));
  EXPECT_EQ(item, 7);
  EXPECT_FALSE(TryReceiveEither(p.a, p.b, AFirst)) << "the refused item was parked";

  p.Receive(1, AFirst);
  p.Receive(2, AFirst);
  item = 8;
  EXPECT_TRUE(p.a.TrySendToWaiting(item));
  Drain(p.ctx);
  ASSERT_EQ(p.log.size(), 1u);
  EXPECT_EQ(p.log[0].receiver, 1);
  EXPECT_EQ(p.log[0].value, 8);
  item = 9;
  EXPECT_TRUE(p.a.TrySendToWaiting(item));
  EXPECT_FALSE(p.a.TrySendToWaiting(item)) << "both receivers have had their item";
  Drain(p.ctx);
  ASSERT_EQ(p.log.size(), 2u);
  EXPECT_EQ(p.log[1].receiver, 2);
  EXPECT_EQ(p.log[1].value, 9);
}

// With items in both queues, one receive takes exactly one of them, chosen by pickFirst, and the
// other stays parked for the next receive.
TEST(RendezvousQueue, RaceWithItemsInBothTakesOneAndLeavesTheOther) {
  struct Case {
    const char* name;
    bool (*pick)();
    bool useTry;
    std::size_t firstLane;
  };
  const Case cases[] = {
      {"wait, a first", AFirst, false, 0},
      {"wait, b first", BFirst, false, 1},
      {"try, a first", AFirst, true, 0},
      {"try, b first", BFirst, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.a.Send(1);
    p.b.Send(2);
    std::vector<std::pair<std::size_t, int>> got;
    auto take = [&] {
      if (c.useTry) {
        auto v = TryReceiveEither(p.a, p.b, c.pick);
        ASSERT_TRUE(v);
        got.emplace_back(v->index(), v->index() == 0 ? std::get<0>(*v) : std::get<1>(*v));
      } else {
        p.Receive(0, c.pick);
        Drain(p.ctx);
        ASSERT_EQ(p.log.size(), got.size() + 1);
        ASSERT_FALSE(p.log.back().ec);
        got.emplace_back(p.log.back().lane, p.log.back().value);
      }
    };
    take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, c.firstLane);
    EXPECT_EQ(got[0].second, c.firstLane == 0 ? 1 : 2);
    {
      std::lock_guard g(p.lock);
      EXPECT_NE(p.a.HasParked(), p.b.HasParked()) << "exactly one item must remain";
    }
    take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].first, 1 - c.firstLane);
    EXPECT_EQ(got[1].second, c.firstLane == 0 ? 2 : 1);
    EXPECT_FALSE(TryReceiveEither(p.a, p.b, c.pick));
  }
}

TEST(RendezvousQueue, CompletionIsPostedNeverRunInline) {
  Pair p;
  p.Receive(1, AFirst);
  p.a.Send(7);  // hands over to the waiting receiver
  EXPECT_TRUE(p.log.empty()) << "the sender must not run the receiver's handler";
  p.a.Send(8);
  p.Receive(2, AFirst);  // finds the parked item
  EXPECT_TRUE(p.log.empty()) << "an immediate receive must still complete through the executor";
  Drain(p.ctx);
  ASSERT_EQ(p.log.size(), 2u);
  EXPECT_EQ(p.log[0].value, 7);
  EXPECT_EQ(p.log[1].value, 8);
}

TEST(RendezvousQueue, CompletionRunsOnTheHandlersOwnExecutor) {
  Pair p;
  asio::io_context other;
  bool ran = false;
  async_receive_either(p.a, p.b, AFirst, p.ctx.get_executor(),
                       asio::bind_executor(other, [&](error_code ec, Item v) {
                         EXPECT_FALSE(ec);
                         EXPECT_EQ(std::get<0>(v), 5);
                         ran = true;
                       }));
  p.a.Send(5);
  Drain(p.ctx);
  EXPECT_FALSE(ran);
  Drain(other);
  EXPECT_TRUE(ran);
}

// Each send wakes exactly the longest-waiting receiver of its queue, whichever of the two queues
// it is sent to, and however many receivers wait.
TEST(RendezvousQueue, EachSendWakesExactlyTheOldestReceiver) {
  constexpr int receiverCount = 10000;
  Pair p;
  for (int i = 0; i < receiverCount; ++i) p.Receive(i, AFirst);
  EXPECT_EQ(Drain(p.ctx), 0u);
  for (int i = 0; i < receiverCount; ++i) {
    (i % 3 == 0 ? p.b : p.a).Send(i);
    Drain(p.ctx);
    ASSERT_EQ(p.log.size(), static_cast<std::size_t>(i) + 1) << "send " << i;
    const auto& r = p.log.back();
    ASSERT_EQ(r.receiver, i);
    ASSERT_FALSE(r.ec);
    ASSERT_EQ(r.lane, i % 3 == 0 ? 1u : 0u);
    ASSERT_EQ(r.value, i);
  }
  std::lock_guard g(p.lock);
  EXPECT_TRUE(p.a.Receivers().Empty());
  EXPECT_TRUE(p.b.Receivers().Empty());
  EXPECT_FALSE(p.a.HasParked());
  EXPECT_FALSE(p.b.HasParked());
}

// Receivers racing different pairs out of three queues, checked against a model: a send wakes
// the oldest receiver that waits on that queue, or parks the item when there is none. This takes
// receivers out of the middle of the lists.
TEST(RendezvousQueue, SendsAcrossOverlappingRacesMatchTheModel) {
  SpinMutex lock;
  RendezvousQueue<int> q[3] = {RendezvousQueue<int>{lock}, RendezvousQueue<int>{lock},
                               RendezvousQueue<int>{lock}};
  asio::io_context ctx;
  struct Waiting {
    int id;
    int x, y;
  };
  std::deque<Waiting> model;
  std::deque<int> modelParked[3];
  std::vector<Received> log;
  std::minstd_rand rng(12345);
  int nextId = 0, nextValue = 0;

  for (int step = 0; step < 20000; ++step) {
    if (rng() % 2 == 0) {
      int x = static_cast<int>(rng() % 3);
      int y = (x + 1 + static_cast<int>(rng() % 2)) % 3;
      int id = nextId++;
      async_receive_either(
          q[x], q[y], AFirst, ctx.get_executor(), [&log, id](error_code ec, Item v) {
            log.push_back({id, ec, v.index(), v.index() == 0 ? std::get<0>(v) : std::get<1>(v)});
          });
      if (!modelParked[x].empty()) {
        Drain(ctx);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().receiver, id);
        EXPECT_EQ(log.back().lane, 0u);
        EXPECT_EQ(log.back().value, modelParked[x].front());
        modelParked[x].pop_front();
      } else if (!modelParked[y].empty()) {
        Drain(ctx);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().receiver, id);
        EXPECT_EQ(log.back().lane, 1u);
        EXPECT_EQ(log.back().value, modelParked[y].front());
        modelParked[y].pop_front();
      } else {
        model.push_back({id, x, y});
      }
    } else {
      int target = static_cast<int>(rng() % 3);
      int value = nextValue++;
      std::size_t before = log.size();
      q[target].Send(value);
      Drain(ctx);
      auto it = std::find_if(model.begin(), model.end(),
                             [&](const Waiting& w) { return w.x == target || w.y == target; });
      if (it == model.end()) {
        ASSERT_EQ(log.size(), before) << "step " << step;
        modelParked[target].push_back(value);
      } else {
        ASSERT_EQ(log.size(), before + 1) << "step " << step;
        EXPECT_EQ(log.back().receiver, it->id) << "step " << step;
        EXPECT_EQ(log.back().lane, it->x == target ? 0u : 1u);
        EXPECT_EQ(log.back().value, value);
        model.erase(it);
      }
    }
  }
  // Wake whoever is left.
  for (auto& queue : q) queue.Close();
  Drain(ctx);
  std::size_t aborted = 0;
  for (const auto& r : log) aborted += r.ec == asio::error::operation_aborted;
  EXPECT_EQ(aborted, model.size());
}

TEST(RendezvousQueue, CloseWakesWaitersButParkedItemsCanStillBeTaken) {
  Pair p;
  p.Receive(1, AFirst);
  p.Receive(2, BFirst);
  p.b.Close();  // closing either raced queue wakes the receiver
  Drain(p.ctx);
  ASSERT_EQ(p.log.size(), 2u);
  for (const auto& r : p.log) EXPECT_EQ(r.ec, asio::error::operation_aborted);
  p.log.clear();

  // Items sent to a closed queue, or to the open one, are still handed out, then the receive fails
  // at once rather than waiting.
  p.b.Send(20);
  p.a.Send(10);
  p.Receive(3, AFirst);
  p.Receive(4, AFirst);
  p.Receive(5, AFirst);
  Drain(p.ctx);
  ASSERT_EQ(p.log.size(), 3u);
  EXPECT_FALSE(p.log[0].ec);
  EXPECT_EQ(p.log[0].value, 10);
  EXPECT_FALSE(p.log[1].ec);
  EXPECT_EQ(p.log[1].value, 20);
  EXPECT_EQ(p.log[2].ec, asio::error::operation_aborted);
  EXPECT_TRUE(p.b.IsClosed());
  EXPECT_FALSE(p.a.IsClosed());
}

TEST(RendezvousQueue, CloseWakesWaitingCoroutines) {
  Pair p;
  auto receiver = [&]() -> asio::awaitable<error_code> {
    auto [ec, v] = co_await async_receive_either(p.a, p.b, AFirst, p.ctx.get_executor(),
                                                 asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  std::vector<std::future<error_code>> waiting;
  for (int i = 0; i < 3; ++i)
    waiting.push_back(asio::co_spawn(p.ctx, receiver(), asio::use_future));
  Drain(p.ctx);
  for (auto& f : waiting) ASSERT_EQ(f.wait_for(0s), std::future_status::timeout);
  p.a.Close();
  Drain(p.ctx);
  for (auto& f : waiting) {
    ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(f.get(), asio::error::operation_aborted);
  }
  EXPECT_TRUE(p.ctx.stopped()) << "woken receivers must give their work back";
}

// A waiting receiver keeps its io_context busy, so that a thread running it stays until the item
// handed over from another thread has been delivered.
TEST(RendezvousQueue, WaitingReceiverKeepsItsIoContextRunningUntilDelivered) {
  constexpr int rounds = 2000;
  int missed = 0;
  for (int round = 0; round < rounds; ++round) {
    Pair p;
    p.Receive(round, AFirst);
    std::thread runner([&] { p.ctx.run(); });
    p.a.Send(round);
    runner.join();
    if (p.log.size() != 1) ++missed;
  }
  EXPECT_EQ(missed, 0) << "run() returned before the completion ran";
}

// A receiver still waiting when its queues go away is dropped without being run, and what its
// handler holds is freed.
TEST(RendezvousQueue, DestroyingQueuesDropsWaitingReceivers) {
  asio::io_context ctx;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  bool ran = false;
  {
    SpinMutex lock;
    RendezvousQueue<int> a{lock};
    RendezvousQueue<int> b{lock};
    async_receive_either(a, b, AFirst, ctx.get_executor(),
                         [&ran, h = std::move(held)](error_code, Item) { ran = true; });
    Drain(ctx);
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  Drain(ctx);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(ctx.stopped());
}

// Several threads send into two queues while coroutines on a thread pool race them; every item is
// received exactly once.
TEST(RendezvousQueue, ConcurrentSendersAndRacingReceiversLoseNothing) {
  constexpr int senderCount = 4;
  constexpr int perSender = 25000;
  constexpr int receiverCount = 16;
  constexpr int poolThreads = 4;
  constexpr int total = senderCount * perSender;

  SpinMutex lock;
  RendezvousQueue<int> a{lock};
  RendezvousQueue<int> b{lock};
  asio::io_context ctx;
  std::vector<std::atomic<int>> seen(total);
  std::atomic<int> received{0}, duplicates{0}, finished{0};

  auto receiver = [&](unsigned seed) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::minstd_rand rng(seed);
    auto pick = [&rng] { return (rng() & 1) != 0; };
    for (;;) {
      std::variant<int, int> v;
      if (rng() % 4 == 0) {
        // Sometimes look without waiting first, as a busy consumer does.
        if (auto got = TryReceiveEither(a, b, pick)) {
          v = *got;
        } else {
          co_await asio::post(ex, asio::use_awaitable);
          continue;
        }
      } else {
        auto [ec, got] =
            co_await async_receive_either(a, b, pick, ex, asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        v = got;
      }
      int item = v.index() == 0 ? std::get<0>(v) : std::get<1>(v);
      if (seen[item].fetch_add(1) != 0) duplicates.fetch_add(1);
      received.fetch_add(1);
    }
    finished.fetch_add(1);
  };
  for (int i = 0; i < receiverCount; ++i) asio::co_spawn(ctx, receiver(1000 + i), asio::detached);

  std::vector<std::thread> pool;
  for (int i = 0; i < poolThreads; ++i) pool.emplace_back([&] { ctx.run(); });
  std::vector<std::thread> senders;
  for (int s = 0; s < senderCount; ++s) {
    senders.emplace_back([&, s] {
      std::minstd_rand rng(77 + s);
      for (int i = 0; i < perSender; ++i) {
        int item = s * perSender + i;
        (rng() & 1 ? a : b).Send(item);
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : senders) t.join();

  // Let the receivers drain what was sent, then close; parked items are still taken after that.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (received.load() < total && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  a.Close();
  b.Close();
  while (finished.load() < receiverCount && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  bool stuck = finished.load() < receiverCount;
  if (stuck) ctx.stop();
  for (auto& t : pool) t.join();
  ASSERT_FALSE(stuck) << finished.load() << " of " << receiverCount << " receivers finished, "
                      << received.load() << " of " << total << " items received";

  EXPECT_EQ(received.load(), total);
  EXPECT_EQ(duplicates.load(), 0);
  int missing = 0;
  for (auto& s : seen) missing += s.load() == 0;
  EXPECT_EQ(missing, 0);
  std::lock_guard g(lock);
  EXPECT_FALSE(a.HasParked());
  EXPECT_FALSE(b.HasParked());
}

}  // namespace
}  // namespace api::http
