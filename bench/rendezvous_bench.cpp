// The rendezvous queue alone: the cost of one hand-over (Send + the receive-either that takes
// it) with 10, 1,000 and 10,000 receivers waiting. Parking, taking and handing over are meant to
// be O(1), so the time per hand-over should stay flat as the number of waiters grows (apart from
// cache effects: 10,000 parked receivers no longer fit in the nearer caches).
//
// Everything runs on one thread with an io_context that the benchmark drives itself, so the
// figures are the queue's own cost plus one post and one completion, without any thread hops.
//
// Also: the cost of making one token (MakeRandomToken), which the manager loop pays per grant.

#include "cmd/api/http/limiter.hpp"
#include "cmd/api/http/limiter/rendezvous.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <mutex>
#include <variant>

namespace asio = boost::asio;
using namespace api::http;

namespace {

struct Item {
  std::int64_t value = 0;
};

bool PickA() { return true; }

// A pair of queues raced together, with `waiting` receivers parked on both. Each receiver, once
// completed, counts the item and parks again at the back, so the number of waiters stays fixed.
struct Bed {
  asio::io_context ctx{1};
  asio::any_io_executor ex = ctx.get_executor();
  SpinMutex lock;
  RendezvousQueue<Item> a{lock};
  RendezvousQueue<Item> b{lock};
  std::int64_t received = 0;
  std::int64_t aborted = 0;

  struct Receiver {
    Bed* bed;
    void operator()(boost::system::error_code ec, std::variant<Item, Item> v) const {
      if (ec) {
        ++bed->aborted;
        return;
      }
      bed->received += std::visit([](const Item& i) { return i.value; }, v);
      bed->Park();
    }
  };

  void Park() { async_receive_either(a, b, PickA, ex, Receiver{this}); }

  explicit Bed(std::int64_t waiting) {
    for (std::int64_t i = 0; i < waiting; ++i) Park();
  }
  ~Bed() {
    // Wake every waiter with an error and let the completions run, so nothing is left parked.
    a.Close();
    ctx.restart();
    ctx.run_for(std::chrono::seconds(5));
  }
};

// One hand-over: Send on lane a reaches the first waiter; running its completion parks it again.
void BM_HandOver(benchmark::State& state) {
  Bed bed(state.range(0));
  std::int64_t sent = 0;
  for (auto _ : state) {
    bed.a.Send(Item{1});
    ++sent;
    bed.ctx.run_one();
  }
  if (bed.received != sent) state.SkipWithError("a hand-over was lost");
  state.SetItemsProcessed(state.iterations());
  state.counters["waiting"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_HandOver)->Arg(10)->Arg(1000)->Arg(10000);

// The same, alternating the lane, so that a receiver taken through one queue is unlinked from
// the other queue's list as well.
void BM_HandOverBothLanes(benchmark::State& state) {
  Bed bed(state.range(0));
  std::int64_t sent = 0;
  for (auto _ : state) {
    ((sent & 1) ? bed.b : bed.a).Send(Item{1});
    ++sent;
    bed.ctx.run_one();
  }
  if (bed.received != sent) state.SkipWithError("a hand-over was lost");
  state.SetItemsProcessed(state.iterations());
  state.counters["waiting"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_HandOverBothLanes)->Arg(10)->Arg(1000)->Arg(10000);

// The other direction: `parked` senders wait (items parked, no receiver); each iteration parks one
// more and takes the oldest with TryReceiveEither, as the manager loop does.
void BM_ParkedTake(benchmark::State& state) {
  SpinMutex lock;
  RendezvousQueue<Item> a{lock};
  RendezvousQueue<Item> b{lock};
  for (std::int64_t i = 0; i < state.range(0); ++i) a.Send(Item{1});
  std::int64_t taken = 0;
  for (auto _ : state) {
    a.Send(Item{1});
    auto got = TryReceiveEither(a, b, PickA);
    taken += got ? 1 : 0;
  }
  if (taken != state.iterations()) state.SkipWithError("an item was not taken");
  state.SetItemsProcessed(state.iterations());
  state.counters["parked"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ParkedTake)->Arg(10)->Arg(1000)->Arg(10000);

// What the manager loop pays to make one token: OS randomness, UUID text, the allocation.
void BM_MakeRandomToken(benchmark::State& state) {
  for (auto _ : state) {
    auto t = MakeRandomToken();
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MakeRandomToken);

}  // namespace

BENCHMARK_MAIN();
