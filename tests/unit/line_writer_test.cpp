// The hand-over from the threads that append lines to the one thread that writes them: every line
// at most once, whole, in writes of at most PIPE_BUF bytes that hold whole lines or one piece of a
// longer one; no wake-up lost while the writer is parked; every line a stream refuses counted
// once, and said on the notice; appends that never wait for a stream that takes nothing, and a
// Stop that ends by its deadline with every line written or counted; a torn line never glued to
// the next, and counted.

#include "cmd/api/http/server/line_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace api::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// "2006/01/02 15:04:05 ", as every line begins.
constexpr std::size_t prefixSize = 20;

// How long a line may take to arrive without a Flush: far beyond the writer's pause.
constexpr auto arrivalBound = 250 * LineWriter::pause;

// While it lives, a write to a stream whose reader has gone fails with EPIPE instead of ending
// the test.
class IgnoredSigpipe {
 public:
  IgnoredSigpipe() : previous(std::signal(SIGPIPE, SIG_IGN)) {}
  IgnoredSigpipe(const IgnoredSigpipe&) = delete;
  IgnoredSigpipe& operator=(const IgnoredSigpipe&) = delete;
  ~IgnoredSigpipe() { std::signal(SIGPIPE, previous); }

 private:
  void (*previous)(int);
};

// A stream that keeps each write(2) apart: one message of a SOCK_SEQPACKET socket pair per write,
// read as it comes by a thread of its own.
class RecordedStream {
 public:
  RecordedStream() {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    reader = std::thread([this] {
      std::string buf(1 << 20, '\0');
      for (;;) {
        ssize_t n = ::recv(fds[0], buf.data(), buf.size(), MSG_TRUNC);
        if (n <= 0) return;
        writes.emplace_back(buf.data(), std::min<std::size_t>(n, buf.size()));
      }
    });
  }
  RecordedStream(const RecordedStream&) = delete;
  RecordedStream& operator=(const RecordedStream&) = delete;
  ~RecordedStream() {
    Close();
    ::close(fds[0]);
    ::close(fds[1]);
  }

  int Fd() const { return fds[1]; }
  // Ends the stream and returns every write it took, in order; a write after this fails.
  std::vector<std::string> Close() {
    if (reader.joinable()) {
      ::shutdown(fds[1], SHUT_WR);
      reader.join();
    }
    return writes;
  }

 private:
  IgnoredSigpipe ignored;
  int fds[2] = {-1, -1};
  std::thread reader;
  std::vector<std::string> writes;
};

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    CloseReadEnd();
    ::close(fds[1]);
  }
  int ReadEnd() const { return fds[0]; }
  int WriteEnd() const { return fds[1]; }
  void CloseReadEnd() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  // The smallest buffer the system allows, so that a test fills it quickly; its size.
  std::size_t Shrink() {
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    return static_cast<std::size_t>(::fcntl(fds[1], F_GETPIPE_SZ));
  }
  // Reads until count lines have come or wait has passed; what came.
  std::string ReadLines(std::size_t count, Clock::duration wait) {
    const auto deadline = Clock::now() + wait;
    while (static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n')) < count) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    std::string out;
    out.swap(got);
    return out;
  }

 private:
  IgnoredSigpipe ignored;
  int fds[2] = {-1, -1};
  std::string got;
};

// Keeps the calling thread on one CPU: a thread's lines keep their order only while it stays on
// one.
void pinToCpu(int index) {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  ASSERT_EQ(::sched_getaffinity(0, sizeof usable, &usable), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &usable)) cpus.push_back(c);
  }
  ASSERT_FALSE(cpus.empty());
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpus[static_cast<std::size_t>(index) % cpus.size()], &one);
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
}

// The text of line seq of a writer: "w3 s17 " and a fill of that writer's letter up to size.
std::string lineText(int writer, int seq, std::size_t size) {
  std::string text = "w" + std::to_string(writer) + " s" + std::to_string(seq) + " ";
  text.resize(std::max(size, text.size()), static_cast<char>('a' + writer));
  return text;
}

struct ParsedLine {
  int Writer = -1;
  int Seq = -1;
  std::size_t TextSize = 0;
};

// A line as lineText made it, after a timestamp prefix and without its "\n"; fails the test
// otherwise.
ParsedLine parseLine(std::string_view line) {
  static const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  ParsedLine p;
  if (line.size() < prefixSize ||
      !std::regex_match(std::string(line.substr(0, prefixSize)), prefix)) {
    ADD_FAILURE() << "no timestamp: " << line.substr(0, 60);
    return p;
  }
  std::string_view text = line.substr(prefixSize);
  p.TextSize = text.size();
  int writer = -1;
  int seq = -1;
  if (std::sscanf(std::string(text.substr(0, 24)).c_str(), "w%d s%d ", &writer, &seq) != 2) {
    ADD_FAILURE() << "not a test line: " << text.substr(0, 60);
    return p;
  }
  std::string head = "w" + std::to_string(writer) + " s" + std::to_string(seq) + " ";
  std::string_view fill = text.substr(std::min(head.size(), text.size()));
  if (fill.find_first_not_of(static_cast<char>('a' + writer)) != std::string_view::npos) {
    ADD_FAILURE() << "mixed with another line: " << text.substr(0, 60);
    return p;
  }
  p.Writer = writer;
  p.Seq = seq;
  return p;
}

// The lines of a text that ends with one, without their "\n".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "a piece of a line at the end: " << text.substr(0, 60);
      break;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

// What a LineWriter said on its notice, in order.
class Notices {
 public:
  StreamNotice Sink() {
    return [this](std::string_view text) {
      std::lock_guard lock(mutex);
      lines.emplace_back(text);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex);
    return lines;
  }
  bool WaitFor(std::size_t count, Clock::duration wait) {
    for (auto deadline = Clock::now() + wait; Clock::now() < deadline;) {
      if (Lines().size() >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return Lines().size() >= count;
  }

 private:
  std::mutex mutex;
  std::vector<std::string> lines;
};

const std::regex stalledNotice(
    R"(request log: standard output is not taking lines \((.+)\); dropping them until it does)");
const std::regex takingNotice(
    R"(request log: standard output takes lines again; (\d+) dropped meanwhile)");
const std::regex stoppedNotice(
    R"(request log: stopped while standard output takes no lines; (\d+) dropped since it )"
    R"(stopped taking them, (\d+) in all)");

// The reason in a notice that the stream stopped taking lines; fails the test if it is not one.
std::string stalledReason(const std::string& notice) {
  std::smatch m;
  if (!std::regex_match(notice, m, stalledNotice)) {
    ADD_FAILURE() << "not a notice of a stalled stream: " << notice;
    return {};
  }
  return m[1];
}

// A number of a notice that matches pattern, group is which; -1 (and a failure) otherwise.
long long noticeNumber(const std::string& notice, const std::regex& pattern, int group = 1) {
  std::smatch m;
  if (!std::regex_match(notice, m, pattern)) {
    ADD_FAILURE() << "unexpected notice: " << notice;
    return -1;
  }
  return std::stoll(m[group]);
}

// ---- Many threads at once ----------------------------------------------------------------------

// Sizes of the texts, so that the whole line (prefix, text, "\n") falls on both sides of PIPE_BUF
// and of the first line that fills a write: 4075 makes a line of exactly PIPE_BUF bytes.
constexpr std::size_t textSizes[] = {0, 1, 90, 700, 2000, 4074, 4075, 4076, 5000, 20000, 120};

// Bursts may overrun a shard while the writer is busy; such lines are dropped and counted, never
// lost unseen, and the others come out whole, once, each thread's in order where it stays on one
// CPU.
TEST(LineWriterLines, ManyThreadsEachLineAtMostOnceWholeAndEveryOtherCounted) {
  struct Case {
    const char* Name;
    bool Pinned;  // whether each thread stays on one CPU, which keeps its lines in order
  };
  const Case cases[] = {{"threads pinned to CPUs", true}, {"threads that may move", false}};
  constexpr int writers = 12;
  constexpr int linesEach = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RecordedStream stream;
    std::atomic<int> dropped{0};
    LineWriter log(stream.Fd(), [&] { ++dropped; });
    {
      std::vector<std::jthread> threads;
      for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
          if (c.Pinned) pinToCpu(w);
          for (int i = 0; i < linesEach; ++i) {
            log.Append(lineText(w, i, textSizes[(i + w) % std::size(textSizes)]));
            if (i % 50 == 0) std::this_thread::sleep_for(1ms);  // let the writer park now and then
          }
        });
      }
    }
    log.Flush();
    std::vector<std::string> writes = stream.Close();

    std::string all;
    for (const std::string& write : writes) {
      ASSERT_FALSE(write.empty());
      ASSERT_LE(write.size(), static_cast<std::size_t>(PIPE_BUF));
      // A write that ends inside a line is a full piece of one longer than PIPE_BUF; whatever
      // follows it until that line's end is its own (a line mixed with another fails below).
      if (write.back() != '\n') {
        ASSERT_EQ(write.size(), static_cast<std::size_t>(PIPE_BUF));
      }
      all += write;
    }
    // A line longer than PIPE_BUF goes in pieces; a stream that had no room for one of them for
    // as long as the writer waits (a machine too busy to run the reader) tears it. The torn
    // piece ends on a line of its own, or ends the stream, and counts as dropped.
    std::string_view text = all;
    std::vector<std::string_view> lines;
    for (std::size_t end; (end = text.find('\n')) != std::string_view::npos;) {
      lines.push_back(text.substr(0, end));
      text.remove_prefix(end + 1);
    }
    if (!text.empty()) lines.push_back(text);
    std::map<int, std::vector<int>> seqs;  // by writer, in the order written
    int seen = 0;
    int torn = 0;
    for (std::string_view line : lines) {
      ParsedLine p = parseLine(line);
      ASSERT_GE(p.Writer, 0);
      const std::size_t size =
          lineText(p.Writer, p.Seq, textSizes[(p.Seq + p.Writer) % std::size(textSizes)]).size();
      if (p.TextSize < size && size + prefixSize > static_cast<std::size_t>(PIPE_BUF)) {
        EXPECT_EQ((prefixSize + p.TextSize) % PIPE_BUF, 0u) << "torn inside a piece";
        ++torn;
        continue;
      }
      EXPECT_EQ(p.TextSize, size);
      seqs[p.Writer].push_back(p.Seq);
      ++seen;
    }
    EXPECT_LE(torn, dropped.load()) << "a torn line was not counted";
    EXPECT_EQ(seen + dropped, writers * linesEach) << "lines neither written nor counted";
    for (auto& [writer, got] : seqs) {
      SCOPED_TRACE("writer " + std::to_string(writer));
      if (!c.Pinned) std::sort(got.begin(), got.end());
      EXPECT_TRUE(std::adjacent_find(got.begin(), got.end(), std::greater_equal<>()) == got.end())
          << (c.Pinned ? "a line twice, or out of order" : "a line twice");
    }
  }
}

// ---- Parking -----------------------------------------------------------------------------------

// Once lines stop coming the writer parks; an append must wake it, whenever it comes: during the
// pause, at the round that finds nothing, as the writer parks, long after.
TEST(LineWriterParking, LinesAppendedWhileTheWriterParksArriveWithoutAFlush) {
  const Clock::duration gaps[] = {0ms,
                                  LineWriter::pause / 2,
                                  LineWriter::pause,
                                  LineWriter::pause + 300us,
                                  LineWriter::pause + 700us,
                                  2 * LineWriter::pause,
                                  2 * LineWriter::pause + 500us,
                                  5 * LineWriter::pause};
  Pipe pipe;
  LineWriter log(pipe.WriteEnd(), {});
  for (int i = 0; i < 400; ++i) {
    log.Append(lineText(0, i, 40));
    std::string got = pipe.ReadLines(1, arrivalBound);
    ASSERT_EQ(got.size(), prefixSize + 40 + 1) << "line " << i << " did not come";
    EXPECT_EQ(parseLine(std::string_view(got).substr(0, got.size() - 1)).Seq, i);
    std::this_thread::sleep_for(gaps[i % std::size(gaps)] + std::chrono::microseconds(i % 7 * 60));
  }
}

// ---- A stream that refuses ---------------------------------------------------------------------

// Each line that a failed write lost is reported once, those of the writer's rounds and of a
// Flush alike, and the notice says so once, not per line; the writer goes on: once the stream
// takes lines again they are written, none is reported, and the notice says how many were
// dropped meanwhile.
TEST(LineWriterDropped, EachLineTheStreamRefusesIsReportedOnceAndTheWriterGoesOn) {
  Pipe refusing;
  refusing.CloseReadEnd();
  Pipe taking;
  // The writer's descriptor, pointed first at the refusing pipe, then at the taking one.
  int fd = ::dup(refusing.WriteEnd());
  ASSERT_GE(fd, 0);
  std::atomic<int> dropped{0};
  Notices notices;
  {
    LineWriter log(
        fd, [&] { ++dropped; }, notices.Sink());
    constexpr int writers = 4;
    constexpr int linesEach = 100;
    {
      std::vector<std::jthread> threads;
      for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
          for (int i = 0; i < linesEach; ++i) {
            log.Append(lineText(w, i, textSizes[(i + w) % std::size(textSizes)]));
            if (i % 20 == 0) std::this_thread::sleep_for(2 * LineWriter::pause);
          }
        });
      }
    }
    log.Flush();
    EXPECT_EQ(dropped, writers * linesEach);
    std::vector<std::string> said = notices.Lines();
    ASSERT_EQ(said.size(), 1u);
    // A busy machine may keep the writer away until a shard is full.
    EXPECT_TRUE(std::regex_match(stalledReason(said[0]),
                                 std::regex("write: broken pipe|more than 256 KiB of lines .*")))
        << said[0];

    ASSERT_EQ(::dup2(taking.WriteEnd(), fd), fd);
    for (int i = 0; i < 3; ++i) log.Append(lineText(0, i, 30));
    std::string got = taking.ReadLines(3, arrivalBound);
    EXPECT_EQ(splitLines(got).size(), 3u) << got;
    EXPECT_EQ(dropped, writers * linesEach);
    notices.WaitFor(2, arrivalBound);  // told after the write that went through
    said = notices.Lines();
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(noticeNumber(said[1], takingNotice), writers * linesEach);
  }
  EXPECT_EQ(notices.Lines().size(), 2u) << "a stop with the stream taking lines says nothing";
  ::close(fd);
}

// ---- A stream that takes nothing ---------------------------------------------------------------

// A pipe that nobody reads: threads that append never wait for it, whatever they append; Stop
// ends by its deadline, the lines it could not write counted; written and dropped add up to what
// was appended, exactly. Stopped while the writer still waits for room, the wait ends at the
// deadline; stopped once the stall was noticed, Stop does not wait for the stream at all. An
// append after Stop does not wait either.
TEST(LineWriterStalled, AppendsNeverWaitAndStopAccountsForEveryLineByItsDeadline) {
  struct Case {
    const char* Name;
    bool AfterStallNotice;  // Stop only once the writer has said that the stream takes nothing
    Clock::duration StopWithin;
    Clock::duration StopBound;  // how long Stop may take at most, generously
  };
  const Case cases[] = {
      // Before the writer's own wait for room would end.
      {"stopped while the writer waits for room", false, 200ms, LineWriter::stallWait},
      {"stopped once the stall was noticed", true, 5s, LineWriter::stallWait},
  };
  constexpr int writers = 8;
  constexpr int linesEach = 3000;
  constexpr std::size_t lineSize = 200;  // prefix, text and "\n"
  // Far longer than appending takes on any machine; a writer that holds appends back holds them
  // for ever on this pipe.
  constexpr auto appendBound = 20s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Pipe pipe;
    pipe.Shrink();
    // Reads the pipe once appends are found waiting, so that the writer and they can end.
    std::jthread drainer;
    std::atomic<int> dropped{0};
    Notices notices;
    LineWriter log(
        pipe.WriteEnd(), [&] { ++dropped; }, notices.Sink());

    std::atomic<int> done{0};
    std::vector<std::jthread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        pinToCpu(w);
        for (int i = 0; i < linesEach; ++i) log.Append(lineText(w, i, lineSize - prefixSize - 1));
        ++done;
      });
    }
    const auto start = Clock::now();
    while (done < writers && Clock::now() - start < appendBound) std::this_thread::sleep_for(5ms);
    if (done < writers) {
      ADD_FAILURE() << "appends waited for a stream that takes nothing";
      drainer = std::jthread([&](std::stop_token stop) {
        while (!stop.stop_requested())
          pipe.ReadLines(std::numeric_limits<std::size_t>::max(), 50ms);
      });
      continue;
    }
    threads.clear();
    EXPECT_GT(dropped, 0);

    if (c.AfterStallNotice) {
      ASSERT_TRUE(notices.WaitFor(1, LineWriter::stallWait + 10s));
      // Lines that come once the stall is known are dropped by the writer's next round.
      for (int i = 0; i < 50; ++i) log.Append(lineText(writers, i, lineSize - prefixSize - 1));
    }
    const int appended = writers * linesEach + (c.AfterStallNotice ? 50 : 0);
    const auto stopAt = Clock::now();
    EXPECT_TRUE(log.Stop(stopAt + c.StopWithin));
    const auto took = Clock::now() - stopAt;
    EXPECT_LT(took, c.StopBound);
    const int droppedAtStop = dropped;

    const auto lateAt = Clock::now();
    log.Append(lineText(writers, 99, lineSize - prefixSize - 1));
    EXPECT_LT(Clock::now() - lateAt, 1s) << "an append after Stop waited for the stream";
    EXPECT_EQ(dropped, droppedAtStop + 1);

    std::string got = pipe.ReadLines(std::numeric_limits<std::size_t>::max(), 500ms);
    int written = 0;
    for (std::string_view line : splitLines(got)) {
      ASSERT_EQ(line.size() + 1, lineSize);
      ASSERT_GE(parseLine(line).Writer, 0);
      ++written;
    }
    EXPECT_EQ(written + droppedAtStop, appended);

    std::vector<std::string> said = notices.Lines();
    ASSERT_EQ(said.size(), 2u) << (said.empty() ? "" : said.back());
    stalledReason(said[0]);
    EXPECT_EQ(noticeNumber(said[1], stoppedNotice, 1), droppedAtStop);
    EXPECT_EQ(noticeNumber(said[1], stoppedNotice, 2), droppedAtStop);
  }
}

// ---- Stop --------------------------------------------------------------------------------------

TEST(LineWriterStop, WritesEverythingPendingAndAnAppendAfterItAtOnce) {
  // Short lines, fewer bytes than a shard holds, so that none can be dropped however late the
  // writer runs.
  constexpr std::size_t sizes[] = {0, 1, 90, 700, 120};
  RecordedStream stream;
  {
    LineWriter log(stream.Fd(), {});
    std::jthread([&] {
      pinToCpu(0);  // one shard, so that the lines keep their order
      for (int i = 0; i < 500; ++i) log.Append(lineText(0, i, sizes[i % std::size(sizes)]));
    }).join();
    EXPECT_TRUE(log.Stop());
    // Written before Append returns: the stream is closed right after.
    log.Append(lineText(0, 500, 10));
    std::vector<std::string> writes = stream.Close();

    std::vector<int> seqs;
    for (const std::string& write : writes) {
      for (std::string_view line : splitLines(write)) seqs.push_back(parseLine(line).Seq);
    }
    std::vector<int> want(501);
    for (int i = 0; i <= 500; ++i) want[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(seqs, want);
  }
}

// ---- Short writes ------------------------------------------------------------------------------

// While it lives, files of this process cannot grow past a size, as under `ulimit -f`: a write
// across it is cut short and the next one fails with EFBIG (SIGXFSZ ignored), as on a disk that
// fills up.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : previous(std::signal(SIGXFSZ, SIG_IGN)) {
    if (::getrlimit(RLIMIT_FSIZE, &saved) != 0) throw std::runtime_error("getrlimit failed");
    rlimit lowered = saved;
    lowered.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
  }

 private:
  rlimit saved{};
  void (*previous)(int);
};

// A file that fills up in the middle of the log: the line the limit cuts is torn, and the lines
// after it fail. Once the file takes lines again, the torn line ends with a "\n" of its own and
// the next lines follow whole: none glued to the torn one. The count of dropped lines is exact:
// the torn line and those after it, never a line written whole (a failed write does not make its
// whole lines lost).
TEST(LineWriterShortWrite, ATornLineEndsOnItsOwnAndTheDroppedCountIsExact) {
  // Whole line sizes, one of them longer than PIPE_BUF, so that the cut can fall in any of its
  // pieces; the lines before the limit share writes.
  constexpr std::size_t lineSizes[] = {120, 300, 9000, 150, 1000, 90};
  constexpr int before = 24;      // lines appended while the limit holds
  constexpr int after = 10;       // lines appended once it is lifted
  std::vector<std::size_t> ends;  // where each line before the limit ends in the file
  for (int i = 0, at = 0; i < before; ++i) {
    at += static_cast<int>(lineSizes[static_cast<std::size_t>(i) % std::size(lineSizes)]);
    ends.push_back(static_cast<std::size_t>(at));
  }
  struct Case {
    const char* Name;
    std::size_t Limit;
  };
  const Case cases[] = {
      {"before the first byte", 0},
      {"inside a line that shares its write", ends[0] + 100},
      {"at the end of a line inside a write", ends[1]},
      {"inside the first piece of a long line", ends[1] + 1000},
      {"inside a later piece of a long line", ends[1] + PIPE_BUF + 1000},
      {"inside a line after a long one", ends[8] + 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::atomic<int> dropped{0};
    Notices notices;
    {
      LineWriter log(
          ::fileno(file), [&] { ++dropped; }, notices.Sink());
      std::jthread([&] {
        pinToCpu(0);  // one shard: the lines go out in order
        {
          FileSizeLimit limit(c.Limit);
          for (int i = 0; i < before; ++i) {
            log.Append(lineText(
                0, i,
                lineSizes[static_cast<std::size_t>(i) % std::size(lineSizes)] - prefixSize - 1));
          }
          log.Flush();
        }
        for (int i = 0; i < after; ++i) log.Append(lineText(1, i, 60));
        log.Flush();
      }).join();
    }
    std::string got;
    {
      char buf[65536];
      std::rewind(file);
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) got.append(buf, n);
      std::fclose(file);
    }

    // The lines that fitted whole, then the torn one if the limit cut a line, then the later
    // lines.
    const auto whole =
        static_cast<int>(std::upper_bound(ends.begin(), ends.end(), c.Limit) - ends.begin());
    const std::size_t wholeEnd = whole == 0 ? 0 : ends[static_cast<std::size_t>(whole) - 1];
    const bool torn = c.Limit > wholeEnd;
    std::vector<std::string_view> lines = splitLines(got);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(whole + (torn ? 1 : 0) + after)) << got;
    std::size_t next = 0;
    for (int i = 0; i < whole; ++i) {
      ParsedLine p = parseLine(lines[next++]);
      EXPECT_EQ(p.Writer, 0);
      EXPECT_EQ(p.Seq, i);
    }
    if (torn) {
      std::string_view fragment = lines[next++];
      EXPECT_EQ(fragment.size(), c.Limit - wholeEnd) << "not the torn line alone: " << fragment;
      const std::string cut = lineText(
          0, whole,
          lineSizes[static_cast<std::size_t>(whole) % std::size(lineSizes)] - prefixSize - 1);
      if (fragment.size() > prefixSize) {
        EXPECT_EQ(fragment.substr(prefixSize), cut.substr(0, fragment.size() - prefixSize));
      }
    }
    for (int i = 0; i < after; ++i) {
      ParsedLine p = parseLine(lines[next++]);
      EXPECT_EQ(p.Writer, 1) << "a later line glued to the torn one";
      EXPECT_EQ(p.Seq, i);
    }
    EXPECT_EQ(dropped, before - whole);

    std::vector<std::string> said = notices.Lines();
    EXPECT_EQ(said.size(), 2u);
    if (said.size() == 2) {
      EXPECT_EQ(stalledReason(said[0]), "write: file too large");
      EXPECT_EQ(noticeNumber(said[1], takingNotice), before - whole);
    }
  }
}

}  // namespace
}  // namespace api::http
