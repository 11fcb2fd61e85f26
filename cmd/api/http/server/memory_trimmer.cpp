#include "cmd/api/http/server/memory_trimmer.hpp"

#include <malloc.h>

#include <utility>

namespace api::http {

MemoryTrimmer::MemoryTrimmer(std::function<void()> trim)
    : trim(trim ? std::move(trim) : [] { ::malloc_trim(0); }) {}

void MemoryTrimmer::Trim() {
  std::lock_guard lock(mutex);
  if (running) return;
  running = true;
  // The last trim's thread has cleared running, so it is at most about to return.
  if (worker.joinable()) worker.join();
  worker = std::jthread([this] {
    trim();
    std::lock_guard done(mutex);
    running = false;
  });
}

}  // namespace api::http
