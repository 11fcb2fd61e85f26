#include "cmd/api/http/process_metrics.hpp"

#include <gtest/gtest.h>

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

TEST(ProcessMetrics, ThisProcessIsDescribed) {
  std::map<std::string, double> values;
  for (const auto& f : CollectProcessMetrics()) {
    ASSERT_EQ(f.metric.size(), 1u) << f.name;
    const auto& m = f.metric[0];
    values[f.name] = f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
  }
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds"}) {
    EXPECT_TRUE(values.count(name)) << name;
  }
  EXPECT_GT(values["process_resident_memory_bytes"], 0);
  EXPECT_GE(values["process_virtual_memory_bytes"], values["process_resident_memory_bytes"]);
  EXPECT_GE(values["process_open_fds"], 3);  // standard input, output and error at least
  EXPECT_GE(values["process_max_fds"], values["process_open_fds"]);
  // Started within the last day, by the wall clock.
  double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(values["process_start_time_seconds"], now + 1);
  EXPECT_GT(values["process_start_time_seconds"], now - 86400);
}

}  // namespace
}  // namespace api::http
