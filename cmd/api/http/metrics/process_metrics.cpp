#include "cmd/api/http/metrics/process_metrics.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace api::http {

namespace {

std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::optional<std::uint64_t> parseNumber(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The whitespace-separated words of text.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

prometheus::MetricFamily single(const char* name, const char* help, prometheus::MetricType type,
                                double value) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(m);
  return f;
}

}  // namespace

std::optional<std::uint64_t> CountOpenFds(FdCounting how) {
  // Since Linux 6.2 the directory's size is the number of open descriptors, counted without
  // listing them: with 10,000 connections open, a listing takes the kernel 15 ms and more.
  if (how == FdCounting::directorySize) {
    struct stat st {};
    if (::stat("/proc/self/fd", &st) == 0 && st.st_size > 0) {
      return static_cast<std::uint64_t>(st.st_size);
    }
  }
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  // The listing's own descriptor is among the entries; it is not one the process holds otherwise.
  const std::string own = std::to_string(::dirfd(dir));
  std::uint64_t n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != own) ++n;
  }
  ::closedir(dir);
  return n;
}

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  // "pid (comm) state ppid ...": the name ends at the last ')', whatever it holds.
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto fields = words(text.substr(close + 1));
  // After the name, field 3 (state) is at index 0, so field k is at index k - 3.
  auto field = [&](std::size_t k) -> std::optional<std::uint64_t> {
    if (fields.size() <= k - 3) return std::nullopt;
    return parseNumber(fields[k - 3]);
  };
  auto utime = field(14), stime = field(15), start = field(22), vsize = field(23),
       rss = field(24);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  return ProcStat{*utime, *stime, *start, *vsize, *rss};
}

std::optional<std::uint64_t> ParseBootTime(std::string_view procStat) {
  // The line is looked for, not every line split: the "intr" line alone holds thousands of words.
  constexpr std::string_view key = "btime ";
  std::size_t pos = procStat.starts_with(key) ? 0 : procStat.find("\nbtime ");
  if (pos == std::string_view::npos) return std::nullopt;
  if (procStat[pos] == '\n') ++pos;
  auto end = procStat.find('\n', pos);
  auto w = words(procStat.substr(pos, end == std::string_view::npos ? procStat.npos : end - pos));
  if (w.size() != 2) return std::nullopt;
  return parseNumber(w[1]);
}

std::optional<std::uint64_t> ParseMaxOpenFiles(std::string_view limits) {
  constexpr std::string_view name = "Max open files";
  auto pos = limits.find(name);
  if (pos == std::string_view::npos) return std::nullopt;
  auto end = limits.find('\n', pos);
  auto w = words(limits.substr(pos + name.size(),
                               end == std::string_view::npos ? limits.npos : end - pos - name.size()));
  if (w.empty()) return std::nullopt;
  return parseNumber(w[0]);  // the soft limit; "unlimited" does not parse
}

std::vector<prometheus::MetricFamily> CollectProcessMetrics(FdCounting fdCounting) {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));

  auto statText = readFile("/proc/self/stat");
  auto stat = statText ? ParseProcStat(*statText) : std::nullopt;
  if (stat) {
    out.push_back(single("process_cpu_seconds_total",
                         "Total user and system CPU time spent in seconds.", MetricType::Counter,
                         static_cast<double>(stat->UserTicks + stat->SystemTicks) / ticks));
    out.push_back(single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                         MetricType::Gauge, static_cast<double>(stat->VirtualBytes)));
    out.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.",
                         MetricType::Gauge, static_cast<double>(stat->ResidentPages) * pageSize));
    auto systemText = readFile("/proc/stat");
    auto boot = systemText ? ParseBootTime(*systemText) : std::nullopt;
    if (boot) {
      out.push_back(single("process_start_time_seconds",
                           "Start time of the process since unix epoch in seconds.",
                           MetricType::Gauge,
                           static_cast<double>(*boot) +
                               static_cast<double>(stat->StartTicks) / ticks));
    }
  }
  if (auto fds = CountOpenFds(fdCounting)) {
    out.push_back(single("process_open_fds", "Number of open file descriptors.",
                         MetricType::Gauge, static_cast<double>(*fds)));
  }
  auto limitsText = readFile("/proc/self/limits");
  if (auto max = limitsText ? ParseMaxOpenFiles(*limitsText) : std::nullopt) {
    out.push_back(single("process_max_fds", "Maximum number of open file descriptors.",
                         MetricType::Gauge, static_cast<double>(*max)));
  }
  return out;
}

}  // namespace api::http
