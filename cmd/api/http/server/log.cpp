#include "cmd/api/http/server/log.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

// How long PrintLine and LogError wait for room in their stream before they give their line up:
// standard output or error may be a pipe whose reader has stopped, and the thread that writes (a
// worker answering POST /limit, the main thread stopping the service) must not stall on it for
// good. A reader that keeps up makes room within microseconds.
constexpr std::chrono::milliseconds lineWait{100};
// Waits without end: WriteAll.
constexpr std::chrono::milliseconds unbounded = std::chrono::milliseconds::max();

// Writes text in pieces of at most PIPE_BUF bytes (a line that fits is one write(2), atomic on a
// pipe), each once poll(2) finds room, until deadline; false if it was not all written. The
// descriptor stays blocking: its open file is shared with other processes.
bool writeWithin(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  while (!text.empty()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
    if (ready == 0) return false;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    ssize_t n = ::write(fd, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool writeLine(int fd, std::string_view text, bool timestamped, std::chrono::milliseconds wait) {
  std::string_view prefix = timestamped ? CurrentTimestampPrefix() : std::string_view();
  std::string& line = lineCache.Line;
  line.clear();
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix);
  line.append(text);
  line.push_back('\n');
  bool written = wait == unbounded
                     ? WriteAll(fd, line)
                     : writeWithin(fd, line, std::chrono::steady_clock::now() + wait);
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

void PrintLine(std::string_view text) { writeLine(STDOUT_FILENO, text, false, lineWait); }

bool WriteTimestampedLine(int fd, std::string_view text) {
  return writeLine(fd, text, true, unbounded);
}

void LogError(std::string_view text) { writeLine(STDERR_FILENO, text, true, lineWait); }

bool LogErrorWithin(std::string_view text, std::chrono::milliseconds wait) {
  return writeLine(STDERR_FILENO, text, true, wait);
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
