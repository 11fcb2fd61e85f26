#include "cmd/api/http/server/memory_trimmer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace api::http {
namespace {

using namespace std::chrono_literals;

// A trim that runs until the test lets it end, and counts how often it began.
struct HeldTrim {
  std::mutex mutex;
  std::condition_variable changed;
  int begun = 0;
  int ended = 0;
  bool release = false;
  bool releaseAll = false;  // the test has failed: nothing waits any more
  std::thread::id ranOn;

  void Run() {
    std::unique_lock lock(mutex);
    ++begun;
    ranOn = std::this_thread::get_id();
    changed.notify_all();
    changed.wait(lock, [&] { return release || releaseAll; });
    release = false;
    ++ended;
    changed.notify_all();
  }
  // Waits, for at most a few seconds, until want holds.
  template <typename Want>
  bool WaitFor(Want want) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, want);
  }
  void Let() {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  int Begun() {
    std::lock_guard lock(mutex);
    return begun;
  }
  void LetAll() {
    std::lock_guard lock(mutex);
    releaseAll = true;
    changed.notify_all();
  }
};

// The caller is a worker thread with connections to serve: it must not wait for the trim, and a
// flood that ends in many steps must not start a trim per step.
TEST(MemoryTrimmer, TrimsOnAThreadOfItsOwnOneAtATime) {
  HeldTrim held;
  {
    MemoryTrimmer trimmer([&] { held.Run(); });
    // Called from a thread that stands for the worker, so that a Trim that waits for the trim
    // under way shows as a call that has not returned, not as a test that hangs.
    auto returnsWhileHeld = [&](int calls) {
      std::atomic<bool> returned{false};
      std::jthread worker([&] {
        for (int i = 0; i < calls; ++i) trimmer.Trim();
        returned = true;
      });
      for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(10ms);
      bool ok = returned;
      if (!ok) held.LetAll();
      return ok;
    };
    ASSERT_TRUE(returnsWhileHeld(1)) << "Trim waited for the trim";
    ASSERT_TRUE(held.WaitFor([&] { return held.begun == 1; }));
    EXPECT_NE(held.ranOn, std::this_thread::get_id());

    // One is under way: nothing more starts, now or once it ends.
    ASSERT_TRUE(returnsWhileHeld(2)) << "Trim waited for the trim under way";
    held.Let();
    ASSERT_TRUE(held.WaitFor([&] { return held.ended == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(held.Begun(), 1) << "a Trim during a trim started another";

    // Once it has ended, the next Trim starts a new one (its thread clears the mark just after
    // the trim returns, so the first calls may still find it set).
    for (int i = 0; i < 500 && held.Begun() == 1; ++i) {
      trimmer.Trim();
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(held.WaitFor([&] { return held.begun == 2; }));
    held.Let();
  }  // the destructor waits for the second trim
  EXPECT_EQ(held.begun, 2);
  EXPECT_EQ(held.ended, 2);
}

TEST(MemoryTrimmer, DestroyedWhileATrimRunsWaitsForIt) {
  HeldTrim held;
  std::atomic<bool> destroyed{false};
  std::jthread releaser;
  {
    MemoryTrimmer trimmer([&] { held.Run(); });
    trimmer.Trim();
    ASSERT_TRUE(held.WaitFor([&] { return held.begun == 1; }));
    releaser = std::jthread([&] {
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(destroyed.load()) << "the trimmer went while its trim still ran";
      held.Let();
    });
  }
  destroyed = true;
  EXPECT_EQ(held.ended, 1);
}

}  // namespace
}  // namespace api::http
