// The hand-over from the threads that append lines to the one thread that writes them: every line
// once, whole, in whole-line writes of at most PIPE_BUF bytes; no wake-up lost while the writer is
// parked; every line a stream refuses counted once; nothing lost at Stop; appends held back, not
// dropped, while the stream takes nothing.

#include "cmd/api/http/server/line_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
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
#include <map>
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

// ---- Many threads at once ----------------------------------------------------------------------

// Sizes of the texts, so that the whole line (prefix, text, "\n") falls on both sides of PIPE_BUF
// and of the first line that fills a write: 4075 makes a line of exactly PIPE_BUF bytes.
constexpr std::size_t textSizes[] = {0, 1, 90, 700, 2000, 4074, 4075, 4076, 5000, 20000, 120};

TEST(LineWriterLines, ManyThreadsEachLineOnceWholeInWritesOfWholeLines) {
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

    std::map<int, std::vector<int>> seqs;  // by writer, in the order written
    for (const std::string& write : writes) {
      ASSERT_FALSE(write.empty());
      ASSERT_EQ(write.back(), '\n') << "a write that ends inside a line";
      std::vector<std::string_view> lines = splitLines(write);
      if (write.size() > PIPE_BUF) {
        EXPECT_EQ(lines.size(), 1u) << "a write of " << write.size() << " bytes with more lines";
      }
      for (std::string_view line : lines) {
        ParsedLine p = parseLine(line);
        ASSERT_GE(p.Writer, 0);
        EXPECT_EQ(p.TextSize, lineText(p.Writer, p.Seq,
                                       textSizes[(p.Seq + p.Writer) % std::size(textSizes)])
                                  .size());
        seqs[p.Writer].push_back(p.Seq);
      }
    }
    EXPECT_EQ(dropped, 0);
    ASSERT_EQ(seqs.size(), static_cast<std::size_t>(writers));
    std::vector<int> want(linesEach);
    for (int i = 0; i < linesEach; ++i) want[static_cast<std::size_t>(i)] = i;
    for (auto& [writer, got] : seqs) {
      SCOPED_TRACE("writer " + std::to_string(writer));
      if (!c.Pinned) std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << (c.Pinned ? "not each line once, in order" : "not each line once");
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
// Flush alike, and the writer goes on: once the stream takes lines again they are written and
// none is reported.
TEST(LineWriterDropped, EachLineTheStreamRefusesIsReportedOnceAndTheWriterGoesOn) {
  Pipe refusing;
  refusing.CloseReadEnd();
  Pipe taking;
  // The writer's descriptor, pointed first at the refusing pipe, then at the taking one.
  int fd = ::dup(refusing.WriteEnd());
  ASSERT_GE(fd, 0);
  std::atomic<int> dropped{0};
  {
    LineWriter log(fd, [&] { ++dropped; });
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

    ASSERT_EQ(::dup2(taking.WriteEnd(), fd), fd);
    for (int i = 0; i < 3; ++i) log.Append(lineText(0, i, 30));
    std::string got = taking.ReadLines(3, arrivalBound);
    EXPECT_EQ(splitLines(got).size(), 3u) << got;
    EXPECT_EQ(dropped, writers * linesEach);
  }
  ::close(fd);
}

// ---- Stop --------------------------------------------------------------------------------------

TEST(LineWriterStop, WritesEverythingPendingAndAnAppendAfterItAtOnce) {
  RecordedStream stream;
  {
    LineWriter log(stream.Fd(), {});
    std::jthread([&] {
      pinToCpu(0);  // one shard, so that the lines keep their order
      for (int i = 0; i < 500; ++i) log.Append(lineText(0, i, textSizes[i % std::size(textSizes)]));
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

// Stop does not wait beyond its deadline for a stream that takes nothing (a reader that has
// stopped); once the stream takes lines again, the writer finishes and a later Stop returns.
TEST(LineWriterStop, GivesUpAtItsDeadlineWhileTheStreamTakesNothing) {
  Pipe pipe;
  std::size_t capacity = pipe.Shrink();
  LineWriter log(pipe.WriteEnd(), {});
  const int lines = static_cast<int>(4 * capacity / 200) + 1;
  for (int i = 0; i < lines; ++i) log.Append(lineText(0, i, 200 - prefixSize - 1));
  const auto start = Clock::now();
  bool stopped = log.Stop(start + 200ms);
  const auto took = Clock::now() - start;
  EXPECT_FALSE(stopped);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, arrivalBound + 200ms);

  std::string got;
  std::jthread reader([&] { got = pipe.ReadLines(static_cast<std::size_t>(lines), 10s); });
  EXPECT_TRUE(log.Stop());
  reader.join();
  EXPECT_EQ(splitLines(got).size(), static_cast<std::size_t>(lines));
}

// ---- Back-pressure -----------------------------------------------------------------------------

// With a stream that takes nothing, an appending thread waits once its shard is over capacity:
// what it has appended and the stream has not taken stays bounded. Once the stream is read again
// it goes on, and every line arrives, once and in order.
TEST(LineWriterBackPressure, AnAppendWaitsWhileItsShardIsFullAndGoesOnOnceTheStreamTakes) {
  Pipe pipe;
  const std::size_t capacity = pipe.Shrink();
  LineWriter log(pipe.WriteEnd(), {});
  constexpr std::size_t lineSize = 1000;  // prefix, text and "\n"
  // What can be on its way at most: in the pipe, in the write(2) under way, in the lines the
  // writer has taken and in the shard, each of which may go one line past the capacity.
  const std::size_t held = capacity + PIPE_BUF + 2 * (LineWriter::shardCapacity + lineSize);
  const int total = static_cast<int>(3 * held / lineSize);
  std::atomic<int> appended{0};
  std::jthread producer([&] {
    pinToCpu(0);  // one shard
    for (int i = 0; i < total; ++i) {
      log.Append(lineText(0, i, lineSize - prefixSize - 1));
      appended.store(i + 1);
    }
  });

  // Until the producer has stopped for a while: it waits for room.
  int last = -1;
  for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
    int now = appended.load();
    if (now == last) break;
    last = now;
    std::this_thread::sleep_for(300ms);
  }
  const int blockedAt = appended.load();
  EXPECT_EQ(blockedAt, last) << "the producer never stopped";
  EXPECT_LT(blockedAt, total);
  EXPECT_LE(static_cast<std::size_t>(blockedAt) * lineSize, held);

  std::string got = pipe.ReadLines(static_cast<std::size_t>(total), 20s);
  producer.join();
  EXPECT_EQ(appended.load(), total);
  std::vector<std::string_view> lines = splitLines(got);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) {
    ASSERT_EQ(lines[static_cast<std::size_t>(i)].size() + 1, lineSize);
    ASSERT_EQ(parseLine(lines[static_cast<std::size_t>(i)]).Seq, i);
  }
}

}  // namespace
}  // namespace api::http
