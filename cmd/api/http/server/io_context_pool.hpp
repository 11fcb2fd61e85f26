#pragma once

#include "cmd/api/http/server/executor.hpp"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace api::http {

// The CPUs this process may run on (its affinity mask, which a cpuset or taskset narrows), at
// least 1: a pool thread per CPU it cannot use would only add thread switches. The default pool
// is also held to the cgroup's CPU limit (cpu_quota.hpp, DefaultWorkerThreads).
std::size_t UsableCpuCount();

// The name of each worker thread (top -H, /proc/PID/task/*/comm), at most 15 characters.
inline constexpr char workerThreadName[] = "api-worker";

// Worker threads, each running an io_context of its own; connections are spread over them.
class IoContextPool {
 public:
  explicit IoContextPool(std::size_t threads);
  ~IoContextPool();
  Executor Next();
  boost::asio::io_context& At(std::size_t i) { return *contexts[i]; }
  std::size_t Size() const { return contexts.size(); }
  void Stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next{0};
};

}  // namespace api::http
