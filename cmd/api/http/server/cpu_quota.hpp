#pragma once

// The CPU bandwidth limit of the process's cgroup (a container's CPU limit, a systemd unit's
// CPUQuota=): how many CPUs' worth of time it may use per period, whatever CPUs it may run on.
// A pool sized from the CPUs alone runs more threads than the quota feeds, and the kernel then
// throttles the whole process for the rest of each period, which shows up as latency.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace api::http {

// The whole CPUs a cgroup v2 cpu.max allows ("200000 100000": 2; "150000 100000": 1.5, rounded
// up to 2); nullopt for "max" (no limit) and for text that is not a quota and a period.
std::optional<std::size_t> ParseCpuMax(std::string_view cpuMax);
// The same from cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us; nullopt for a quota of -1
// (no limit) and for text that is not a number.
std::optional<std::size_t> ParseCfsQuota(std::string_view quotaUs, std::string_view periodUs);

// A directory that holds the cpu controller's files for the process's cgroup, and the mount
// point of its hierarchy: the limits of the directories between them apply too.
struct CpuCgroup {
  std::string MountPoint;
  std::string Directory;  // MountPoint itself, or a directory under it
  bool Unified = false;   // cgroup v2 (cpu.max), else v1 (cpu.cfs_quota_us)
};
// The process's cpu cgroups, from the texts of /proc/self/cgroup and /proc/self/mountinfo: the v1
// hierarchy with the cpu controller and the v2 one (whose cpu.max exists only where its cpu
// controller is on). A cgroup path outside its mount's root (one beyond a cgroup namespace) is
// left out: its directory cannot be seen from here.
std::vector<CpuCgroup> FindCpuCgroups(std::string_view procSelfCgroup, std::string_view mountinfo);

// The smallest limit, in whole CPUs, of the process's cpu cgroups and their parents up to each
// mount point, all read under root ("/", or a copy of the files in a test); nullopt where no
// limit is set or none can be read.
std::optional<std::size_t> CgroupCpuLimit(const std::filesystem::path& root);

// The worker threads for usable CPUs (the affinity mask) under a cgroup limit: one per CPU, but
// no more than the limit, and at least 1.
std::size_t WorkerThreadsFor(std::size_t usableCpus, std::optional<std::size_t> cgroupLimit);
// WorkerThreadsFor this process: UsableCpuCount and the CgroupCpuLimit of "/".
std::size_t DefaultWorkerThreads();

}  // namespace api::http
