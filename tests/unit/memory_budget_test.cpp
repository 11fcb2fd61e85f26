#include "cmd/api/http/server/memory_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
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

// An owner as a test sees it: what the budget asked of it.
struct RecordingOwner final : MemoryBudget::Owner {
  void GiveUp() override { ++GiveUps; }
  void RoomFreed() override { ++RoomAnnounced; }
  int GiveUps = 0;
  int RoomAnnounced = 0;
};

// A connection's share and its owner, as the budget deals with them.
struct Holder {
  explicit Holder(MemoryBudget& budget) : Share(&budget, &Owner) {}
  RecordingOwner Owner;
  MemoryBudget::Lease Share;
};

// Holders that each took size bytes and then waited for input, in that order.
std::vector<std::unique_ptr<Holder>> waitingHolders(MemoryBudget& budget,
                                                    const std::vector<std::size_t>& sizes) {
  std::vector<std::unique_ptr<Holder>> out;
  for (std::size_t size : sizes) {
    out.push_back(std::make_unique<Holder>(budget));
    EXPECT_TRUE(out.back()->Share.Resize(size));
    out.back()->Share.AwaitInput();
  }
  return out;
}

// A small share that does not fit has the requests that have waited longest for input shed until
// what they give back, with what is free, covers it; never more of them, and none in vain.
TEST(MemoryBudget, ASmallShareShedsTheRequestsThatHaveWaitedLongestUntilItIsCovered) {
  struct Case {
    std::string Name;
    std::vector<std::size_t> Waiting;  // the holders, in the order they began waiting
    std::size_t Free;                  // what the budget has left beside them
    std::size_t Want;                  // the share that did not fit
    std::vector<int> Shed;             // GiveUps expected of each holder
    bool WorthWaiting;
  };
  constexpr std::size_t large = MemoryBudget::largeShare;
  const Case cases[] = {
      {"the oldest alone covers it", {3000, 3000, 3000}, 0, 2000, {1, 0, 0}, true},
      {"the oldest until covered", {1000, 1000, 1000, 1000}, 500, 2400, {1, 1, 0, 0}, true},
      {"an old small one before a young large one", {512, 64 << 10}, 0, 1024, {1, 1}, true},
      {"what is free is counted first", {3000, 3000}, 1500, 1000, {0, 0}, true},
      {"too little to shed: nobody is shed", {500, 500}, 0, 2000, {0, 0}, false},
      {"a large share has nobody shed", {large, large}, 0, large + 1, {0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::size_t limit = c.Free;
    for (std::size_t w : c.Waiting) limit += w;
    MemoryBudget budget(limit + 16);
    Holder filler(budget);  // what fills the budget to exactly Free, and is never shed
    ASSERT_TRUE(filler.Share.Resize(16));
    auto holders = waitingHolders(budget, c.Waiting);
    Holder requester(budget);
    ASSERT_FALSE(c.Free >= c.Want && !requester.Share.Resize(c.Want));
    requester.Share.Resize(0);
    EXPECT_EQ(requester.Share.Reclaim(c.Want), c.WorthWaiting);
    for (std::size_t i = 0; i < holders.size(); ++i) {
      EXPECT_EQ(holders[i]->Owner.GiveUps, c.Shed[i]) << "holder " << i;
    }
    EXPECT_EQ(filler.Owner.GiveUps, 0);
    EXPECT_EQ(requester.Owner.GiveUps, 0);
  }
}

// Neither the requester itself, nor a request handed to its handler, nor one that never waited for
// input is ever shed.
TEST(MemoryBudget, OnlyOthersWaitingForInputAreShed) {
  MemoryBudget budget(5000);
  Holder self(budget), serving(budget), notWaiting(budget), done(budget), other(budget);
  ASSERT_TRUE(self.Share.Resize(1000));
  self.Share.AwaitInput();  // the oldest of all
  ASSERT_TRUE(serving.Share.Resize(1000));
  serving.Share.SetServing(true);
  ASSERT_TRUE(notWaiting.Share.Resize(1000));
  ASSERT_TRUE(done.Share.Resize(1000));
  done.Share.AwaitInput();
  done.Share.InputDone();  // read whole: out of line
  ASSERT_TRUE(other.Share.Resize(1000));
  other.Share.AwaitInput();
  EXPECT_TRUE(self.Share.Reclaim(2000));
  for (const Holder* h : {&self, &serving, &notWaiting, &done}) EXPECT_EQ(h->Owner.GiveUps, 0);
  EXPECT_EQ(other.Owner.GiveUps, 1);
}

// A shed share gives its room to the first in line; one that was read whole before the word came
// keeps its request, and the budget no longer counts on it: the next request sheds another.
TEST(MemoryBudget, ShedSharesComeBackToTheFirstInLineAndASpareOneIsNotCountedOn) {
  MemoryBudget budget(3000);
  auto holders = waitingHolders(budget, {1000, 1000, 1000});
  Holder first(budget), second(budget);
  ASSERT_TRUE(first.Share.Reclaim(1000));
  EXPECT_EQ(holders[0]->Owner.GiveUps, 1);
  // The second needs as much again: what the first had shed counts as on its way back, so it
  // waits for it too rather than shed one more.
  ASSERT_TRUE(second.Share.Reclaim(1000));
  EXPECT_EQ(holders[1]->Owner.GiveUps, 0);

  // The shed one learns of it while still waiting for input: it gives up its request, and its
  // share goes to the first in line only.
  EXPECT_TRUE(holders[0]->Share.Surrender());
  EXPECT_TRUE(holders[0]->Share.GivenUp());
  holders[0]->Share.Resize(0);
  EXPECT_EQ(first.Owner.RoomAnnounced, 1);
  EXPECT_EQ(second.Owner.RoomAnnounced, 0);
  EXPECT_TRUE(first.Share.Resize(1000));
  first.Share.StopAwaitingRoom();

  // The second asks again and sheds the next; that one is read whole before it hears of it, so
  // it keeps its request...
  ASSERT_TRUE(second.Share.Reclaim(1000));
  EXPECT_EQ(holders[1]->Owner.GiveUps, 1);
  holders[1]->Share.InputDone();
  EXPECT_FALSE(holders[1]->Share.Surrender());
  EXPECT_FALSE(holders[1]->Share.GivenUp());
  // ...and what it holds is not waited for: asking again sheds the last one.
  ASSERT_TRUE(second.Share.Reclaim(1000));
  EXPECT_EQ(holders[2]->Owner.GiveUps, 1);
}

// Readiness watches what requests being served hold, which no shedding frees; shares of requests
// still being read, however large, do not count.
TEST(MemoryBudget, OnlyRequestsBeingServedCanLeaveNoRoomForASmallOne) {
  constexpr std::size_t share = MemoryBudget::largeShare;
  constexpr std::size_t room = MemoryBudget::smallRequest;
  MemoryBudget budget(4 * share);
  Holder reading(budget), a(budget), b(budget), c(budget), d(budget);
  ASSERT_TRUE(reading.Share.Resize(share / 2));
  reading.Share.AwaitInput();
  for (Holder* h : {&a, &b, &c}) {
    ASSERT_TRUE(h->Share.Resize(share));
    EXPECT_TRUE(budget.CanServeSmall());
    h->Share.SetServing(true);
  }
  EXPECT_EQ(budget.Serving(), 3 * share);
  d.Share.SetServing(true);
  ASSERT_TRUE(d.Share.Resize(share / 2 - 1));  // grows while served: counted
  EXPECT_EQ(budget.Serving(), 3 * share + share / 2 - 1);
  // The budget is full, but shedding the one being read would leave room.
  EXPECT_EQ(budget.Held(), budget.Limit() - 1);
  EXPECT_TRUE(budget.CanServeSmall());
  reading.Share.Resize(0);
  ASSERT_TRUE(d.Share.Resize(share - room + 1));
  EXPECT_FALSE(budget.CanServeSmall());
  ASSERT_TRUE(d.Share.Resize(share - room));
  EXPECT_TRUE(budget.CanServeSmall());
  ASSERT_TRUE(d.Share.Resize(share));
  a.Share.SetServing(false);  // answered: its buffer is sheddable once it reads again
  EXPECT_EQ(budget.Serving(), 3 * share);
  EXPECT_TRUE(budget.CanServeSmall());
  b.Share.Resize(0);  // gives back while served
  EXPECT_EQ(budget.Serving(), 2 * share);
}

// An owner whose thread looks for the budget's requests itself, as a connection's does.
struct FlagOwner final : MemoryBudget::Owner {
  void GiveUp() override { Asked.store(true); }
  void RoomFreed() override { Rooms.fetch_add(1); }
  std::atomic<bool> Asked{false};
  std::atomic<int> Rooms{0};
};

// Threads that read, shed one another, give up, serve and go at once never hold more than the
// limit together; everything comes back, and nothing stays counted as on its way back.
TEST(MemoryBudget, RacingShedsNeverPassTheLimitAndSettleWhenDone) {
  constexpr std::size_t limit = 16 << 10;  // about half what the threads want together
  MemoryBudget budget(limit);
  std::atomic<bool> overshot{false};
  std::atomic<int> shed{0};
  // Sheds need threads that overlap, which a busy machine may not give 200 rounds of each: the
  // threads go on until one has been shed (or for a minute, which only a budget that never sheds
  // uses up).
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto goOn = [&](int round) {
    return round < 200 || (shed.load() == 0 && std::chrono::steady_clock::now() < giveUp);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; goOn(round); ++round) {
        FlagOwner owner;
        MemoryBudget::Lease lease(&budget, &owner);
        for (int i = 0; i < 50; ++i) {
          std::size_t want = 512 + static_cast<std::size_t>((i * 7919 + t * 104729) % 8000);
          if (!lease.Resize(want) && lease.Reclaim(want)) lease.Resize(want);
          lease.StopAwaitingRoom();
          if (budget.Held() > limit) overshot = true;
          if (owner.Asked.exchange(false) && lease.Surrender()) {
            shed.fetch_add(1);
            break;  // refused: the share goes with the connection
          }
          if (i % 7 == 3) {
            lease.InputDone();
            lease.SetServing(true);
          } else if (i % 7 == 4) {
            lease.SetServing(false);
          } else {
            lease.AwaitInput();
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overshot);
  EXPECT_GT(shed.load(), 0);
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_EQ(budget.Serving(), 0u);
  // Nothing is still counted as coming back: with the budget full and nobody to shed, a request
  // has nothing to wait for.
  Holder full(budget), late(budget);
  ASSERT_TRUE(full.Share.Resize(limit));
  EXPECT_FALSE(late.Share.Reclaim(512));
}

}  // namespace
}  // namespace api::http
