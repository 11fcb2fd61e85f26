#pragma once

// Locks for critical sections of a few dozen instructions that never wait inside: the limiter's
// queues and its active set. A waiter spins with the CPU's pause hint rather than sleeping in the
// kernel, since a futex sleep and the wake-up that ends it cost far more than such a section, and
// a sleeping waiter keeps every later one waiting behind it. After a bounded spin the waiter
// yields its CPU, so that a holder that was preempted gets to finish.

#include <atomic>
#include <cstdint>
#include <thread>

namespace api::http {

namespace detail {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// One step of waiting: pause for a while, then start yielding the CPU.
class SpinWait {
 public:
  void Once() {
    if (spins < spinsBeforeYield) {
      ++spins;
      CpuRelax();
    } else {
      std::this_thread::yield();
    }
  }

 private:
  static constexpr int spinsBeforeYield = 128;
  int spins = 0;
};

}  // namespace detail

// A mutual-exclusion lock (Lockable).
class SpinMutex {
 public:
  void lock() {
    for (detail::SpinWait wait; !try_lock();) {
      while (held.load(std::memory_order_relaxed)) wait.Once();
    }
  }
  bool try_lock() { return !held.exchange(true, std::memory_order_acquire); }
  void unlock() { held.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held{false};
};

// A reader/writer lock (SharedLockable). A writer that waits keeps new readers out, so a steady
// stream of readers cannot starve it.
class SpinSharedMutex {
 public:
  void lock() {
    for (detail::SpinWait wait;;) {
      std::uint32_t s = state.load(std::memory_order_relaxed);
      if ((s & ~writerWaiting) == 0) {
        if (state.compare_exchange_weak(s, writerHolds, std::memory_order_acquire)) return;
        continue;
      }
      if ((s & writerWaiting) == 0) state.fetch_or(writerWaiting, std::memory_order_relaxed);
      wait.Once();
    }
  }
  bool try_lock() {
    std::uint32_t s = state.load(std::memory_order_relaxed);
    return (s & ~writerWaiting) == 0 &&
           state.compare_exchange_strong(s, writerHolds, std::memory_order_acquire);
  }
  // Another writer may have announced itself meanwhile; its mark stays.
  void unlock() { state.fetch_and(~writerHolds, std::memory_order_release); }

  void lock_shared() {
    for (detail::SpinWait wait; !try_lock_shared();) wait.Once();
  }
  bool try_lock_shared() {
    std::uint32_t s = state.load(std::memory_order_relaxed);
    while ((s & (writerHolds | writerWaiting)) == 0) {
      if (state.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void unlock_shared() { state.fetch_sub(1, std::memory_order_release); }

 private:
  static constexpr std::uint32_t writerHolds = 1u << 31;
  static constexpr std::uint32_t writerWaiting = 1u << 30;
  std::atomic<std::uint32_t> state{0};  // the two flags and the number of readers
};

}  // namespace api::http
