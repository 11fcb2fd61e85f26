#pragma once

// The process collector that Prometheus client libraries export under the names process_*: CPU
// time, memory, descriptors and start time, read from /proc when scraped.

#include <prometheus/metric_family.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace api::http {

// The fields of /proc/self/stat that the collector uses, in the kernel's units.
struct ProcStat {
  std::uint64_t UserTicks = 0;    // utime, clock ticks
  std::uint64_t SystemTicks = 0;  // stime, clock ticks
  std::uint64_t StartTicks = 0;   // starttime, clock ticks since boot
  std::uint64_t VirtualBytes = 0;
  std::uint64_t ResidentPages = 0;
};
// Parses the text of /proc/PID/stat; the command name in parentheses may hold spaces and ')'.
std::optional<ProcStat> ParseProcStat(std::string_view text);
// The "btime" line of /proc/stat: the boot time in seconds since the epoch.
std::optional<std::uint64_t> ParseBootTime(std::string_view procStat);
// The soft limit of the "Max open files" line of /proc/PID/limits; nullopt for "unlimited".
std::optional<std::uint64_t> ParseMaxOpenFiles(std::string_view limits);

// How the open descriptors are counted: from the size of /proc/self/fd, which Linux 6.2 and later
// report as their number (a listing where the size is 0, as on older kernels), or by listing it.
enum class FdCounting { directorySize, listing };
// The descriptors open in this process, nullopt if /proc/self/fd cannot be read.
std::optional<std::uint64_t> CountOpenFds(FdCounting how);

// The process_* families of this process; a file that cannot be read leaves its families out.
std::vector<prometheus::MetricFamily> CollectProcessMetrics(
    FdCounting fds = FdCounting::directorySize);

}  // namespace api::http
