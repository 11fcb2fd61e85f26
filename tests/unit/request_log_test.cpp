/*
 * Pins the text of request log lines in two layers. The first tests call the formatters directly
 * on a hand-built entry and compare exact strings, colours included. The later ones wrap a handler
 * in the logging stage, run it against a fake writer with standard output redirected, then cut the
 * timestamp from the captured line and compare the rest. That path has a fixed order: redirect,
 * build the stage, run the handler, flush the line writer, and only then read the capture.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/deferred.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmd/api/http/request_log.hpp"
#include "tests/unit/fake_writer.hpp"
#include "tests/unit/fd_capture.hpp"
#include "tests/unit/refusing_stdout.hpp"

namespace api::http {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::FakeWriter;
using testing::FdCapture;
using testing::RunHandler;

TEST(RequestLogFormatElapsed, LargestFittingUnitWithTrailingZerosDropped) {
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // The rows sit on both sides of each change of unit: 999999ns is still 999.999µs, while 1ms
  // moves up. From a minute on, lower units stay even when zero, so an hour is 1h0m0s. The last
  // row is the one value whose magnitude does not fit in a signed 64-bit count, so negating it
  // before formatting would overflow.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1100ns, "1.1µs"},
      {1001ns, "1.001µs"},
      {999999ns, "999.999µs"},
      {1ms, "1ms"},
      {1000001ns, "1.000001ms"},
      {231512345ns, "231.512345ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1503ms, "1.503s"},
      {1000000001ns, "1.000000001s"},
      {59999999999ns, "59.999999999s"},
      {60s, "1m0s"},
      {123500ms, "2m3.5s"},
      {3599s, "59m59s"},
      {1h, "1h0m0s"},
      {3661500ms, "1h1m1.5s"},
      {100h, "100h0m0s"},
      {-1ns, "-1ns"},
      {-1500ms, "-1.5s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatElapsed(c.d), c.want) << c.d.count() << "ns";
  }
}

// The baseline for the line tests, which change a few fields and spell out the rest in their
// expected strings. A new value here, such as for the 56 bytes, means editing those strings too.
RequestLogEntry exampleEntry() {
  RequestLogEntry e;
  e.Method = "GET";
  e.Host = "127.0.0.1:8080";
  e.Target = "/data";
  e.Version = 11;
  e.RemoteAddr = "127.0.0.1:53412";
  e.Status = 200;
  e.Bytes = 56;
  e.Elapsed = 231512345ns;
  return e;
}

TEST(RequestLogFormatLine, Plain) {
  struct Case {
    // Edits a fresh copy of the example entry, so a row names only the fields that differ and no
    // row affects the next.
    std::function<void(RequestLogEntry&)> change;
    std::string want;
  };
  const Case cases[] = {
      {[](RequestLogEntry&) {}, R"("GET http://127.0.0.1:8080/data HTTP/1.1")"
                                R"( from 127.0.0.1:53412 - 200 56B in 231.512345ms)"},
      {[](RequestLogEntry& e) {
         e.Method = "POST";
         e.Host = "localhost";
         e.Target = "/limit?x=1&y=%20";
         e.Version = 10;
         e.RemoteAddr = "[::1]:40000";
         e.Status = 429;
         e.Bytes = 1048576;
         e.Elapsed = 1100ns;
       },
       R"("POST http://localhost/limit?x=1&y=%20 HTTP/1.0")"
       R"( from [::1]:40000 - 429 1048576B in 1.1µs)"},
      // A handler that answered nothing.
      {[](RequestLogEntry& e) {
         e.Method = "FOO";
         // The status is padded to three digits, so 0 appears as 000 and the columns of the line
         // keep their shape.
         e.Status = 0;
         e.Bytes = 0;
         e.Elapsed = 0ns;
       },
       R"("FOO http://127.0.0.1:8080/data HTTP/1.1")"
       R"( from 127.0.0.1:53412 - 000 0B in 0s)"},
      // Absolute-form targets are logged as received, after the Host.
      {[](RequestLogEntry& e) {
         e.Target = "http://other/x";
         e.Status = 404;
         // 120s plus 3.5s is 123.5s, which prints as 2m3.5s.
         e.Elapsed = 2min + 3500ms;
       },
       R"("GET http://127.0.0.1:8080http://other/x HTTP/1.1")"
       R"( from 127.0.0.1:53412 - 404 56B in 2m3.5s)"},
  };
  for (const Case& c : cases) {
    RequestLogEntry e = exampleEntry();
    c.change(e);
    EXPECT_EQ(FormatRequestLogLine(e, false), c.want);
  }
}

// Compares the whole line byte for byte, because the spaces belong to particular pieces: the one
// after GET is inside the method's colour, and the one before 56B inside the size's. Each coloured
// piece ends with its own reset, which leaves the address part plain.
TEST(RequestLogFormatLine, ColouredPiecesAndResets) {
  EXPECT_EQ(FormatRequestLogLine(exampleEntry(), true),
            "\x1b[36m\"\x1b[0m"
            "\x1b[35;1mGET \x1b[0m"
            "\x1b[36mhttp://127.0.0.1:8080/data HTTP/1.1\" \x1b[0m"
            "from 127.0.0.1:53412 - "
            "\x1b[32;1m200\x1b[0m"
            "\x1b[34;1m 56B\x1b[0m"
            " in \x1b[32m231.512345ms\x1b[0m");
}

TEST(RequestLogFormatLine, StatusColourByClass) {
  struct Case {
    int status;
    std::string text;
    std::string colour;
  };
  // Both edges of the classes from 2xx to 4xx are here, so an off-by-one bound shows up. Status 0
  // shares its colour with 1xx.
  const Case cases[] = {
      {0, "000", "\x1b[34;1m"},   {101, "101", "\x1b[34;1m"}, {199, "199", "\x1b[34;1m"},
      {200, "200", "\x1b[32;1m"}, {299, "299", "\x1b[32;1m"}, {300, "300", "\x1b[36;1m"},
      {399, "399", "\x1b[36;1m"}, {400, "400", "\x1b[33;1m"}, {499, "499", "\x1b[33;1m"},
      {500, "500", "\x1b[31;1m"}, {599, "599", "\x1b[31;1m"},
  };
  for (const Case& c : cases) {
    RequestLogEntry e = exampleEntry();
    e.Status = c.status;
    std::string line = FormatRequestLogLine(e, true);
    // The separators on either side tie the colour to the status; the bare escape code could also
    // match elsewhere in the line.
    std::string piece = " - " + c.colour + c.text + "\x1b[0m\x1b[34;1m 56B\x1b[0m in ";
    EXPECT_NE(line.find(piece), std::string::npos) << c.status << ": " << line;
  }
}

TEST(RequestLogFormatLine, ElapsedColourBySlowness) {
  struct Case {
    nanoseconds d;
    std::string colour;
  };
  // Both limits belong to the slower side: 499999999ns is still green and 500ms is yellow,
  // 4999999999ns is yellow and 5s is red.
  const Case cases[] = {
      {0ns, "\x1b[32m"},          {499999999ns, "\x1b[32m"}, {500ms, "\x1b[33m"},
      {4999999999ns, "\x1b[33m"}, {5s, "\x1b[31m"},          {1h, "\x1b[31m"},
  };
  for (const Case& c : cases) {
    RequestLogEntry e = exampleEntry();
    e.Elapsed = c.d;
    std::string line = FormatRequestLogLine(e, true);
    std::string tail = " in " + c.colour + FormatElapsed(c.d) + "\x1b[0m";
    // The sizes are unsigned, so a line shorter than the tail would wrap the subtraction below and
    // make substr throw.
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << c.d.count() << "ns";
  }
}

// Target keeps the query and Path does not. The stage tests expect /data?x=1 in the line, which
// shows that the target is what gets logged.
Request sampleRequest() {
  Request r;
  r.Method = "GET";
  r.Target = "/data?x=1";
  r.Path = "/data";
  r.Host = "127.0.0.1:8080";
  r.Version = 11;
  r.RemoteAddr = "127.0.0.1:53412";
  return r;
}

struct Logged {
  std::string output;
  // Null when the handler finished normally, otherwise what it threw through the stage.
  std::exception_ptr failure;
};

// Serves sampleRequest through the stage with standard output captured, and writes out its line.
// The stage is built after the redirection, since it decides on colour when built.
Logged serveThroughLogger(const Handler& handler, FakeWriter& w,
                          FdCapture::Into into = FdCapture::Into::file) {
  FdCapture capture(STDOUT_FILENO, into);
  auto log = std::make_shared<LineWriter>(STDOUT_FILENO, LineDropped());
  Handler logged = RequestLogger(log)(handler);
  Request r = sampleRequest();
  std::exception_ptr failure;
  try {
    RunHandler(logged, w, r);
  } catch (...) {
    // Held back rather than left to propagate, so that the line of a failed request can still be
    // flushed and captured.
    failure = std::current_exception();
  }
  // Must come before Finish, or a line still held by the writer would be missing from the output.
  log->Flush();
  return {capture.Finish(), failure};
}

// Splits one captured line into what follows its timestamp prefix; fails the test unless the
// output is exactly one prefixed line.
std::string afterPrefix(const std::string& output) {
  static const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  // 21 is the 20 bytes of the prefix plus the newline. Testing the size first keeps back() away
  // from an empty string, and the first newline being the last byte proves there is just one line.
  if (output.size() < 21 || output.back() != '\n' || output.find('\n') != output.size() - 1 ||
      !std::regex_match(output.substr(0, 20), prefix)) {
    ADD_FAILURE() << "not one timestamped line: " << output;
    return "";
  }
  // Leaves out the 20 prefix bytes and the final newline: 101 captured bytes give 80.
  return output.substr(20, output.size() - 21);
}

TEST(RequestLogStage, RecordsFirstStatusAndBodySize) {
  struct Case {
    std::string name;
    std::function<void(ResponseWriter&)> act;
    std::vector<int> passedOn;  // the WriteHeader calls the real writer sees
    std::string body;
    std::string logged;  // status and size as the line shows them
    bool throws = false;
  };
  // Only the first status reaches the real writer and the log, and a write without one counts as
  // 200. The size is the sum over the writes, so "abc" and "de" give 5B. A handler that throws is
  // still logged, with whatever it had answered by then.
  const Case cases[] = {
      {"later statuses are dropped",
       [](ResponseWriter& w) {
         w.WriteHeader(201);
         w.WriteHeader(500);
         w.Write("hello");
       },
       {201},
       "hello",
       "201 5B"},
      {"writes without status answer 200",
       [](ResponseWriter& w) {
         w.Write("abc");
         w.Write("de");
       },
       {200},
       "abcde",
       "200 5B"},
      {"an empty write answers 200", [](ResponseWriter& w) { w.Write(""); }, {200}, "", "200 0B"},
      {"status after a write is dropped",
       [](ResponseWriter& w) {
         w.Write("ab");
         w.WriteHeader(404);
       },
       {200},
       "ab",
       "200 2B"},
      {"status only", [](ResponseWriter& w) { w.WriteHeader(204); }, {204}, "", "204 0B"},
      {"nothing answered", [](ResponseWriter&) {}, {}, "", "000 0B"},
      {"failure after a status",
       [](ResponseWriter& w) {
         w.WriteHeader(503);
         throw std::runtime_error("boom");
       },
       {503},
       "",
       "503 0B",
       true},
      {"failure before answering",
       [](ResponseWriter&) { throw std::runtime_error("boom"); },
       {},
       "",
       "000 0B",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handler h = [&c](ResponseWriter& w, Request&) -> Awaitable<void> {
      // Set before the row acts, so even the row that answers nothing shows that headers go
      // through to the wrapped writer.
      w.Header().set("X-Probe", "through");
      c.act(w);
      co_return;
    };
    FakeWriter w;
    Logged got = serveThroughLogger(h, w);

    EXPECT_EQ(w.StatusCalls, c.passedOn);
    EXPECT_EQ(w.Body, c.body);
    EXPECT_EQ(w.HeaderValue("X-Probe"), "through");
    std::string line = afterPrefix(got.output);
    std::string head = R"("GET http://127.0.0.1:8080/data?x=1 HTTP/1.1" from 127.0.0.1:53412 - )";
    // The comparison stops after " in ", whose length is the 4, because the elapsed time differs
    // from run to run.
    EXPECT_EQ(line.substr(0, head.size() + c.logged.size() + 4), head + c.logged + " in ") << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    if (c.throws) {
      // Fatal on purpose, since rethrowing a null exception pointer is undefined behaviour.
      ASSERT_TRUE(got.failure);
      try {
        std::rethrow_exception(got.failure);
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");
      }
    } else {
      EXPECT_FALSE(got.failure);
    }
  }
}

TEST(RequestLogStage, ElapsedCoversTheHandlersSuspension) {
  Handler h = [](ResponseWriter& w, Request&) -> Awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 30ms);
    co_await t.async_wait(boost::asio::deferred);
    w.WriteHeader(200);
  };
  FakeWriter w;
  Logged got = serveThroughLogger(h, w);
  std::string line = afterPrefix(got.output);

  std::smatch m;
  // Times in ns or µs do not match the pattern, so a clock stopped at the first suspension fails
  // here already.
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"( in ([0-9.]+)(ms|s)$)"))) << line;
  if (m[2] == "ms") {
    EXPECT_GE(std::stod(m[1]), 30.0) << line;
  }  // whole seconds or more are long enough
}

// The stage reports each line that standard output did not take, and none that it took; the
// answer is the handler's either way.
TEST(RequestLogStage, ReportsEachLineStandardOutputDidNotTake) {
  Handler h = [](ResponseWriter& w, Request&) -> Awaitable<void> {
    w.WriteHeader(204);
    co_return;
  };
  for (bool refusing : {false, true}) {
    SCOPED_TRACE(refusing ? "standard output refuses" : "standard output takes");
    std::atomic<int> dropped = 0;
    std::vector<int> statuses;
    // Called inside each redirection, since the writer and the stage must be built after it. Both
    // requests share one writer, so a refused first line must not keep the second from being
    // reported.
    auto serveTwice = [&] {
      auto log = std::make_shared<LineWriter>(STDOUT_FILENO, [&] { ++dropped; });
      Handler logged = RequestLogger(log)(h);
      for (int i = 0; i < 2; ++i) {
        FakeWriter w;
        Request r = sampleRequest();
        RunHandler(logged, w, r);
        statuses.push_back(w.Status());
      }
      // Brings both lines to their outcome before the redirection ends and the drop count is read.
      log->Flush();
    };
    if (refusing) {
      testing::RefusingStdout refused;
      serveTwice();
    } else {
      FdCapture capture(STDOUT_FILENO);
      serveTwice();
      capture.Finish();
    }
    EXPECT_EQ(dropped, refusing ? 2 : 0);
    EXPECT_EQ(statuses, (std::vector<int>{204, 204}));
  }
}

TEST(RequestLogStage, ColouredOnlyWhenStdoutIsATerminal) {
  Handler h = [](ResponseWriter& w, Request&) -> Awaitable<void> {
    w.Write("x");
    co_return;
  };
  FakeWriter w;
  Logged got;
  try {
    // Where no terminal can be set up, the runtime_error skips the test instead of failing it.
    got = serveThroughLogger(h, w, FdCapture::Into::terminal);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << e.what();
  }
  // The timestamp has to be free of colour codes even on a terminal, or the prefix would not
  // match.
  std::string line = afterPrefix(got.output);
  std::string head = "\x1b[36m\"\x1b[0m\x1b[35;1mGET \x1b[0m";
  EXPECT_EQ(line.substr(0, head.size()), head) << line;
  EXPECT_NE(line.find(" - \x1b[32;1m200\x1b[0m\x1b[34;1m 1B\x1b[0m in "), std::string::npos)
      << line;
}

}  // namespace
}  // namespace api::http
