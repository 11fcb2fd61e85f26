#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <mutex>

namespace api::http {

// The pause between accept attempts while they fail for want of descriptors or memory: 5 ms,
// doubling up to 1 s while the failures last, back to 5 ms once an accept goes through. Every
// accept loop of a listener shares one, since they all run out at the same moment; the loop that
// starts a pause logs it, the others only wait for its end.
//
// An accept that was already under way when the failures began says nothing about whether they
// have ended: its descriptor may have been the last one. So each accept takes a ticket when it
// starts, and only a success whose ticket was taken after the failures began starts over.
class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  struct Pause {
    std::chrono::milliseconds Delay;
    bool Log;  // this caller started the pause
  };
  using Ticket = std::uint64_t;

  // Taken before each accept starts.
  Ticket Take() const { return run.load(std::memory_order_acquire); }
  // An accept failed for want of resources: how long to wait before the next one.
  Pause Failed(Clock::time_point now = Clock::now());
  // An accept that started with this ticket went through.
  void Succeeded(Ticket ticket);

 private:
  std::mutex mutex;
  std::chrono::milliseconds delay{0};  // 0 while accepts go through
  Clock::time_point retryAt{};
  // Counts the runs of failures; odd while one lasts, so that a ticket taken during a run differs
  // from one taken before it.
  std::atomic<std::uint64_t> run{0};
};

}  // namespace api::http
