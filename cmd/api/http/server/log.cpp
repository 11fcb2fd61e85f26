#include "cmd/api/http/server/log.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace api::http {
namespace {

// Formats "2006/01/02 15:04:05 " into out; returns the length written.
std::size_t formatPrefix(std::time_t seconds, char* out, std::size_t size) {
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) {
    local = std::tm{};
  }
  int n = std::snprintf(out, size, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (n < 0) {
    return 0;
  }
  return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}

std::time_t wholeSeconds(std::chrono::system_clock::time_point t) {
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

// localtime_r takes the time-zone lock and walks the zone tables, far too slow for every request
// line; the prefix only changes once a second, so each thread keeps the last one it formatted. The
// line buffer is kept as well so that logging a line does not allocate once it has grown.
struct LineCache {
  std::time_t Second = 0;
  bool Valid = false;
  char Prefix[48] = {};
  std::size_t PrefixSize = 0;
  std::string Line;
};

thread_local LineCache lineCache;

// Lines longer than this do not keep their buffer, so one huge message does not pin memory in
// every thread that ever logged one.
constexpr std::size_t keptLineCapacity = 4096;

bool writeLine(int fd, std::string_view text, bool timestamped) {
  std::string_view prefix = timestamped ? CurrentTimestampPrefix() : std::string_view();
  std::string& line = lineCache.Line;
  line.clear();
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix);
  line.append(text);
  line.push_back('\n');
  bool written = WriteAll(fd, line);
  if (line.capacity() > keptLineCapacity) {
    std::string().swap(line);
  }
  return written;
}

}  // namespace

std::string TimestampPrefix(std::chrono::system_clock::time_point now) {
  char buf[48];
  std::size_t n = formatPrefix(wholeSeconds(now), buf, sizeof buf);
  return std::string(buf, n);
}

std::string_view CurrentTimestampPrefix() {
  LineCache& cache = lineCache;
  std::time_t now = wholeSeconds(std::chrono::system_clock::now());
  if (!cache.Valid || now != cache.Second) {
    cache.PrefixSize = formatPrefix(now, cache.Prefix, sizeof cache.Prefix);
    cache.Second = now;
    cache.Valid = true;
  }
  return {cache.Prefix, cache.PrefixSize};
}

void PrintLine(std::string_view text) { writeLine(STDOUT_FILENO, text, false); }

bool WriteTimestampedLine(int fd, std::string_view text) { return writeLine(fd, text, true); }

void LogError(std::string_view text) { writeLine(STDERR_FILENO, text, true); }

bool LogErrorWithin(std::string_view text, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  std::string line;
  line.reserve(CurrentTimestampPrefix().size() + text.size() + 1);
  line.append(CurrentTimestampPrefix());
  line.append(text);
  line.push_back('\n');
  std::string_view left = line;
  while (!left.empty()) {
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, remaining.count())));
    if (ready == 0) return false;
    if (ready < 0 && errno != EINTR) return false;
    if (ready < 0) continue;
    ssize_t n = ::write(STDERR_FILENO, left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool WriteAll(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Nowhere left to report a failing log stream; the line is lost.
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

bool StdoutIsCharDevice() {
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace api::http
