#include "cmd/api/http/server/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/unit/fd_capture.hpp"

namespace api::http {
namespace {

using namespace std::chrono_literals;
using testing::FdCapture;

// Sets the process time zone for one test and puts the old one back.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // Copied before setenv, which may invalidate the storage getenv points into.
    if (const char* old = std::getenv("TZ")) saved = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (saved) {
      ::setenv("TZ", saved->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all; the destructor then unsets it, which is not the same as
  // setting it to "".
  std::optional<std::string> saved;
};

TEST(LogTimestampPrefix, LocalTimeToTheSecond) {
  using Clock = std::chrono::system_clock;
  struct Case {
    const char* tz;
    Clock::duration sinceEpoch;
    std::string want;
  };
  // The offset in a POSIX TZ string is what local time needs to reach UTC, so its sign looks
  // reversed: "XST+5" lies five hours west and turns 15:04:05 into 10:04:05.
  const Case cases[] = {
      {"UTC0", 1136214245s, "2006/01/02 15:04:05 "},
      {"UTC0", 0s, "1970/01/01 00:00:00 "},
      {"UTC0", 1257894000s, "2009/11/10 23:00:00 "},
      // Fractions of a second are dropped, never rounded into the next second.
      {"UTC0", 1136214245s + 999ms, "2006/01/02 15:04:05 "},
      // Before the epoch the second is the one the instant falls in.
      {"UTC0", -1ms, "1969/12/31 23:59:59 "},
      // Local time, not UTC: two hours east, across midnight.
      {"EET-2", 1257894000s, "2009/11/11 01:00:00 "},
      {"XST+5", 1136214245s, "2006/01/02 10:04:05 "},
  };
  for (const Case& c : cases) {
    TimeZone zone(c.tz);
    auto t = Clock::time_point(std::chrono::duration_cast<Clock::duration>(c.sinceEpoch));
    EXPECT_EQ(TimestampPrefix(t), c.want) << c.tz << " " << c.sinceEpoch.count();
  }
}

// Whether line is prefix + text + "\n" for a prefix TimestampPrefix gave at either end of the call.
void expectTimestamped(const std::string& line, const std::string& text, const std::string& before,
                       const std::string& after) {
  // The prefix takes 20 characters, its trailing space included, and the newline one more, so even
  // an empty text gives 21. A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_GE(line.size(), 21u) << line;
  std::string prefix = line.substr(0, 20);
  // The second may change between the two samples, so either prefix will do.
  EXPECT_TRUE(prefix == before || prefix == after) << prefix << " not " << before;
  EXPECT_EQ(line.substr(20), text + "\n");
}

TEST(LogLines, EachGoesToItsStreamWithOrWithoutTimestamp) {
  auto now = [] { return TimestampPrefix(std::chrono::system_clock::now()); };
  FdCapture out(STDOUT_FILENO);
  FdCapture err(STDERR_FILENO);
  std::string before = now();
  PrintLine("server listening on :8080");
  WriteTimestampedLine(STDOUT_FILENO, "request");
  WriteTimestampedLine(STDOUT_FILENO, "");
  LogError("trouble");
  std::string after = now();
  // Both captures finish before the first assertion, because gtest reports failures on standard
  // output.
  std::string gotErr = err.Finish();
  std::string gotOut = out.Finish();

  std::string plain = "server listening on :8080\n";
  ASSERT_EQ(gotOut.substr(0, plain.size()), plain);
  std::string rest = gotOut.substr(plain.size());
  // One past the newline, so that each piece keeps its own.
  std::size_t split = rest.find('\n') + 1;
  expectTimestamped(rest.substr(0, split), "request", before, after);
  expectTimestamped(rest.substr(split), "", before, after);
  expectTimestamped(gotErr, "trouble", before, after);
}

TEST(LogLines, LinesFromManyThreadsNeverInterleave) {
  constexpr int threads = 8;
  constexpr int linesEach = 200;
  FdCapture out(STDOUT_FILENO);
  {
    // The jthreads join when this block ends, so every line is written before Finish collects the
    // output.
    std::vector<std::jthread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([t] {
        std::string text(1000, static_cast<char>('a' + t));
        for (int i = 0; i < linesEach; ++i) WriteTimestampedLine(STDOUT_FILENO, text);
      });
    }
  }
  std::string got = out.Finish();

  static const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::map<char, int> perWriter;
  for (std::size_t start = 0; start < got.size();) {
    std::size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string_view one(got.data() + start, end - start);
    // 20 characters of prefix plus 1000 of text; a line cut or merged by another writer would miss
    // this length.
    ASSERT_EQ(one.size(), 1020u) << one.substr(0, 40);
    ASSERT_TRUE(std::regex_match(std::string(one.substr(0, 20)), prefix)) << one.substr(0, 40);
    char c = one[20];
    ASSERT_EQ(one.substr(20).find_first_not_of(c), std::string_view::npos) << one.substr(0, 40);
    ++perWriter[c];
    start = end + 1;
  }
  std::map<char, int> want;
  for (int t = 0; t < threads; ++t) want[static_cast<char>('a' + t)] = linesEach;
  // Comparing whole maps catches lost and doubled lines as well: 8 letters with 200 lines each.
  EXPECT_EQ(perWriter, want);
}

// Standard output or error on a pipe whose reader has stopped, full: a line written there is given
// up on after a short wait instead of holding the thread for good; once the reader takes bytes
// again, lines go through whole.
TEST(LogLines, AFullPipeDoesNotHoldTheWritingThread) {
  struct Case {
    const char* Name;
    int Fd;
    void (*Write)(std::string_view);
  };
  const Case cases[] = {{"PrintLine on standard output", STDOUT_FILENO, PrintLine},
                        {"LogError on standard error", STDERR_FILENO, LogError}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    // Filled through the non-blocking open file, then made blocking again, as a stream is.
    std::string fill(65536, 'x');
    while (::write(fds[1], fill.data(), fill.size()) > 0) {
    }
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);
    std::fflush(nullptr);
    int saved = ::dup(c.Fd);
    ::dup2(fds[1], c.Fd);
    const auto start = std::chrono::steady_clock::now();
    {
      // Reads the pipe if the write still waits after 5 s, so that a failing test ends.
      std::jthread rescue([&](std::stop_token stop) {
        while (!stop.stop_requested() && std::chrono::steady_clock::now() - start < 5s) {
          std::this_thread::sleep_for(10ms);
        }
        char sink[65536];
        if (!stop.stop_requested()) (void)!::read(fds[0], sink, sizeof sink);
      });
      c.Write("never read");
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // Room again: a line goes through whole.
    std::string drained;
    char buf[65536];
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) drained.append(buf, n);
    c.Write("read");
    ::dup2(saved, c.Fd);
    ::close(saved);
    ::close(fds[1]);
    std::string after;
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) after.append(buf, n);
    ::close(fds[0]);

    EXPECT_LT(took, 5s) << "the line waited for a reader that has stopped";
    EXPECT_EQ(drained.find("never read"), std::string::npos);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.substr(after.size() - 5), "read\n");
  }
}

// Does nothing, but has to be installed: the default action of SIGUSR1 ends the process, and an
// ignored signal would not interrupt a write.
void noteSignal(int) {}

// Interrupts a blocked write into a slowly drained pipe over and over, which makes write(2)
// return early, both with EINTR and with part of the text written.
TEST(LogWriteAll, SurvivesInterruptedAndShortWrites) {
  struct sigaction action {};
  action.sa_handler = noteSignal;  // no SA_RESTART: writes are cut short
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string text;
  // Running numbers make a dropped or repeated piece show up, and 4 MiB is far more than a pipe
  // normally buffers, so the writer has to block.
  for (int i = 0; text.size() < (4u << 20); ++i) text += std::to_string(i) + ",";

  std::string received;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      received.append(buf, n);
      std::this_thread::sleep_for(10us);
    }
  });
  std::atomic<bool> done{false};
  // The signals go to this thread alone. The reader's loop would take an interrupted read for the
  // end of the data.
  pthread_t writerThread = ::pthread_self();
  std::thread interrupter([&] {
    while (!done.load()) {
      ::pthread_kill(writerThread, SIGUSR1);
      std::this_thread::sleep_for(50us);
    }
  });

  WriteAll(fds[1], text);
  done = true;
  // The interrupter stops before the old handler returns, so no late signal meets it. Closing the
  // write end then gives the reader its end of file; joining the reader first would hang.
  interrupter.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(received.size(), text.size());
  // A plain comparison keeps gtest from printing megabytes of text on failure.
  EXPECT_TRUE(received == text);
}

TEST(LogStdoutIsCharDevice, TellsTerminalFromFile) {
  {
    FdCapture out(STDOUT_FILENO);
    bool isChar = StdoutIsCharDevice();
    out.Finish();
    EXPECT_FALSE(isChar);
  }
  // The capture is built inside the try, so a runtime_error from setting up the terminal skips the
  // test instead of failing it.
  try {
    FdCapture out(STDOUT_FILENO, FdCapture::Into::terminal);
    bool isChar = StdoutIsCharDevice();
    out.Finish();
    EXPECT_TRUE(isChar);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << e.what();
  }
}

}  // namespace
}  // namespace api::http
