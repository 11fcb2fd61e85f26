// The limiter's spinning locks: exclusion between writers, between writers and readers, a writer
// that gets its turn while readers keep coming, and waiters that have gone to sleep behind a long
// hold all woken by its unlock.

#include "cmd/api/http/limiter/spin_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace api::http {
namespace {

constexpr int threadCount = 8;

// Two plain fields that a writer changes together: a reader that ever sees them differ, or a
// total that misses an increment, shows a hold that was not exclusive. ThreadSanitizer reports the
// same fault as a data race.
struct Pair {
  std::int64_t a = 0;
  std::int64_t b = 0;
};

TEST(SpinMutex, HoldersExcludeEachOther) {
  SpinMutex lock;
  Pair shared;
  constexpr int rounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        std::lock_guard hold(lock);
        ++shared.a;
        ++shared.b;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.a, threadCount * rounds);
  EXPECT_EQ(shared.b, threadCount * rounds);
  EXPECT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
}

TEST(SpinSharedMutex, WritersExcludeReadersAndEachOther) {
  SpinSharedMutex lock;
  Pair shared;
  constexpr int writeCount = 5000;
  std::atomic<int> torn{0};
  std::atomic<int> writersDone{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount / 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < writeCount; ++i) {
        std::unique_lock hold(lock);
        ++shared.a;
        ++shared.b;
      }
      writersDone.fetch_add(1);
    });
    threads.emplace_back([&] {
      while (writersDone.load() < threadCount / 2) {
        std::shared_lock hold(lock);
        if (shared.a != shared.b) torn.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0) << "a reader saw a write half done";
  EXPECT_EQ(shared.a, (threadCount / 2) * writeCount);
  EXPECT_EQ(shared.b, (threadCount / 2) * writeCount);
}

TEST(SpinSharedMutex, ReadersShareAndKeepWritersOutUntilTheLastLeaves) {
  SpinSharedMutex lock;
  ASSERT_TRUE(lock.try_lock_shared());
  ASSERT_TRUE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

// The limiter's loop is the one writer among readers on every request: overlapping readers must
// not keep it out for good. With readers that never pause, a lock that let new readers in past a
// waiting writer would hang here (the test's time-out ends it).
TEST(SpinSharedMutex, WaitingWriterIsNotStarvedByAStreamOfReaders) {
  SpinSharedMutex lock;
  std::atomic<bool> stop{false};
  std::atomic<int> reading{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < threadCount; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock hold(lock);
        reading.fetch_add(1);
        std::this_thread::yield();
        reading.fetch_sub(1);
      }
    });
  }
  int writes = 0;
  for (; writes < 1000; ++writes) {
    std::unique_lock hold(lock);
    EXPECT_EQ(reading.load(), 0) << "a reader was inside while the writer held the lock";
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(writes, 1000);
}

// Starts threadCount waiters, each of which runs enter(i) (taking and leaving the lock that the test
// holds), keeps them waiting far longer than any waiter spins, as a preempted holder does, so that
// they go to sleep, and checks that none got through before release() and that all do after it.
// A lost wake-up hangs here until the test's time-out.
template <class Enter, class Release>
void ExpectEveryWaiterWokenByTheUnlock(Enter enter, Release release) {
  using namespace std::chrono_literals;
  std::atomic<int> through{0};
  std::vector<std::thread> waiters;
  for (int t = 0; t < threadCount; ++t) {
    waiters.emplace_back([&, t] {
      enter(t);
      through.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(through.load(), 0);
  release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(through.load(), threadCount);
}

TEST(SpinLocks, LongHoldPutsWaitersToSleepAndTheUnlockWakesThemAll) {
  using namespace std::chrono_literals;
  {
    SpinMutex lock;
    lock.lock();
    ExpectEveryWaiterWokenByTheUnlock([&](int) { std::lock_guard hold(lock); },
                                      [&] { lock.unlock(); });
  }
  {
    // A writer holds: readers and another writer sleep behind it.
    SpinSharedMutex lock;
    lock.lock();
    ExpectEveryWaiterWokenByTheUnlock(
        [&](int t) {
          if (t == 0) {
            std::unique_lock hold(lock);
          } else {
            std::shared_lock hold(lock);
          }
        },
        [&] { lock.unlock(); });
  }
  {
    // Readers hold: a writer sleeps until the last of them leaves.
    SpinSharedMutex lock;
    lock.lock_shared();
    lock.lock_shared();
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
      std::unique_lock hold(lock);
      wrote.store(true);
    });
    std::this_thread::sleep_for(50ms);
    lock.unlock_shared();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(wrote.load()) << "the writer got in while a reader held the lock";
    lock.unlock_shared();
    writer.join();
    EXPECT_TRUE(wrote.load());
  }
}

}  // namespace
}  // namespace api::http
