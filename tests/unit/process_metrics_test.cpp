#include "cmd/api/http/metrics/process_metrics.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <vector>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace api::http {
namespace {

// Fields 3 to 52 of a real /proc/PID/stat line, after "PID (NAME) ".
constexpr std::string_view statTail =
    "S 1 4242 4242 0 -1 4194560 2516 0 0 0 137 42 0 0 20 0 16 0 987654 754401280 1334 "
    "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 3 0 0 0 0 0 0 0 0 0 0 0 0 0\n";

TEST(ProcessMetrics, ProcStatFieldsWhateverTheCommandName) {
  // The name is whatever the program set, parentheses and spaces included; only the last ')'
  // ends it.
  for (std::string name : {"api", "a b", "x) (y", "))", ""}) {
    std::string text = "4242 (" + name + ") " + std::string(statTail);
    auto stat = ParseProcStat(text);
    ASSERT_TRUE(stat) << text;
    EXPECT_EQ(stat->UserTicks, 137u) << name;
    EXPECT_EQ(stat->SystemTicks, 42u) << name;
    EXPECT_EQ(stat->StartTicks, 987654u) << name;
    EXPECT_EQ(stat->VirtualBytes, 754401280u) << name;
    EXPECT_EQ(stat->ResidentPages, 1334u) << name;
  }
}

TEST(ProcessMetrics, ProcStatThatCannotBeReadIsRefused) {
  for (std::string_view text : {
           std::string_view(""),
           std::string_view("4242 api S 1"),  // no name in parentheses
           std::string_view("4242 (api) S 1 4242 4242 0 -1 4194560 2516 0 0 0 137"),  // cut short
           std::string_view("4242 (api) S 1 4242 4242 0 -1 4194560 2516 0 0 0 x 42 0 0 20 0 16 0 "
                            "987654 754401280 1334"),  // utime not a number
       }) {
    EXPECT_FALSE(ParseProcStat(text)) << text;
  }
}

TEST(ProcessMetrics, BootTimeAndOpenFileLimit) {
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\ncpu0 1 2 3\nintr 5 6\nctxt 9\nbtime 1797700000\n"
                          "processes 12\n"),
            std::optional<std::uint64_t>(1797700000));
  EXPECT_EQ(ParseBootTime("btime 17\n"), std::optional<std::uint64_t>(17));
  EXPECT_EQ(ParseBootTime("cpu 1 2\nbtimes 5\n"), std::nullopt);
  EXPECT_EQ(ParseBootTime(""), std::nullopt);

  constexpr std::string_view limits =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max cpu time              unlimited            unlimited            seconds   \n"
      "Max open files            1024                 20000                files     \n"
      "Max locked memory         8388608              8388608              bytes     \n";
  EXPECT_EQ(ParseMaxOpenFiles(limits), std::optional<std::uint64_t>(1024));  // the soft limit
  EXPECT_EQ(ParseMaxOpenFiles("Max open files            unlimited            unlimited    files\n"),
            std::nullopt);
  EXPECT_EQ(ParseMaxOpenFiles("Max processes 10 10\n"), std::nullopt);
}

// When this test process was loaded, by the wall clock: its start time cannot be later.
const double loadedAt = static_cast<double>(std::time(nullptr));

std::map<std::string, double> valuesOf(const std::vector<prometheus::MetricFamily>& families) {
  std::map<std::string, double> values;
  for (const auto& f : families) {
    EXPECT_EQ(f.metric.size(), 1u) << f.name;
    if (f.metric.empty()) continue;
    const auto& m = f.metric[0];
    values[f.name] = f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
  }
  return values;
}

// The descriptors this process holds, listed by the test itself without its own.
std::uint64_t listedFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::uint64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(dir)) ++n;
  }
  ::closedir(dir);
  return n;
}

// User and system CPU time of this process, from the clock the kernel keeps for it.
double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Each value against a source of its own, in the unit the name promises: bytes, not pages;
// seconds, not clock ticks; descriptors as the kernel lists them, however they are counted.
TEST(ProcessMetrics, ThisProcessAgreesWithIndependentSources) {
  // Enough CPU time that seconds and ticks cannot be mistaken for each other. The spin runs until
  // the process has used that much, however long a busy machine takes to give it; the wall-clock
  // limit only ends a test that would otherwise never end.
  constexpr double spunCpuSeconds = 0.3;
  volatile std::uint64_t spin = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (processCpuSeconds() < spunCpuSeconds) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp)
        << "60 s of wall-clock time gave this process less than " << spunCpuSeconds
        << " s of CPU time";
    for (int i = 0; i < 100000; ++i) spin = spin + 1;
  }
  // Descriptors beyond the three standard ones, so that a count off by a few would show.
  std::vector<int> extra;
  for (int i = 0; i < 20; ++i) extra.push_back(::dup(STDERR_FILENO));
  const long page = ::sysconf(_SC_PAGESIZE);

  for (FdCounting how : {FdCounting::directorySize, FdCounting::listing}) {
    SCOPED_TRACE(how == FdCounting::directorySize ? "directory size" : "listing");
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    auto values = valuesOf(CollectProcessMetrics(how));
    const std::uint64_t listed = listedFds();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    std::ifstream statm("/proc/self/statm");
    double sizePages = 0, residentPages = 0;
    statm >> sizePages >> residentPages;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);

    for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                             "process_virtual_memory_bytes", "process_open_fds",
                             "process_max_fds", "process_start_time_seconds"}) {
      EXPECT_TRUE(values.count(name)) << name;
    }
    auto seconds = [](const rusage& u) {
      return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    // The kernel's clock ticks are 10 ms: the figure may lag getrusage by about one.
    EXPECT_GE(values["process_cpu_seconds_total"], seconds(before) - 0.05);
    EXPECT_LE(values["process_cpu_seconds_total"], seconds(after) + 0.05);
    EXPECT_GE(values["process_cpu_seconds_total"], spunCpuSeconds - 0.05);
    // Memory moves a little between the two reads, never by a factor.
    EXPECT_NEAR(values["process_resident_memory_bytes"], residentPages * page,
                0.1 * residentPages * page);
    EXPECT_NEAR(values["process_virtual_memory_bytes"], sizePages * page, 0.1 * sizePages * page);
    EXPECT_EQ(values["process_open_fds"], static_cast<double>(listed));
    EXPECT_GE(values["process_open_fds"], 23);
    EXPECT_EQ(values["process_max_fds"], static_cast<double>(files.rlim_cur));
    // Whole seconds on both sides: the boot time and the clock read here.
    EXPECT_LE(values["process_start_time_seconds"], loadedAt + 2);
    EXPECT_GT(values["process_start_time_seconds"], loadedAt - 60);
  }
  for (int fd : extra) ::close(fd);
}

// Both ways of counting see a descriptor come and go.
TEST(ProcessMetrics, EachWayOfCountingDescriptorsFollowsThem) {
  for (FdCounting how : {FdCounting::directorySize, FdCounting::listing}) {
    SCOPED_TRACE(how == FdCounting::directorySize ? "directory size" : "listing");
    auto before = CountOpenFds(how);
    int fd = ::dup(STDERR_FILENO);
    auto during = CountOpenFds(how);
    ::close(fd);
    auto after = CountOpenFds(how);
    ASSERT_TRUE(before && during && after);
    EXPECT_EQ(*before, listedFds());
    EXPECT_EQ(*during, *before + 1);
    EXPECT_EQ(*after, *before);
  }
}

}  // namespace
}  // namespace api::http
