#pragma once

// Locks for critical sections of a few dozen instructions that never wait inside: the limiter's
// queues and its active set. A waiter first spins with the CPU's pause hint, since a sleep in the
// kernel and the wake-up that ends it cost far more than such a section. Only when the holder
// does not let go within the spin (it was preempted, which a busy virtual machine does often)
// does the waiter sleep on the lock word (a futex, through std::atomic::wait), and an unlock
// wakes sleepers only when there are any.

#include <atomic>
#include <cstdint>

namespace api::http {

namespace detail {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// How long a waiter spins before it sleeps: a few microseconds.
constexpr int spinsBeforeSleep = 128;

}  // namespace detail

// A mutual-exclusion lock (Lockable).
class SpinMutex {
 public:
  // NOLINTBEGIN(readability-identifier-naming): Lockable's names, which std::lock_guard and
  // std::unique_lock call.
  void lock() {
    for (int spin = 0; spin < detail::spinsBeforeSleep; ++spin) {
      if (try_lock()) return;
      detail::CpuRelax();
    }
    // From here the lock is taken as "held, with sleepers", so that its unlock wakes the others.
    while (state.exchange(heldWithSleepers, std::memory_order_acquire) != free) {
      state.wait(heldWithSleepers, std::memory_order_relaxed);
    }
  }
  bool try_lock() {
    int expected = free;
    return state.load(std::memory_order_relaxed) == free &&
           state.compare_exchange_strong(expected, held, std::memory_order_acquire);
  }
  void unlock() {
    if (state.exchange(free, std::memory_order_release) == heldWithSleepers) state.notify_one();
  }
  // NOLINTEND(readability-identifier-naming)

 private:
  static constexpr int free = 0;
  static constexpr int held = 1;
  static constexpr int heldWithSleepers = 2;
  std::atomic<int> state{free};
};

// A reader/writer lock (SharedLockable). A writer that waits keeps new readers out, so a steady
// stream of readers cannot starve it.
class SpinSharedMutex {
 public:
  // NOLINTBEGIN(readability-identifier-naming): SharedLockable's names, which std::unique_lock
  // and std::shared_lock call.
  void lock() {
    waitFor([this] {
      if (try_lock()) return true;
      if ((state.load(std::memory_order_relaxed) & writerWaiting) == 0) {
        state.fetch_or(writerWaiting, std::memory_order_relaxed);
      }
      return false;
    });
  }
  bool try_lock() {
    std::uint32_t s = state.load(std::memory_order_relaxed);
    return (s & (writerHolds | readerMask)) == 0 &&
           state.compare_exchange_strong(s, (s & sleepers) | writerHolds,
                                         std::memory_order_acquire);
  }
  void unlock() {
    // Another writer may have announced itself meanwhile; its mark stays.
    std::uint32_t s = state.fetch_and(~writerHolds, std::memory_order_release);
    if (s & sleepers) wakeSleepers();
  }

  void lock_shared() {
    waitFor([this] { return try_lock_shared(); });
  }
  bool try_lock_shared() {
    std::uint32_t s = state.load(std::memory_order_relaxed);
    while ((s & (writerHolds | writerWaiting)) == 0) {
      if (state.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void unlock_shared() {
    std::uint32_t s = state.fetch_sub(1, std::memory_order_release);
    // The last reader out lets a sleeping writer in.
    if ((s & sleepers) && (s & readerMask) == 1) wakeSleepers();
  }
  // NOLINTEND(readability-identifier-naming)

 private:
  // Retries attempt() until it takes the lock: spinning first, then sleeping between tries.
  template <class Attempt>
  void waitFor(Attempt attempt) {
    for (int spin = 0; !attempt(); ++spin) {
      if (spin < detail::spinsBeforeSleep) {
        detail::CpuRelax();
      } else {
        sleepUntilChanged();
      }
    }
  }

  // Marks the lock as having sleepers, then sleeps unless it changed meanwhile: an unlock after
  // the mark sees it and wakes this thread, and one before it changed the word.
  void sleepUntilChanged() {
    std::uint32_t s = state.fetch_or(sleepers, std::memory_order_relaxed) | sleepers;
    if ((s & (writerHolds | readerMask)) == 0) return;  // free now: try again at once
    state.wait(s, std::memory_order_relaxed);
  }
  void wakeSleepers() {
    state.fetch_and(~sleepers, std::memory_order_relaxed);
    state.notify_all();
  }

  static constexpr std::uint32_t writerHolds = 1u << 31;
  static constexpr std::uint32_t writerWaiting = 1u << 30;
  static constexpr std::uint32_t sleepers = 1u << 29;
  static constexpr std::uint32_t readerMask = sleepers - 1;
  std::atomic<std::uint32_t> state{0};  // the three flags and the number of readers
};

}  // namespace api::http
