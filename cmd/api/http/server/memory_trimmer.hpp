#pragma once

#include <functional>
#include <mutex>
#include <thread>

namespace api::http {

// Gives the memory a flood of connections left behind back to the system, on a thread of its
// own. The trim walks every arena and advises away its free pages, which after 10,000
// connections takes some 40 ms: done on a worker thread, it held that thread's connections, and
// their timers, for as long.
class MemoryTrimmer {
 public:
  // trim is what a trim does; malloc_trim(0) unless a test says otherwise.
  explicit MemoryTrimmer(std::function<void()> trim = {});
  // Waits for a trim under way.
  ~MemoryTrimmer() = default;
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

  // Starts a trim and returns at once; nothing happens if a trim is still under way, since it
  // gives back what there is by the time it reaches each arena.
  void Trim();

 private:
  std::function<void()> trim;
  std::mutex mutex;
  bool running = false;  // under mutex
  // Last, so that it is joined before the members its thread touches go.
  std::jthread worker;
};

}  // namespace api::http
