// The service over real loopback connections: routes and their answers, the limiter as requests
// see it, the fault stage, POST /limit, connection reuse and closing, malformed and oversized
// requests, read and write deadlines, and graceful shutdown.
//
// Each test starts a whole Server on an ephemeral port of 127.0.0.1 and talks to it with blocking
// POSIX sockets, byte for byte (live_server.hpp).

#include "cmd/api/http/http.hpp"
#include "cmd/api/http/limiter.hpp"
#include "cmd/api/http/metrics/metrics.hpp"
#include "cmd/api/http/server/memory_budget.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/unit/fd_capture.hpp"
#include "tests/unit/live_server.hpp"
#include "tests/unit/test_support.hpp"

namespace api::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FdCapture;
using namespace testing::live;

// ---- Routes ------------------------------------------------------------------------------------

TEST(ServerRoutes, EachRouteAndMethodGetsItsAnswer) {
  LiveServer srv;
  ASSERT_NE(srv.Port(), 0);
  struct Case {
    std::string Request;
    int Status;
    std::string Body;
  };
  const std::string data(dataDocument);
  const std::string notFound = "404 page not found\n";
  // At most ten go through the data group, so nobody waits and the fault stage stays quiet.
  const std::vector<Case> cases = {
      {Get("/data"), 200, data},
      {Get("/data/"), 200, data},
      {Get("/data?page=2"), 200, data},
      {"GET http://test/data HTTP/1.1\r\nHost: test\r\n\r\n", 200, data},
      {Get("/"), 404, notFound},
      {Get("/database"), 404, notFound},
      {Get("/data/x"), 404, notFound},
      {Get("/limit"), 405, ""},
      {RequestText("DELETE", "/limit"), 405, ""},
      {RequestText("POST", "/data", "Content-Length: 0\r\n"), 405, ""},
      {RequestText("HEAD", "/data"), 405, ""},
      {RequestText("FOO", "/data"), 405, ""},
      {RequestText("FOO", "/"), 405, ""},
  };
  std::vector<std::string> requests;
  for (const Case& c : cases) requests.push_back(c.Request);
  auto answers = Concurrently(srv.Port(), requests);

  const std::regex httpDate(R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$)");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.Request);
    if (!answers[i]) continue;
    const Answer& a = *answers[i];
    SCOPED_TRACE(::testing::PrintToString(a));
    EXPECT_EQ(a.Version, "HTTP/1.1");
    EXPECT_EQ(a.Status, c.Status);
    EXPECT_EQ(a.Body, c.Body);
    EXPECT_EQ(a.Get("Content-Length"), std::to_string(c.Body.size()));
    EXPECT_TRUE(std::regex_match(a.Get("Date"), httpDate)) << a.Get("Date");
    EXPECT_EQ(a.Count("Allow"), 0u);
    if (!c.Body.empty()) {
      EXPECT_EQ(a.Get("Content-Type"), "text/plain; charset=utf-8");
    }
    if (c.Status == 404) {
      EXPECT_EQ(a.Get("X-Content-Type-Options"), "nosniff");
    }
    if (c.Status == 200) {
      EXPECT_EQ(a.Get("Content-Length"), "56");
      EXPECT_EQ(a.Count("X-Content-Type-Options"), 0u);
    }
  }
}

TEST(ServerRoutes, UnknownMethodAndOtherRoutesNeverWaitForAToken) {
  LiveServer srv(1);
  ASSERT_NE(srv.Port(), 0);
  HeldToken only = srv.Hold();
  auto limiter = srv.CurrentLimiter();

  // Answered although the only token is taken.
  const std::pair<std::string, int> outside[] = {
      {RequestText("FOO", "/data"), 405},
      {RequestText("FOO", "/data/x"), 405},
      {Get("/"), 404},
      {PostLimit(""), 400},
  };
  for (const auto& [request, status] : outside) {
    SCOPED_TRACE(request);
    auto a = Exchange(srv.Port(), request);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, status) << *a;
  }
  EXPECT_EQ(LiveServer::Of(limiter).NeedToken(), 0);

  // The token really is taken: GET /data waits for it, and is answered once it comes back.
  Client c(srv.Port());
  ASSERT_TRUE(c.Send(Get("/data")));
  EXPECT_TRUE(Eventually([&] { return LiveServer::Of(limiter).NeedToken() == 1; }));
  EXPECT_EQ(c.Await(200ms), Client::Next::silent);
  only.Release();
  auto a = c.Read();
  ASSERT_TRUE(a) << c.Problem();
  EXPECT_EQ(a->Status, 200);
  EXPECT_TRUE(srv.AllTokensBack());
}

// ---- Limiter -----------------------------------------------------------------------------------

TEST(ServerLimiter, EveryRequestOfTheDataGroupGivesItsTokenBack) {
  LiveServer srv;
  ASSERT_NE(srv.Port(), 0);
  const std::vector<std::pair<std::string, int>> burst = {
      {RequestText("POST", "/data", "Content-Length: 0\r\n"), 405},
      {RequestText("POST", "/data/", "Content-Length: 2\r\n") + "{}", 405},
      {RequestText("HEAD", "/data"), 405},
      {RequestText("HEAD", "/data/"), 405},
      {Get("/data/x"), 404},
      {Get("/data/x/y"), 404},
      {Get("/data"), 200},
      {Get("/data/"), 200},
      {Get("/data"), 200},
  };
  // Two rounds: tokens that did not come back after the first would be missing in the second.
  std::vector<std::string> requests;
  for (const auto& [request, status] : burst) requests.push_back(request);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto answers = Concurrently(srv.Port(), requests);
    for (std::size_t i = 0; i < burst.size(); ++i) {
      if (answers[i]) {
        EXPECT_EQ(answers[i]->Status, burst[i].second) << burst[i].first;
      }
    }
    EXPECT_TRUE(srv.AllTokensBack())
        << "active " << LiveServer::Of(srv.CurrentLimiter()).ActiveCount() << ", waiting "
        << LiveServer::Of(srv.CurrentLimiter()).NeedToken();
  }
}

TEST(ServerLimiter, NeverMoreRequestsInsideThanTheLimit) {
  LiveServer srv(10);
  ASSERT_NE(srv.Port(), 0);
  Sampler sampler(srv.CurrentLimiter());
  auto answers = Concurrently(srv.Port(), std::vector<std::string>(15, Get("/data")));
  sampler.Stop();

  for (const auto& a : answers) {
    if (!a) continue;
    // Those admitted while others wait may be failed by the fault stage.
    EXPECT_TRUE((a->Status == 200 && a->Body == dataDocument) || IsFaultAnswer(*a)) << *a;
  }
  EXPECT_LE(sampler.MaxActive(), 10u);
  EXPECT_GT(sampler.MaxActive(), 0u) << "the sampler saw nothing";
  EXPECT_TRUE(srv.AllTokensBack());
}

TEST(ServerLimiter, RaisedLimitAdmitsTwentyWithoutWaiting) {
  LiveServer srv(10);
  ASSERT_NE(srv.Port(), 0);
  auto set = Exchange(srv.Port(), PostLimit(R"({"limit":20})"));
  ASSERT_TRUE(set);
  ASSERT_EQ(set->Status, 200);
  auto limiter = srv.CurrentLimiter();
  ASSERT_EQ(LiveServer::Of(limiter).Limit(), 20);

  Sampler sampler(limiter);
  auto answers = Concurrently(srv.Port(), std::vector<std::string>(20, Get("/data")));
  sampler.Stop();
  for (const auto& a : answers) {
    // Nobody waits, so the fault stage fails nobody.
    if (a) {
      EXPECT_EQ(a->Status, 200) << *a;
    }
  }
  EXPECT_EQ(sampler.MaxWaiting(), 0) << "a request waited although twenty may be inside";
  EXPECT_GT(sampler.MaxActive(), 10u) << "never more inside than the old limit allowed";
  EXPECT_LE(sampler.MaxActive(), 20u);
  EXPECT_TRUE(srv.AllTokensBack());
}

// ---- Fault stage -------------------------------------------------------------------------------

TEST(ServerFaults, WaitingRequestsMakeAdmittedOnesFail) {
  LiveServer srv(10);
  ASSERT_NE(srv.Port(), 0);
  auto set = Exchange(srv.Port(), PostLimit(R"({"limit":2})"));
  ASSERT_TRUE(set);
  ASSERT_EQ(set->Status, 200);

  const std::size_t n = 40;
  auto answers = Concurrently(srv.Port(), std::vector<std::string>(n, Get("/data")));
  std::size_t faults = 0;
  for (const auto& a : answers) {
    if (!a) continue;
    EXPECT_TRUE(a->Status == 200 || IsFaultAnswer(*a)) << *a;
    if (a->Status == 200) {
      EXPECT_EQ(a->Body, dataDocument);
    }
    if (a->Status == 500) ++faults;
  }
  // Mostly nineteen or more wait per slot while a request is admitted.
  EXPECT_GE(faults, n / 2);
  EXPECT_TRUE(srv.AllTokensBack());

  // One at a time, nobody waits: no failures at all.
  Client c(srv.Port());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(c.Send(Get("/data")));
    auto a = c.Read();
    ASSERT_TRUE(a) << c.Problem();
    EXPECT_EQ(a->Status, 200) << *a;
  }
}

// A token goes back once however many stages could give it back: the fault stage or the handler,
// and the end of the request's lease. A second give-back would be logged as a token not in use.
TEST(ServerFaults, FailedAndServedRequestsEachGiveTheirTokenBackOnce) {
  LiveServer srv(1);
  ASSERT_NE(srv.Port(), 0);
  auto limiter = srv.CurrentLimiter();
  FdCapture err(STDERR_FILENO);
  FdCapture out(STDOUT_FILENO);
  HeldToken only = srv.Hold();
  Client first(srv.Port());
  Client second(srv.Port());
  bool sent = first.Send(Get("/data")) &&
              Eventually([&] { return LiveServer::Of(limiter).NeedToken() == 1; }) &&
              second.Send(Get("/data")) &&
              Eventually([&] { return LiveServer::Of(limiter).NeedToken() == 2; });
  only.Release();
  // The first is admitted while the second waits: at limit 1 it fails for certain. The second is
  // then admitted with nobody behind it and served.
  auto failed = first.Read();
  auto served = second.Read();
  bool back = srv.AllTokensBack();
  // A request after them goes through the limiter's loop after every give-back of theirs, so
  // anything those would log is in by its answer.
  auto after = Exchange(srv.Port(), Get("/data"));
  bool backAfter = srv.AllTokensBack();
  srv.FlushLog();
  out.Finish();
  std::string logged = err.Finish();

  ASSERT_TRUE(sent);
  ASSERT_TRUE(failed) << first.Problem();
  ASSERT_TRUE(served) << second.Problem();
  ASSERT_TRUE(after);
  EXPECT_TRUE(IsFaultAnswer(*failed)) << *failed;
  EXPECT_EQ(served->Status, 200) << *served;
  EXPECT_EQ(after->Status, 200) << *after;
  EXPECT_EQ(logged, "");
  EXPECT_TRUE(back && backAfter) << "active " << LiveServer::Of(limiter).ActiveCount();
  EXPECT_EQ(LiveServer::Of(limiter).ActiveCount(), 0u);
}

// ---- POST /limit -------------------------------------------------------------------------------

TEST(ServerLimit, AnswersEachBodyAndReplacesTheLimiterOnlyOnSuccess) {
  struct Case {
    std::string Body;
    int Status;
    std::string Answer;  // checked when not empty, or when the status is 200
  };
  const Case cases[] = {
      {R"({"limit":20})", 200, ""},
      {"", 400, "unexpected end of input\n"},
      {R"({"limit":"5"})", 400, ""},
  };
  LiveServer srv(10);
  ASSERT_NE(srv.Port(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Body);
    auto before = srv.CurrentLimiter();
    auto a = Exchange(srv.Port(), PostLimit(c.Body));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, c.Status) << *a;
    if (c.Status == 200) {
      EXPECT_EQ(a->Body, "");
      EXPECT_EQ(a->Get("Content-Length"), "0");
      EXPECT_NE(srv.CurrentLimiter(), before);
      EXPECT_EQ(LiveServer::Of(srv.CurrentLimiter()).Limit(), 20);
    } else {
      if (!c.Answer.empty()) {
        EXPECT_EQ(a->Body, c.Answer);
      }
      EXPECT_TRUE(a->Body.ends_with("\n")) << a->Body;
      EXPECT_EQ(a->Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a->Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(srv.CurrentLimiter(), before);
    }
  }
}

TEST(ServerLimit, BodyArrivesWholeHoweverItIsFramed) {
  struct Case {
    std::string Name;
    std::vector<std::string> Writes;  // sent one after another with a pause in between
  };
  const std::string head = "POST /limit HTTP/1.1\r\nHost: test\r\n";
  const Case cases[] = {
      {"chunked", {head + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"lim\r\n7\r\nit\":20}\r\n0\r\n\r\n"}},
      {"chunked in pieces",
       {head + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"l", "im\r\n7\r\nit\":2", "0}\r\n0\r\n\r\n"}},
      {"length, body late", {head + "Content-Length: 12\r\n\r\n", R"({"limit":20})"}},
      {"length, body split", {head + "Content-Length: 12\r\n\r\n{\"li", "mit\":20}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    LiveServer srv(10);
    ASSERT_NE(srv.Port(), 0);
    Client client(srv.Port());
    for (const std::string& w : c.Writes) {
      ASSERT_TRUE(client.Send(w));
      std::this_thread::sleep_for(20ms);
    }
    auto a = client.Read();
    ASSERT_TRUE(a) << client.Problem();
    EXPECT_EQ(a->Status, 200) << *a;
    EXPECT_EQ(a->Body, "");
    EXPECT_EQ(a->Get("Content-Length"), "0");
    EXPECT_EQ(LiveServer::Of(srv.CurrentLimiter()).Limit(), 20);
  }
}

TEST(ServerLimit, ExpectContinueGetsTheGoAheadBeforeTheBodyIsSent) {
  LiveServer srv(10);
  ASSERT_NE(srv.Port(), 0);
  Client c(srv.Port());
  ASSERT_TRUE(c.Send(
      "POST /limit HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: 12\r\n\r\n"));
  auto goAhead = c.Read();
  ASSERT_TRUE(goAhead) << c.Problem();
  EXPECT_EQ(goAhead->Version, "HTTP/1.1");
  EXPECT_EQ(goAhead->Status, 100);
  ASSERT_TRUE(c.Send(R"({"limit":20})"));
  auto a = c.Read();
  ASSERT_TRUE(a) << c.Problem();
  EXPECT_EQ(a->Status, 200) << *a;
  EXPECT_EQ(LiveServer::Of(srv.CurrentLimiter()).Limit(), 20);
}

// A limit of 0 or below, also one that a body leaves at 0 by not giving it, fails the request
// at the barrier: no answer, the limiter stays, a panic line with a stack, and a logged 000.
TEST(ServerLimit, LimitNotAboveZeroFailsTheRequestWithoutAnswerAndKeepsTheLimiter) {
  const std::string_view bodies[] = {R"({"limit":0})", R"({"limit":-1})", "{}", "null",
                                     R"({"other":5})"};
  LiveServer srv(10);
  ASSERT_NE(srv.Port(), 0);
  const std::regex panicLine("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d http: panic serving "
                             "127\\.0\\.0\\.1:(\\d+): invalid rate limit$");
  for (std::string_view body : bodies) {
    SCOPED_TRACE(body);
    auto before = srv.CurrentLimiter();
    Client c(srv.Port());
    const unsigned short clientPort = c.LocalPort();

    FdCapture out(STDOUT_FILENO);
    FdCapture err(STDERR_FILENO);
    bool sent = c.Send(PostLimit(body));
    std::string got;
    auto next = c.Await(answerWait, &got);
    // The panic is logged before the connection is closed, the request's line handed to the
    // request log before then too.
    std::string errText = err.Finish();
    srv.FlushLog();
    std::string outText = out.Finish();

    ASSERT_TRUE(sent);
    EXPECT_EQ(next, Client::Next::closed) << "got " << ::testing::PrintToString(got);
    EXPECT_EQ(srv.CurrentLimiter(), before);

    auto lines = Lines(errText);
    auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("http: panic") != std::string::npos;
    });
    ASSERT_NE(at, lines.end()) << errText;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*at, m, panicLine)) << *at;
    EXPECT_EQ(m[1].str(), std::to_string(clientPort));
    ASSERT_NE(at + 1, lines.end()) << "no stack after the panic line";
    EXPECT_FALSE(at[1].empty()) << errText;

    const std::string logged = "\"POST http://test/limit HTTP/1.1\" from 127.0.0.1:" +
                               std::to_string(clientPort) + " - 000 0B in ";
    EXPECT_NE(outText.find(logged), std::string::npos) << outText;
  }
}

// The head and the body may each be 1 MiB, and not a byte more. No single field may reach 64 KiB,
// which the parser cannot hold.
TEST(ServerLimit, HeadAndBodyLimitsAtTheirEdges) {
  constexpr std::size_t mib = 1 << 20;
  // A GET / head of exactly size bytes, padded with fields of up to 60,000 bytes each.
  auto headOf = [](std::size_t size) {
    std::string head = "GET / HTTP/1.1\r\nHost: test\r\n";
    const std::string name = "X-Pad: ";
    const std::size_t end = 2;  // the empty line
    while (head.size() + end < size) {
      std::size_t room = size - end - head.size() - name.size() - 2;
      head += name + std::string(std::min<std::size_t>(room, 60000), 'p') + "\r\n";
    }
    return head + "\r\n";
  };
  auto oneFieldOf = [](std::size_t valueSize) {
    return "GET / HTTP/1.1\r\nHost: test\r\nX-Big: " + std::string(valueSize, 'b') + "\r\n\r\n";
  };
  auto bodyOf = [](std::size_t size) {
    std::string limit = R"({"limit":20})";
    return limit + std::string(size - limit.size(), ' ');  // JSON allows trailing whitespace
  };
  ASSERT_EQ(headOf(mib).size(), mib);
  ASSERT_EQ(headOf(mib + 1).size(), mib + 1);
  struct Case {
    std::string Name;
    std::string Request;
    int Status;
  };
  const Case cases[] = {
      {"head of exactly 1 MiB", headOf(mib), 404},
      {"head of 1 MiB + 1", headOf(mib + 1), 431},
      {"field value of 65,000 bytes", oneFieldOf(65000), 404},
      {"field value of 100 KiB", oneFieldOf(100 << 10), 431},
      {"body of exactly 1 MiB", PostLimit(bodyOf(mib)), 200},
      {"body of 1 MiB + 1", PostLimit(bodyOf(mib + 1)), 413},
  };
  LiveServer srv(10);
  ASSERT_NE(srv.Port(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Client client(srv.Port());
    // A refusal may come while the request is still being sent.
    std::thread sender([&] { client.Send(c.Request); });
    auto a = client.Read();
    sender.join();
    ASSERT_TRUE(a) << client.Problem();
    EXPECT_EQ(a->Status, c.Status) << *a;
  }
}

// ---- Connections -------------------------------------------------------------------------------

TEST(ServerConnections, KeepAliveAndClosing) {
  struct Write {
    std::string Bytes;
    std::vector<int> Statuses;  // the answers it gets, in order
    std::size_t Heads = 0;      // how many of the first answers are to HEAD (no body)
  };
  struct Case {
    std::string Name;
    std::vector<Write> Writes;
    std::string Version;     // of the answers
    std::string Connection;  // the last answer's Connection field, "" when absent
    bool Closed;             // whether the server then closes
  };
  const std::string h10 = "GET / HTTP/1.0\r\n";
  const std::vector<Case> cases = {
      {"one after another", {{Get("/"), {404}}, {Get("/data"), {200}}}, "HTTP/1.1", "", false},
      {"pipelined", {{Get("/data") + Get("/") + Get("/data/"), {200, 404, 200}}}, "HTTP/1.1", "",
       false},
      {"close asked for", {{Get("/", "Connection: close\r\n"), {404}}}, "HTTP/1.1", "close", true},
      {"HEAD on a missing path, then a pipelined GET",
       {{RequestText("HEAD", "/nowhere") + Get("/data"), {404, 200}, 1}}, "HTTP/1.1", "", false},
      {"pipelined behind close",
       {{Get("/", "Connection: close\r\n") + Get("/data"), {404}}}, "HTTP/1.1", "close", true},
      {"HTTP/1.0", {{h10 + "\r\n", {404}}}, "HTTP/1.0", "", true},
      {"HTTP/1.0 keep-alive",
       {{h10 + "Connection: keep-alive\r\n\r\n", {404}},
        {h10 + "Connection: keep-alive\r\n\r\n", {404}}},
       "HTTP/1.0", "keep-alive", false},
  };
  LiveServer srv;
  ASSERT_NE(srv.Port(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Client client(srv.Port());
    std::optional<Answer> last;
    for (const Write& w : c.Writes) {
      ASSERT_TRUE(client.Send(w.Bytes));
      for (std::size_t i = 0; i < w.Statuses.size(); ++i) {
        const int status = w.Statuses[i];
        last = client.Read(i < w.Heads);
        ASSERT_TRUE(last) << client.Problem();
        EXPECT_EQ(last->Version, c.Version);
        EXPECT_EQ(last->Status, status) << *last;
      }
    }
    EXPECT_EQ(Lower(last->Get("Connection")), c.Connection) << *last;
    std::string extra;
    auto next = client.Await(c.Closed ? answerWait : 200ms, &extra);
    EXPECT_EQ(next, c.Closed ? Client::Next::closed : Client::Next::silent)
        << ::testing::PrintToString(extra);
  }
}

TEST(ServerConnections, MalformedRequestsAreRefusedAndClosedWithoutLogging) {
  struct Case {
    std::string Name;
    std::string Bytes;
    int Status;
  };
  const std::string post = "POST /limit HTTP/1.1\r\nHost: test\r\n";
  std::string bigHeader = "GET / HTTP/1.1\r\nHost: test\r\nX-Big: " +
                          std::string((1 << 20) + 8192, 'a') + "\r\n\r\n";
  // Slightly over the limit, so that what the server drains after refusing is all there is.
  std::string bigChunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 65; ++i) bigChunked += "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
  bigChunked += "0\r\n\r\n";

  const std::vector<Case> cases = {
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"TLS client hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 400},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"invalid Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"coding not implemented", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"relative target", "GET data HTTP/1.1\r\nHost: test\r\n\r\n", 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"bad length", post + "Content-Length: twelve\r\n\r\n", 400},
      {"length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400},
      {"header block over 1 MiB", bigHeader, 431},
      {"announced body over 1 MiB", post + "Content-Length: 2000000\r\n\r\n", 413},
      {"chunked body over 1 MiB", bigChunked, 413},
  };
  LiveServer srv;
  ASSERT_NE(srv.Port(), 0);

  struct Outcome {
    std::optional<Answer> Got;
    std::string Problem;
    Client::Next After = Client::Next::silent;
  };
  std::vector<Outcome> outcomes;
  FdCapture out(STDOUT_FILENO);
  for (const Case& c : cases) {
    Client client(srv.Port());
    // Big requests are still being sent while the answer comes.
    std::thread sender([&] { client.Send(c.Bytes); });
    Outcome o;
    o.Got = client.Read(false, 3s);
    o.Problem = client.Problem();
    if (o.Got) o.After = client.Await(answerWait);
    sender.join();
    outcomes.push_back(std::move(o));
  }
  srv.FlushLog();
  std::string logged = out.Finish();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Outcome& o = outcomes[i];
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(o.Got) << o.Problem;
    EXPECT_EQ(o.Got->Status, c.Status) << *o.Got;
    EXPECT_EQ(Lower(o.Got->Get("Connection")), "close") << *o.Got;
    EXPECT_EQ(o.After, Client::Next::closed);
  }
  EXPECT_EQ(logged.find("\" from "), std::string::npos) << "request-log lines:\n" << logged;
}

// ---- Deadlines ---------------------------------------------------------------------------------

// Requests whose answer never reached the client, counted once their handler is done.
double LostAnswers(LiveServer& srv) {
  double lost = 0;
  for (const auto& family : srv.Record().Metrics().Collect(srv.Record().ReadLimiter())) {
    if (family.name != "loadtarget_http_requests_total") continue;
    for (const auto& m : family.metric) {
      for (const auto& label : m.label) {
        if (label.name == "code" && label.value == "000") lost += m.counter.value;
      }
    }
  }
  return lost;
}

TEST(ServerDeadlines, AnswerLateForTheWriteDeadlineIsDroppedButLogged) {
  // Short, but long enough for a quick answer on a loaded machine under a sanitizer.
  ServiceSettings settings = LoopbackSettings();
  settings.Http.WriteTimeout = 1s;
  settings.Http.ReadTimeout = 3s;
  LiveServer srv(1, settings);
  ASSERT_NE(srv.Port(), 0);

  // A quick answer is not affected by the short write deadline.
  auto quick = Exchange(srv.Port(), Get("/"));
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->Status, 404);

  HeldToken only = srv.Hold();
  auto limiter = srv.CurrentLimiter();
  Client c(srv.Port());
  const unsigned short clientPort = c.LocalPort();
  FdCapture out(STDOUT_FILENO);
  bool sent = c.Send(Get("/data"));
  bool waited = Eventually([&] { return LiveServer::Of(limiter).NeedToken() == 1; });
  // The write deadline counts from the end of the request's header, which is behind us now.
  std::this_thread::sleep_for(2 * settings.Http.WriteTimeout);
  only.Release();
  std::string got;
  auto next = c.Await(answerWait, &got);
  // The client has the close at the deadline; the line comes once the handler is done.
  EXPECT_TRUE(Eventually([&] { return LostAnswers(srv) == 1; }));
  srv.FlushLog();
  std::string logged = out.Finish();

  ASSERT_TRUE(sent);
  EXPECT_TRUE(waited);
  EXPECT_EQ(next, Client::Next::closed) << "got " << ::testing::PrintToString(got);
  const std::string line = "\"GET http://test/data HTTP/1.1\" from 127.0.0.1:" +
                           std::to_string(clientPort) + " - 200 56B in ";
  EXPECT_NE(logged.find(line), std::string::npos) << logged;
}

// A request that waits on a limiter which POST /limit has since replaced is served only at that
// limiter's pace. Its client gets the close at the write deadline, not whenever a token comes; the
// request keeps its place in the old line, and a stop meanwhile still counts it as in progress.
TEST(ServerDeadlines, WaitersOnAReplacedLimiterLoseTheirConnectionAtTheWriteDeadline) {
  ServiceSettings settings = LoopbackSettings();
  settings.Http.WriteTimeout = 1s;
  settings.Http.ReadTimeout = 3s;
  LiveServer srv(1, settings);
  ASSERT_NE(srv.Port(), 0);
  HeldToken only = srv.Hold();
  auto old = srv.CurrentLimiter();
  const int n = 3;
  auto waiting = WaitingClients(srv.Port(), old, n);
  ASSERT_EQ(waiting.size(), static_cast<std::size_t>(n));
  FdCapture out(STDOUT_FILENO);
  auto replaced = Exchange(srv.Port(), PostLimit(R"({"limit":1000})"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->Status, 200);

  // The new limiter admits at once; the old one's waiters are closed at their deadline.
  auto fresh = Exchange(srv.Port(), Get("/data"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Status, 200);
  for (auto& c : waiting) {
    EXPECT_EQ(c->Await(settings.Http.WriteTimeout + answerWait), Client::Next::closed);
  }
  EXPECT_EQ(LiveServer::Of(old).NeedToken(), n) << "the waiters keep their place in the line";

  auto [ec, took] = srv.Shutdown(500ms);
  EXPECT_EQ(ec, make_error_code(ServeErrc::deadlineExceeded)) << "the waiters are in progress";

  // As the old limiter's tokens come back, its waiters finish; their answers are lost, and each
  // is counted once its line is written.
  only.Release();
  EXPECT_TRUE(Eventually([&] { return LostAnswers(srv) == n; }, answerWait + n * 1s));
  EXPECT_EQ(LiveServer::Of(old).NeedToken(), 0);
  std::string logged = out.Finish();
  EXPECT_EQ(DataLines(logged), static_cast<std::size_t>(n + 1)) << logged;
}

TEST(ServerDeadlines, ReadDeadlineClosesStalledAndIdleConnections) {
  struct Case {
    std::string Name;
    std::string Bytes;  // sent before the connection falls silent
    bool Answered;      // a whole request, answered before the silence
  };
  const Case cases[] = {
      {"nothing sent", "", false},
      {"half a request line", "GET /da", false},
      {"unfinished header", "GET / HTTP/1.1\r\nHost: test\r\n", false},
      {"unfinished body", PostLimit(R"({"limit":20})").substr(0, 60), false},
      {"idle after an answer", Get("/"), true},
  };
  ServiceSettings settings = LoopbackSettings();
  settings.Http.ReadTimeout = 300ms;
  LiveServer srv(10, settings);
  ASSERT_NE(srv.Port(), 0);

  FdCapture out(STDOUT_FILENO);
  struct Outcome {
    bool Answered = false;
    Client::Next Next = Client::Next::silent;
    std::string Got;
    Clock::duration SilentFor{};
  };
  std::vector<Outcome> outcomes;
  for (const Case& c : cases) {
    Client client(srv.Port());
    Outcome o;
    if (!c.Bytes.empty()) client.Send(c.Bytes);
    if (c.Answered) o.Answered = client.Read().has_value();
    auto start = Clock::now();
    o.Next = client.Await(answerWait, &o.Got);
    o.SilentFor = Clock::now() - start;
    outcomes.push_back(std::move(o));
  }
  srv.FlushLog();
  std::string logged = out.Finish();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Outcome& o = outcomes[i];
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(o.Answered, c.Answered);
    EXPECT_EQ(o.Next, Client::Next::closed) << "got " << ::testing::PrintToString(o.Got);
    EXPECT_GT(Seconds(o.SilentFor), 0.2);
    EXPECT_LT(Seconds(o.SilentFor), 3.0);
  }
  // Only the answered request is logged.
  std::size_t lines = 0;
  for (const auto& l : Lines(logged)) lines += l.find("\" from ") != std::string::npos;
  EXPECT_EQ(lines, 1u) << logged;
}

// ---- Memory budget -----------------------------------------------------------------------------

// A series of the service's metrics, unlabelled or with its one label's value; NaN when absent.
double metricOf(LiveServer& srv, std::string_view name, std::string_view label = "") {
  for (const auto& f : srv.Record().Metrics().Collect(srv.Record().ReadLimiter())) {
    if (f.name != name) continue;
    for (const auto& m : f.metric) {
      if (!label.empty() && (m.label.empty() || m.label[0].value != label)) continue;
      return f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
    }
  }
  return std::numeric_limits<double>::quiet_NaN();
}

ServiceSettings budgeted(std::size_t bytes) {
  ServiceSettings s = LoopbackSettings();
  s.Http.Budget = std::make_shared<MemoryBudget>(bytes);
  s.RequestLog = false;
  return s;
}

// What a well-behaved client sends, and what it must get back: the data, the 404 of another path,
// and a new limit (the same as the start's, so that nothing else changes).
struct WellBehaved {
  std::string Request;
  int Status;
};
const WellBehaved wellBehaved[] = {
    {Get("/data", "User-Agent: good\r\nAccept: */*\r\n"), 200},
    {Get("/", "User-Agent: good\r\nAccept: */*\r\n"), 404},
    {PostLimit(R"({"limit":10})"), 200},
};

// Unfinished requests of one shape, as many as would fill the budget several times over, leave no
// well-behaved request refused: connections that send nothing cost the budget nothing, and the
// others are shed, oldest first, when a small request needs their room. Each one shed is answered
// 503 with Connection: close, and counted. Heads of 1 MiB are kept to seven eighths of the budget,
// as before.
TEST(ServerBudget, NoShapeOfUnfinishedRequestsKeepsWellBehavedOnesOut) {
  struct Case {
    std::string Name;
    std::size_t Budget;
    std::string Sent;  // by each attacking connection; never a whole request
    std::size_t Attackers;
  };
  auto head = [](std::size_t bytes) {
    std::string h = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    return h + std::string(bytes - h.size(), 'p');
  };
  // A first read takes a buffer of 512 bytes; one more byte than 32 KiB doubles it to 64 KiB.
  const Case cases[] = {
      {"idle connections", 128 << 10, "", (128 << 10) / 512 + 44},
      {"one byte each", 128 << 10, "G", (128 << 10) / 512 + 44},
      {"heads of 32 KiB + 1", 1 << 20, head((32 << 10) + 1), (1 << 20) / (64 << 10) + 8},
      {"heads of 1,048,000 bytes", 8 << 20, head(1'048'000), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    LiveServer srv(10, budgeted(c.Budget));
    ASSERT_NE(srv.Port(), 0);
    const double refusedBefore = metricOf(srv, "loadtarget_http_refused_total", "503");
    std::vector<std::unique_ptr<Client>> attackers;
    for (std::size_t i = 0; i < c.Attackers; ++i) {
      attackers.push_back(std::make_unique<Client>(srv.Port()));
      ASSERT_TRUE(attackers.back()->Connected()) << std::strerror(attackers.back()->ConnectError());
      attackers.back()->Send(c.Sent);
    }
    ASSERT_TRUE(Eventually([&] {
      return metricOf(srv, "loadtarget_http_connections_open") >= double(c.Attackers);
    }));
    std::this_thread::sleep_for(200ms);  // every attacker's bytes read
    for (int round = 0; round < 3; ++round) {
      for (const WellBehaved& w : wellBehaved) {
        SCOPED_TRACE(w.Request);
        auto a = Exchange(srv.Port(), w.Request);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->Status, w.Status) << *a;
      }
      EXPECT_TRUE(srv.Record().BudgetHasRoom());
    }
    // Those shed were told so before the close.
    std::this_thread::sleep_for(200ms);
    std::size_t shed = 0;
    for (auto& attacker : attackers) {
      if (attacker->Await(5ms) == Client::Next::silent) continue;  // what came is in by now
      auto a = attacker->Read();
      ASSERT_TRUE(a) << attacker->Problem();
      EXPECT_EQ(a->Status, 503) << *a;
      EXPECT_EQ(Lower(a->Get("Connection")), "close");
      EXPECT_EQ(attacker->Await(answerWait), Client::Next::closed);
      ++shed;
    }
    EXPECT_TRUE(Eventually([&] {
      return metricOf(srv, "loadtarget_http_refused_total", "503") - refusedBefore >= double(shed);
    }));
    std::printf("%s: %zu of %zu attackers shed or refused\n", c.Name.c_str(), shed, c.Attackers);
  }
}

// Requests handed to their handler are never shed: when they fill the budget, a new request is
// refused at once and readiness says so; once they are answered, it says the replica serves again.
TEST(ServerBudget, RequestsBeingServedAreNeverShedAndReadinessTellsWhenTheyFillTheBudget) {
  LiveServer srv(1, budgeted(64 << 10));
  ASSERT_NE(srv.Port(), 0);
  HeldToken only = srv.Hold();
  // GET /data requests that wait for the token in their handler, a batch at a time, until some
  // are refused. Each head comes in two parts: the request has waited for input, as those shed
  // do, before it was handed to its handler.
  std::vector<std::unique_ptr<Client>> waiting;
  std::size_t refused = 0;
  const std::string request = Get("/data");
  for (int batch = 0; batch < 40 && refused == 0; ++batch) {
    std::vector<std::unique_ptr<Client>> sent;
    for (int i = 0; i < 25; ++i) {
      sent.push_back(std::make_unique<Client>(srv.Port()));
      ASSERT_TRUE(sent.back()->Connected());
      ASSERT_TRUE(sent.back()->Send(request.substr(0, 10)));
    }
    std::this_thread::sleep_for(20ms);
    for (auto& c : sent) ASSERT_TRUE(c->Send(request.substr(10)));
    std::this_thread::sleep_for(50ms);  // a refusal comes at once
    for (auto& c : sent) {
      if (c->Await(5ms) == Client::Next::silent) {
        waiting.push_back(std::move(c));
        continue;
      }
      auto a = c->Read();
      ASSERT_TRUE(a) << c->Problem();
      EXPECT_EQ(a->Status, 503) << *a;
      ++refused;
    }
  }
  ASSERT_GT(refused, 0u) << "the budget never filled";
  // Readiness is false while a request of MemoryBudget::smallRequest would be refused.
  EXPECT_FALSE(srv.Record().BudgetHasRoom());
  const std::string pad(MemoryBudget::smallRequest / 2, 'p');
  auto small = Exchange(srv.Port(), Get("/", "X-Pad: " + pad + "\r\n"));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->Status, 503) << *small;

  only.Release();
  // Each waiting request is answered by its handler: served, or failed by the fault stage.
  for (auto& c : waiting) {
    auto a = c->Read();
    ASSERT_TRUE(a) << c->Problem();
    EXPECT_TRUE(a->Status == 200 || IsFaultAnswer(*a)) << *a;
  }
  EXPECT_TRUE(srv.Record().BudgetHasRoom());
  auto served = Exchange(srv.Port(), Get("/", "X-Pad: " + pad + "\r\n"));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->Status, 404) << *served;
}

// ---- Shutdown ----------------------------------------------------------------------------------

// Shutdown checks again whenever a connection leaves, and otherwise at its poll interval. The
// shutdown tests make that interval far longer than their bounds, so that they pass only if each
// departure wakes the check.
ServiceSettings SlowPollSettings() {
  ServiceSettings s = LoopbackSettings();
  s.Http.ShutdownPollInterval = 60s;
  return s;
}

// Serves one request on c, which then idles: the shutdown's first round closes it, the shutdown
// tests' witness that it has begun.
void ServeOnceThenIdle(Client& c) {
  ASSERT_TRUE(c.Send(Get("/")));
  ASSERT_TRUE(c.Read()) << c.Problem();
}

// A signal can come before the server task has made the HTTP server: that stop still holds, and
// Run then returns at once without serving.
TEST(ServerShutdown, StopBeforeRunKeepsRunFromServing) {
  asio::io_context loop;
  IoContextPool pool(1);
  auto rl = NewMaxConcurrencyRateLimiter(loop.get_executor(), 10);
  ASSERT_TRUE(rl);
  Server server(*rl, pool, loop.get_executor(), SlowPollSettings());
  auto stopped = asio::co_spawn(loop, server.Shutdown(Clock::now() + 5s), asio::use_future);
  bool listened = false;
  auto ran = asio::co_spawn(loop, server.Run([&](unsigned short) { listened = true; }),
                            asio::use_future);
  FdCapture out(STDOUT_FILENO);  // the banner
  loop.run_for(answerWait);
  out.Finish();
  ASSERT_EQ(stopped.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
  ASSERT_EQ(ran.wait_for(0s), std::future_status::ready);
  Error ended = ran.get();
  EXPECT_EQ(ended.Code, make_error_code(ServeErrc::serverClosed));
  EXPECT_EQ(ended.Message, "http: Server closed");
  EXPECT_FALSE(listened);
}

TEST(ServerShutdown, IdleConnectionIsClosedAndShutdownReturnsPromptly) {
  LiveServer srv(10, SlowPollSettings());
  ASSERT_NE(srv.Port(), 0);
  Client idle(srv.Port());
  ASSERT_NO_FATAL_FAILURE(ServeOnceThenIdle(idle));

  auto [ec, took] = srv.Shutdown(30s);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_LT(Seconds(took), 10.0);
  EXPECT_EQ(idle.Await(answerWait), Client::Next::closed);

  ASSERT_EQ(srv.RunResult().wait_for(answerWait), std::future_status::ready);
  Error ended = srv.RunResult().get();
  EXPECT_EQ(ended.Code, make_error_code(ServeErrc::serverClosed));
  EXPECT_EQ(ended.Message, "http: Server closed");
  Client late(srv.Port());
  EXPECT_FALSE(late.Connected()) << "the listener is still open";
  EXPECT_EQ(late.ConnectError(), ECONNREFUSED);
}

TEST(ServerShutdown, RequestInFlightIsAnsweredWithCloseBeforeShutdownReturns) {
  LiveServer srv(1, SlowPollSettings());
  ASSERT_NE(srv.Port(), 0);
  Client idle(srv.Port());
  ASSERT_NO_FATAL_FAILURE(ServeOnceThenIdle(idle));

  HeldToken only = srv.Hold();
  auto limiter = srv.CurrentLimiter();
  Client busy(srv.Port());
  ASSERT_TRUE(busy.Send(Get("/data")));
  ASSERT_TRUE(Eventually([&] { return LiveServer::Of(limiter).NeedToken() == 1; }));

  auto stopped = std::async(std::launch::async, [&] { return srv.Shutdown(30s); });
  EXPECT_EQ(idle.Await(answerWait), Client::Next::closed);
  only.Release();
  auto a = busy.Read();
  ASSERT_TRUE(a) << busy.Problem();
  EXPECT_EQ(a->Status, 200) << *a;
  EXPECT_EQ(a->Body, dataDocument);
  EXPECT_EQ(Lower(a->Get("Connection")), "close") << *a;
  EXPECT_EQ(busy.Await(answerWait), Client::Next::closed);

  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready) << "the last departure was missed";
  auto [ec, took] = stopped.get();
  EXPECT_FALSE(ec) << ec.message();
}

// At the stop an idle keep-alive connection is closed at once, and a request in progress gets its
// whole answer, however long its connection has been open: the grace a shutdown gives is for
// connections that have sent nothing, never a time at which a busy one is closed. The second case
// keeps a request in line past a short grace while the stop checks again every few milliseconds.
TEST(ServerShutdown, RequestInProgressIsAnsweredWholeWhileIdleConnectionsCloseAtOnce) {
  struct Case {
    const char* Name;
    Clock::duration Grace;         // for connections that have sent nothing
    Clock::duration PollInterval;  // how often the stop checks again
    Clock::duration InLine;        // how long the request waits for its token before the stop
  };
  const Case cases[] = {
      {"the service's grace", ServerSettings{}.NewConnectionGrace,
       ServerSettings{}.ShutdownPollInterval, 0ms},
      {"a request open past a short grace", 100ms, 10ms, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ServiceSettings settings = LoopbackSettings();
    settings.Http.NewConnectionGrace = c.Grace;
    settings.Http.ShutdownPollInterval = c.PollInterval;
    LiveServer srv(1, settings);
    ASSERT_NE(srv.Port(), 0);
    Client idle(srv.Port());
    ASSERT_NO_FATAL_FAILURE(ServeOnceThenIdle(idle));

    HeldToken only = srv.Hold();
    auto limiter = srv.CurrentLimiter();
    Client busy(srv.Port());
    ASSERT_TRUE(busy.Send(Get("/data")));
    ASSERT_TRUE(Eventually([&] { return LiveServer::Of(limiter).NeedToken() == 1; }));
    std::this_thread::sleep_for(c.InLine);

    const auto stopAt = Clock::now();
    auto stopped = std::async(std::launch::async, [&] { return srv.Shutdown(30s); });
    const auto idleNext = idle.Await(answerWait);
    const auto idleClosedAfter = Clock::now() - stopAt;
    // Many of the stop's checks pass while the request still waits.
    std::this_thread::sleep_for(300ms);
    only.Release();
    auto a = busy.Read();
    const auto busyNext = a ? busy.Await(answerWait) : Client::Next::silent;
    const bool returned = stopped.wait_for(20s) == std::future_status::ready;

    EXPECT_EQ(idleNext, Client::Next::closed);
    // At once: well before the 5 s a stop waits for requests in progress.
    EXPECT_LT(idleClosedAfter, 2500ms) << Seconds(idleClosedAfter) << " s";
    ASSERT_TRUE(a) << "the request in progress was cut: " << busy.Problem();
    EXPECT_EQ(a->Status, 200) << *a;
    EXPECT_EQ(a->Body, dataDocument);
    EXPECT_EQ(Lower(a->Get("Connection")), "close") << *a;
    EXPECT_EQ(busyNext, Client::Next::closed);
    ASSERT_TRUE(returned) << "the last departure was missed";
    EXPECT_FALSE(stopped.get().Error);
  }
}

// Request-log lines are written a few milliseconds after their requests, a round of the log's
// writer at a time; the stop writes those still waiting, so that the process may end as soon as
// Shutdown returns. Of two requests that end during the stop, the first sets the writer pausing
// and the second's line comes during that pause. Each client closes once it has its answer, so
// that the stop ends right after the second's line.
TEST(ServerShutdown, LinesOfRequestsThatEndDuringTheStopAreWrittenWhenItReturns) {
  ServiceSettings settings = SlowPollSettings();
  settings.MaxDataDelay = 1ms;  // the one served answers at once
  LiveServer srv(1, settings);
  ASSERT_NE(srv.Port(), 0);
  Client idle(srv.Port());
  ASSERT_NO_FATAL_FAILURE(ServeOnceThenIdle(idle));

  HeldToken only = srv.Hold();
  auto limiter = srv.CurrentLimiter();
  auto failed = std::make_unique<Client>(srv.Port());
  auto served = std::make_unique<Client>(srv.Port());
  const unsigned short failedPort = failed->LocalPort();
  const unsigned short servedPort = served->LocalPort();
  FdCapture out(STDOUT_FILENO);
  // At limit 1 the first is admitted while the second waits, and fails for certain; the second
  // is then served.
  bool sent = failed->Send(Get("/data")) &&
              Eventually([&] { return LiveServer::Of(limiter).NeedToken() == 1; }) &&
              served->Send(Get("/data")) &&
              Eventually([&] { return LiveServer::Of(limiter).NeedToken() == 2; });
  auto stopped = std::async(std::launch::async, [&] { return srv.Shutdown(30s); });
  auto idleNext = idle.Await(answerWait);
  only.Release();
  auto first = failed->Read();
  failed.reset();
  auto second = served->Read();
  served.reset();
  bool returned = stopped.wait_for(20s) == std::future_status::ready;
  std::string logged = out.Finish();

  ASSERT_TRUE(sent);
  EXPECT_EQ(idleNext, Client::Next::closed);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(IsFaultAnswer(*first)) << *first;
  EXPECT_EQ(second->Status, 200) << *second;
  ASSERT_TRUE(returned) << "the last departure was missed";
  EXPECT_FALSE(stopped.get().Error);
  for (auto [port, status] : {std::pair{failedPort, "500"}, {servedPort, "200"}}) {
    const std::string line = "\"GET http://test/data HTTP/1.1\" from 127.0.0.1:" +
                             std::to_string(port) + " - " + status + " ";
    EXPECT_NE(logged.find(line), std::string::npos) << line << " not in\n" << logged;
  }
}

// A refused request's body may still be arriving when its answer is out. The connection then
// reads and drops that input for a moment before it closes, so that the close is orderly and
// the answer cannot be destroyed by a reset. A shutdown that begins meanwhile leaves the drain
// alone.
TEST(ServerShutdown, DrainAfterARefusalIsNotCut) {
  LiveServer srv(10, SlowPollSettings());
  ASSERT_NE(srv.Port(), 0);
  Client idle(srv.Port());
  ASSERT_NO_FATAL_FAILURE(ServeOnceThenIdle(idle));

  Client refused(srv.Port());
  const std::string bodyPart(1000, 'x');
  ASSERT_TRUE(refused.Send(RequestText("POST", "/limit", "Content-Length: 2000000\r\n") + bodyPart));
  auto a = refused.Read();
  ASSERT_TRUE(a) << refused.Problem();
  ASSERT_EQ(a->Status, 413) << *a;
  const auto answered = Clock::now();

  auto stopped = std::async(std::launch::async, [&] { return srv.Shutdown(30s); });
  ASSERT_EQ(idle.Await(answerWait), Client::Next::closed);
  // More of the body arrives: the drain reads and drops it, where a closed socket would answer
  // with a reset that fails the next send.
  ASSERT_TRUE(refused.Send(bodyPart));
  if (Clock::now() - answered > 300ms) {
    GTEST_SKIP() << "too slow to tell: the drain of 500 ms may end within the next 100 ms";
  }
  std::this_thread::sleep_for(100ms);  // room for a reset to come back
  EXPECT_TRUE(refused.Send(bodyPart)) << "the drain was cut: " << std::strerror(errno);

  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(stopped.get().Error);
}

TEST(ServerShutdown, DeadlinePassesWhileRequestsCannotFinishAndNoneIsCut) {
  LiveServer srv(1);
  ASSERT_NE(srv.Port(), 0);
  HeldToken only = srv.Hold();
  const int n = 3;
  auto waiting = WaitingClients(srv.Port(), srv.CurrentLimiter(), n);
  ASSERT_EQ(waiting.size(), static_cast<std::size_t>(n));

  auto [ec, took] = srv.Shutdown(1s);
  EXPECT_EQ(ec, make_error_code(ServeErrc::deadlineExceeded));
  EXPECT_EQ(ec.message(), "context deadline exceeded");
  EXPECT_GE(Seconds(took), 0.9);
  EXPECT_LE(Seconds(took), 3.0);

  // Busy connections are never cut: once the token comes back, every request is answered. The
  // request log has been stopped, so each request writes its own line before its answer.
  FdCapture out(STDOUT_FILENO);
  only.Release();
  std::vector<std::optional<Answer>> answers;
  std::vector<Client::Next> after;
  for (auto& c : waiting) {
    answers.push_back(c->Read());
    after.push_back(answers.back() ? c->Await(answerWait) : Client::Next::silent);
  }
  std::string logged = out.Finish();
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    const auto& a = answers[i];
    ASSERT_TRUE(a) << waiting[i]->Problem();
    EXPECT_TRUE(a->Status == 200 || IsFaultAnswer(*a)) << *a;
    EXPECT_EQ(Lower(a->Get("Connection")), "close") << *a;
    EXPECT_EQ(after[i], Client::Next::closed);
  }
  EXPECT_EQ(DataLines(logged), static_cast<std::size_t>(n)) << logged;
}

}  // namespace
}  // namespace api::http
