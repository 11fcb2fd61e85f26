#pragma once

// The command line. With no arguments the service runs as it always has: port 8080 on every
// interface, no operator listener.

#include "cmd/api/http/server/listen_address.hpp"

#include <cstdint>
#include <optional>
#include <variant>

namespace api::http {

struct CommandLine {
  ListenAddress Addr;                        // --addr, ":8080"
  std::optional<ListenAddress> MetricsAddr;  // --metrics-addr: the operator listener, if any
  std::int64_t Limit = 10;                   // --limit: the first limiter's size, at least 1
  bool RequestLog = true;                    // --request-log on|off
  // --memory-budget: what the service port's requests may hold together, half the 192 MiB a
  // replica of deploy/kubernetes is given.
  std::int64_t MemoryBudgetBytes = std::int64_t{96} << 20;
  // --worker-threads: the threads that serve requests; 0, the default, is one per usable CPU,
  // no more than the cgroup's CPU limit (DefaultWorkerThreads).
  std::int64_t WorkerThreads = 0;
  // --random-seed: where the delays' and the faults' generator starts; without it, the fixed
  // state every run starts from.
  std::optional<std::uint64_t> RandomSeed;
};

// The smallest --memory-budget: one request of the largest size, head and body, with room.
inline constexpr std::int64_t minMemoryBudget = std::int64_t{4} << 20;

// More worker threads than this only add thread switches on any machine this runs on.
inline constexpr std::int64_t maxWorkerThreads = 1024;

// The options, or the status to exit with at once: 0 after --help or --version (printed on
// standard output), 2 after a usage error (its line and a hint on standard error).
std::variant<CommandLine, int> ParseCommandLine(int argc, const char* const* argv);

}  // namespace api::http
