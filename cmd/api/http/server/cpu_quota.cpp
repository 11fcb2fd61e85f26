#include "cmd/api/http/server/cpu_quota.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "cmd/api/http/server/io_context_pool.hpp"

namespace api::http {

namespace {

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    out.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\n";
  std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  for (auto word : split(trimmed(text), ' ')) {
    if (!word.empty()) out.push_back(word);
  }
  return out;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Quota over period, rounded up: a pool of 2 threads on 1.5 CPUs is throttled for a moment at
// most, while 1 thread would leave half a CPU unused.
std::optional<std::size_t> wholeCpus(std::optional<std::int64_t> quota,
                                     std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<std::size_t>(*quota / *period + (*quota % *period != 0 ? 1 : 0));
}

// mountinfo writes a space, a tab, a newline and a backslash in a path as \040, \011, \012, \134.
std::string unescapeMountPath(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      auto octal = text.substr(i + 1, 3);
      if (std::all_of(octal.begin(), octal.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(
            static_cast<char>((octal[0] - '0') * 64 + (octal[1] - '0') * 8 + (octal[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool contains(const std::vector<std::string_view>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The part of cgroupPath below the mount's root ("" for the root itself), or nullopt where the
// cgroup is not under it.
std::optional<std::string> belowRoot(std::string_view cgroupPath, std::string_view mountRoot) {
  if (cgroupPath.empty() || cgroupPath.front() != '/') return std::nullopt;
  for (auto part : split(cgroupPath, '/')) {
    if (part == "..") return std::nullopt;
  }
  if (mountRoot == "/") return std::string(cgroupPath.substr(1));
  if (cgroupPath == mountRoot) return std::string();
  if (cgroupPath.size() > mountRoot.size() && cgroupPath.substr(0, mountRoot.size()) == mountRoot &&
      cgroupPath[mountRoot.size()] == '/') {
    return std::string(cgroupPath.substr(mountRoot.size() + 1));
  }
  return std::nullopt;
}

std::optional<std::size_t> limitIn(const std::filesystem::path& dir, bool unified) {
  if (unified) {
    auto cpuMax = readFile(dir / "cpu.max");
    return cpuMax ? ParseCpuMax(*cpuMax) : std::nullopt;
  }
  auto quota = readFile(dir / "cpu.cfs_quota_us");
  auto period = readFile(dir / "cpu.cfs_period_us");
  return quota && period ? ParseCfsQuota(*quota, *period) : std::nullopt;
}

}  // namespace

std::optional<std::size_t> ParseCpuMax(std::string_view cpuMax) {
  auto fields = words(cpuMax);
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  return wholeCpus(parseInteger(fields[0]), parseInteger(fields[1]));
}

std::optional<std::size_t> ParseCfsQuota(std::string_view quotaUs, std::string_view periodUs) {
  return wholeCpus(parseInteger(trimmed(quotaUs)), parseInteger(trimmed(periodUs)));
}

std::vector<CpuCgroup> FindCpuCgroups(std::string_view procSelfCgroup, std::string_view mountinfo) {
  // "ID:CONTROLLERS:PATH": "4:cpu,cpuacct:/kubepods/pod1/abc" for v1, "0::/user.slice" for v2.
  std::optional<std::string_view> v1Path, v2Path;
  for (auto line : split(procSelfCgroup, '\n')) {
    auto first = line.find(':');
    auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    auto controllers = line.substr(first + 1, second - first - 1);
    auto path = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) {
      v2Path = path;
    } else if (contains(split(controllers, ','), "cpu")) {
      v1Path = path;
    }
  }
  // "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS".
  std::vector<CpuCgroup> found;
  for (auto line : split(mountinfo, '\n')) {
    auto fields = words(line);
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || fields.end() - dash < 4 || dash - fields.begin() < 6) continue;
    std::string_view fsType = dash[1];
    bool unified = fsType == "cgroup2";
    std::optional<std::string_view> path;
    if (unified) {
      path = v2Path;
    } else if (fsType == "cgroup" && contains(split(dash[3], ','), "cpu")) {
      path = v1Path;
    }
    if (!path) continue;
    auto below = belowRoot(*path, unescapeMountPath(fields[3]));
    if (!below) continue;
    std::string mountPoint = unescapeMountPath(fields[4]);
    std::filesystem::path directory(mountPoint);
    if (!below->empty()) directory /= *below;
    found.push_back({mountPoint, directory.lexically_normal().string(), unified});
  }
  return found;
}

std::optional<std::size_t> CgroupCpuLimit(const std::filesystem::path& root) {
  auto procSelfCgroup = readFile(root / "proc/self/cgroup");
  auto mountinfo = readFile(root / "proc/self/mountinfo");
  if (!procSelfCgroup || !mountinfo) return std::nullopt;
  std::optional<std::size_t> smallest;
  for (const auto& cgroup : FindCpuCgroups(*procSelfCgroup, *mountinfo)) {
    // A parent's limit holds its children (a pod's over its containers', a slice's over its
    // services'), and a child may set none of its own.
    std::filesystem::path dir = root / std::filesystem::path(cgroup.MountPoint).relative_path();
    std::filesystem::path below =
        std::filesystem::path(cgroup.Directory).lexically_relative(cgroup.MountPoint);
    std::vector<std::filesystem::path> levels{dir};
    for (const auto& part : below) {
      if (part.empty() || part == ".") continue;
      dir /= part;
      levels.push_back(dir);
    }
    for (const auto& level : levels) {
      if (auto cpus = limitIn(level, cgroup.Unified)) {
        smallest = smallest ? std::min(*smallest, *cpus) : *cpus;
      }
    }
  }
  return smallest;
}

std::size_t WorkerThreadsFor(std::size_t usableCpus, std::optional<std::size_t> cgroupLimit) {
  std::size_t threads = cgroupLimit ? std::min(usableCpus, *cgroupLimit) : usableCpus;
  return std::max<std::size_t>(threads, 1);
}

std::size_t DefaultWorkerThreads() {
  return WorkerThreadsFor(UsableCpuCount(), CgroupCpuLimit("/"));
}

}  // namespace api::http
