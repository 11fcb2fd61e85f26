#include "cmd/api/http/server/cpu_quota.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace api::http {
namespace {

namespace fs = std::filesystem;

constexpr std::optional<std::size_t> none = std::nullopt;

TEST(CpuQuota, CpuMaxInWholeCpusRoundedUp) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> cpus;
  };
  const Case cases[] = {
      {"max 100000\n", none},
      {"200000 100000\n", 2},
      {"150000 100000\n", 2},  // 1.5 CPUs
      {"50000 100000\n", 1},   // half a CPU still gets a thread
      {"100000 100000\n", 1},
      {"400000 200000\n", 2},
      {"100001 100000\n", 2},
      {"9223372036854775807 1\n", std::size_t{9223372036854775807}},
      // Not a quota and a period: no limit.
      {"", none},
      {"max", none},
      {"200000\n", none},
      {"200000 100000 7\n", none},
      {"x 100000\n", none},
      {"200000 x\n", none},
      {"2e5 100000\n", none},
      {"200000 0\n", none},
      {"0 100000\n", none},
      {"-200000 100000\n", none},
      {"200000 -100000\n", none},
      {"99999999999999999999 100000\n", none},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCpuMax(c.text), c.cpus) << c.text;
}

TEST(CpuQuota, CfsQuotaInWholeCpusRoundedUp) {
  struct Case {
    std::string_view quota, period;
    std::optional<std::size_t> cpus;
  };
  const Case cases[] = {
      {"-1\n", "100000\n", none},  {"200000\n", "100000\n", 2},
      {"150000\n", "100000\n", 2}, {"50000\n", "100000\n", 1},
      {"1000\n", "1000000\n", 1},  {"6400000\n", "100000\n", 64},
      {"", "100000\n", none},      {"200000\n", "", none},
      {"abc\n", "100000\n", none}, {"200000 100000\n", "100000\n", none},
      {"0\n", "100000\n", none},   {"-2\n", "100000\n", none},
      {"200000\n", "0\n", none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseCfsQuota(c.quota, c.period), c.cpus) << c.quota << " / " << c.period;
  }
}

TEST(CpuQuota, WorkerThreadsNeverAboveTheCpusNorBelowOne) {
  struct Case {
    std::size_t usable;
    std::optional<std::size_t> limit;
    std::size_t threads;
  };
  const Case cases[] = {
      {64, 2, 2},      // the 2-CPU container on a large node
      {64, none, 64},  // no limit: one per usable CPU
      {2, 8, 2},       // a limit larger than the CPUs it may run on
      {4, 4, 4},      {1, none, 1}, {0, none, 1}, {8, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WorkerThreadsFor(c.usable, c.limit), c.threads)
        << c.usable << " CPUs, limit " << c.limit.value_or(0);
  }
}

// The lines of /proc/self/mountinfo on a cgroup v1 host (cpu and cpuacct co-mounted, a cpuset
// hierarchy beside it, whose name starts with "cpu" too) and a hybrid one's unified hierarchy.
constexpr std::string_view v1Mounts =
    "36 27 0:32 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
    "39 36 0:35 / /sys/fs/cgroup/cpuset rw,nosuid shared:16 - cgroup cgroup rw,cpuset\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:14 - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,nosuid shared:20 - cgroup2 cgroup2 rw,nsdelegate\n";
constexpr std::string_view v2Mounts =
    "25 30 0:22 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n"
    "26 30 0:5 / /proc rw,nosuid - proc proc rw\n";

TEST(CpuQuota, FindsTheProcesssCpuCgroupDirectories) {
  struct Case {
    const char* name;
    std::string_view cgroup, mountinfo;
    std::vector<CpuCgroup> found;
  };
  const Case cases[] = {
      {"v1, the cpu hierarchy and not cpuset's; the unified one too",
       "12:cpuset:/other\n4:cpu,cpuacct:/kubepods/pod1/abc\n0::/system.slice/x.service\n",
       v1Mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu,cpuacct/kubepods/pod1/abc", false},
        {"/sys/fs/cgroup/unified", "/sys/fs/cgroup/unified/system.slice/x.service", true}}},
      {"v2 only",
       "0::/user.slice/app.scope\n",
       v2Mounts,
       {{"/sys/fs/cgroup", "/sys/fs/cgroup/user.slice/app.scope", true}}},
      {"a cgroup namespace: the process's own cgroup is the mount",
       "0::/\n",
       v2Mounts,
       {{"/sys/fs/cgroup", "/sys/fs/cgroup", true}}},
      {"v1 in a container without a cgroup namespace: its cgroup is bind-mounted",
       "3:cpu,cpuacct:/docker/abc\n",
       "600 590 0:33 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n",
       {{"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu,cpuacct", false}}},
      {"under the mount's root",
       "3:cpu:/docker/abc/inner\n",
       "600 590 0:33 /docker/abc /cg ro - cgroup cgroup rw,cpu\n",
       {{"/cg", "/cg/inner", false}}},
      {"outside the mount's root: not visible here",
       "3:cpu:/docker/abcdef\n",
       "600 590 0:33 /docker/abc /cg ro - cgroup cgroup rw,cpu\n",
       {}},
      {"above a cgroup namespace's root", "0::/../../user.slice\n", v2Mounts, {}},
      {"a mount point with a space",
       "3:cpu:/a\n",
       "600 590 0:33 / /mnt/my\\040cgroups ro - cgroup cgroup rw,cpu\n",
       {{"/mnt/my cgroups", "/mnt/my cgroups/a", false}}},
      {"no cpu controller on v1 and no v2 line", "5:memory:/a\n12:cpuset:/a\n", v1Mounts, {}},
      {"garbage", "nonsense\n\n:::\n", "nonsense\n- - -\n1 2 3 4 5 6 - cgroup2\n", {}},
  };
  for (const auto& c : cases) {
    auto found = FindCpuCgroups(c.cgroup, c.mountinfo);
    ASSERT_EQ(found.size(), c.found.size()) << c.name;
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].MountPoint, c.found[i].MountPoint) << c.name;
      EXPECT_EQ(found[i].Directory, c.found[i].Directory) << c.name;
      EXPECT_EQ(found[i].Unified, c.found[i].Unified) << c.name;
    }
  }
}

// A root directory holding proc/self/{cgroup,mountinfo} and cgroup files, as "/" would.
class FakeRoot {
 public:
  FakeRoot() {
    std::string pattern = (fs::temp_directory_path() / "cpu-quota-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
  }
  ~FakeRoot() { fs::remove_all(root); }
  FakeRoot(const FakeRoot&) = delete;
  FakeRoot& operator=(const FakeRoot&) = delete;

  void Write(const std::string& path, std::string_view text) {
    fs::path full = root / path;
    fs::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << text;
  }
  // The v1 files of directory dir.
  void CfsQuota(const std::string& dir, std::string_view quota,
                std::string_view period = "100000\n") {
    Write(dir + "/cpu.cfs_quota_us", quota);
    Write(dir + "/cpu.cfs_period_us", period);
  }
  std::optional<std::size_t> Limit() const { return CgroupCpuLimit(root); }

 private:
  fs::path root;
};

constexpr const char* v1Cpu = "sys/fs/cgroup/cpu,cpuacct";
constexpr std::string_view v1Self = "4:cpu,cpuacct:/pod/c\n0::/\n";

TEST(CpuQuota, V1LimitOfTheCgroupAndItsParents) {
  struct Case {
    const char* name;
    std::string_view top, pod, container;  // the quotas, "" for no files at that level
    std::optional<std::size_t> limit;
  };
  const Case cases[] = {
      {"the container's own", "-1\n", "-1\n", "200000\n", 2},
      {"no quota anywhere", "-1\n", "-1\n", "-1\n", none},
      {"the pod's, the container setting none", "-1\n", "150000\n", "-1\n", 2},
      {"the smaller of the pod's and the container's", "-1\n", "300000\n", "100000\n", 1},
      {"the smaller of the container's and the pod's", "-1\n", "100000\n", "800000\n", 1},
      {"a malformed file is no limit; the others count", "-1\n", "many\n", "200000\n", 2},
      {"malformed only", "-1\n", "-1\n", "2 CPUs\n", none},
      {"a level without the files", "-1\n", "", "300000\n", 3},
      {"larger than any machine's CPUs", "-1\n", "-1\n", "100000000000\n", 1'000'000},
  };
  for (const auto& c : cases) {
    FakeRoot root;
    root.Write("proc/self/cgroup", v1Self);
    root.Write("proc/self/mountinfo", v1Mounts);
    const std::string top = v1Cpu, pod = top + "/pod", container = pod + "/c";
    for (auto [dir, quota] : {std::pair{top, c.top}, {pod, c.pod}, {container, c.container}}) {
      if (!quota.empty()) root.CfsQuota(dir, quota);
    }
    root.Write(container + "/cgroup.procs", "1\n");
    EXPECT_EQ(root.Limit(), c.limit) << c.name;
  }
}

TEST(CpuQuota, V1PeriodIsTheCgroupsOwn) {
  FakeRoot root;
  root.Write("proc/self/cgroup", v1Self);
  root.Write("proc/self/mountinfo", v1Mounts);
  root.CfsQuota(std::string(v1Cpu) + "/pod/c", "200000\n", "50000\n");
  EXPECT_EQ(root.Limit(), 4u);
}

TEST(CpuQuota, V2LimitOfTheCgroupAndItsParents) {
  struct Case {
    const char* name;
    std::string_view self;               // /proc/self/cgroup
    std::string_view top, slice, scope;  // the levels' cpu.max, "" for none
    std::optional<std::size_t> limit;
  };
  // The root cgroup of a host has no cpu.max; the mount of a cgroup namespace is the process's
  // own cgroup, and has one.
  const Case cases[] = {
      {"the scope's", "0::/app.slice/x.scope\n", "", "max 100000\n", "200000 100000\n", 2},
      {"none", "0::/app.slice/x.scope\n", "", "max 100000\n", "max 100000\n", none},
      {"the slice's", "0::/app.slice/x.scope\n", "", "350000 100000\n", "max 100000\n", 4},
      {"the smaller", "0::/app.slice/x.scope\n", "", "150000 100000\n", "900000 100000\n", 2},
      {"malformed", "0::/app.slice/x.scope\n", "", "max 100000\n", "200000\n", none},
      {"a cgroup namespace", "0::/\n", "300000 100000\n", "", "", 3},
      {"a cgroup namespace without a limit", "0::/\n", "max 100000\n", "", "", none},
  };
  for (const auto& c : cases) {
    FakeRoot root;
    root.Write("proc/self/cgroup", c.self);
    root.Write("proc/self/mountinfo", v2Mounts);
    for (auto [dir, cpuMax] : {std::pair<std::string, std::string_view>{"", c.top},
                               {"/app.slice", c.slice},
                               {"/app.slice/x.scope", c.scope}}) {
      if (!cpuMax.empty()) root.Write("sys/fs/cgroup" + dir + "/cpu.max", cpuMax);
    }
    EXPECT_EQ(root.Limit(), c.limit) << c.name;
  }
}

// Files that cannot be read leave the affinity count alone.
TEST(CpuQuota, NoLimitWhereTheFilesCannotBeRead) {
  {
    FakeRoot root;  // no /proc at all
    EXPECT_EQ(root.Limit(), none);
  }
  {
    FakeRoot root;  // a cgroup directory that is not there
    root.Write("proc/self/cgroup", "0::/gone\n");
    root.Write("proc/self/mountinfo", v2Mounts);
    EXPECT_EQ(root.Limit(), none);
  }
  {
    FakeRoot root;  // mountinfo missing
    root.Write("proc/self/cgroup", v1Self);
    root.CfsQuota(std::string(v1Cpu) + "/pod/c", "200000\n");
    EXPECT_EQ(root.Limit(), none);
  }
}

}  // namespace
}  // namespace api::http
