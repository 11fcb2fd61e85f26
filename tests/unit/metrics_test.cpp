#include "cmd/api/http/metrics/metrics.hpp"

#include "tests/unit/fd_capture.hpp"
#include "tests/unit/live_server.hpp"
#include "tests/unit/refusing_stdout.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace api::http {
namespace {

using namespace std::chrono_literals;
using namespace testing::live;

// Every series of families by "name{label=value,...}", labels in the order given; a histogram
// gives its _count, _sum and one _bucket series per bound. Reading a series that is not there
// fails the test (and reads NaN, which equals nothing): a family that went missing must not pass
// for one that counted 0.
class Scrape {
 public:
  explicit Scrape(const std::vector<prometheus::MetricFamily>& families) {
    for (const auto& f : families) add(f);
  }

  double operator[](const std::string& series) const {
    auto it = values.find(series);
    if (it == values.end()) {
      ADD_FAILURE() << "no series " << series;
      return std::numeric_limits<double>::quiet_NaN();
    }
    return it->second;
  }
  bool Has(const std::string& series) const { return values.count(series) > 0; }
  // The series whose key starts with prefix.
  std::map<std::string, double> Starting(std::string_view prefix) const {
    std::map<std::string, double> out;
    for (const auto& [k, v] : values) {
      if (std::string_view(k).starts_with(prefix)) out[k] = v;
    }
    return out;
  }

 private:
  void add(const prometheus::MetricFamily& f) {
    for (const auto& m : f.metric) {
      std::string labels;
      for (const auto& l : m.label) labels += (labels.empty() ? "" : ",") + l.name + "=" + l.value;
      auto key = [&](const std::string& suffix, const std::string& extra = "") {
        std::string all = labels;
        if (!extra.empty()) all += (all.empty() ? "" : ",") + extra;
        return f.name + suffix + (all.empty() ? "" : "{" + all + "}");
      };
      switch (f.type) {
        case prometheus::MetricType::Counter:
          values[key("")] = m.counter.value;
          break;
        case prometheus::MetricType::Gauge:
          values[key("")] = m.gauge.value;
          break;
        case prometheus::MetricType::Histogram:
          values[key("_count")] = static_cast<double>(m.histogram.sample_count);
          values[key("_sum")] = m.histogram.sample_sum;
          for (const auto& b : m.histogram.bucket) {
            char bound[32];
            std::snprintf(bound, sizeof bound, "%g", b.upper_bound);
            values[key("_bucket", std::string("le=") + bound)] =
                static_cast<double>(b.cumulative_count);
          }
          break;
        default:
          break;
      }
    }
  }

  std::map<std::string, double> values;
};

Scrape scrapeOf(LiveServer& srv) {
  return Scrape(srv.Record().Metrics().Collect(srv.Record().ReadLimiter()));
}

// A request is counted once its answer is written, which may be just after the client has it;
// its connection is counted closed later still. So once no connection is open, every request of
// the closed ones is in.
Scrape settledScrapeOf(LiveServer& srv) {
  EXPECT_TRUE(Eventually([&] { return scrapeOf(srv)["loadtarget_http_connections_open"] == 0; }));
  return scrapeOf(srv);
}

TEST(ServiceMetrics, RouteNamedByTheRouteTablesLabel) {
  struct Case {
    std::string_view label;
    RouteLabel route;
  };
  const Case cases[] = {
      {"data", RouteLabel::data}, {"limit", RouteLabel::limit}, {"", RouteLabel::other},
      {"other", RouteLabel::other}, {"Data", RouteLabel::other}, {"metrics", RouteLabel::other},
  };
  for (const auto& c : cases) EXPECT_EQ(RouteNamed(c.label), c.route) << c.label;
  // The label the route table registers a route with names that route again.
  for (RouteLabel route : {RouteLabel::data, RouteLabel::limit, RouteLabel::other}) {
    EXPECT_EQ(RouteNamed(LabelOf(route)), route) << LabelOf(route);
  }
}

// Each event moves the series its row names, by one, and no other: a row that reads another
// event's count shows up here even where both are counted alike elsewhere.
TEST(ServiceMetrics, EachEventMovesItsOwnSeriesAndNoOther) {
  struct Case {
    Event event;
    std::vector<std::string> moved;
  };
  const Case cases[] = {
      {Event::connectionOpened,
       {"loadtarget_http_connections_accepted_total", "loadtarget_http_connections_open"}},
      {Event::connectionClosed, {}},  // nothing was open, and nothing is shown below 0
      {Event::acceptFailed, {"loadtarget_http_accept_errors_total"}},
      {Event::handlerFailed, {"loadtarget_handler_failures_total"}},
      {Event::faultInjected, {"loadtarget_faults_injected_total"}},
      {Event::limiterReplaced, {"loadtarget_limiter_replacements_total"}},
      {Event::logLineDropped, {"loadtarget_log_lines_dropped_total"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moved.empty() ? "connectionClosed" : c.moved.front());
    ServiceMetrics m;
    auto before = Scrape(m.Collect({})).Starting("");
    m.Count(c.event);
    auto after = Scrape(m.Collect({})).Starting("");
    std::vector<std::string> moved;
    for (const auto& [series, value] : after) {
      auto was = before.find(series);
      if (was == before.end() || was->second != value) {
        EXPECT_EQ(value - (was == before.end() ? 0 : was->second), 1) << series;
        moved.push_back(series);
      }
    }
    EXPECT_EQ(before.size(), after.size());
    EXPECT_EQ(moved, c.moved);
  }
}

TEST(ServiceMetrics, DurationsFallIntoTheBucketWhoseBoundTheyDoNotExceedByCode) {
  ServiceMetrics m;
  m.RequestServed(RouteLabel::data, 200, 0ns);
  m.RequestServed(RouteLabel::data, 200, 5ms);        // on the bound: inside it
  m.RequestServed(RouteLabel::data, 200, 5ms + 1ns);  // just over: the next one
  m.RequestServed(RouteLabel::data, 200, 499ms);
  m.RequestServed(RouteLabel::data, 500, 30s + 1ns);  // beyond every bound: +Inf only
  m.RequestServed(RouteLabel::data, 500, 1us);
  Scrape v(m.Collect({}));
  const std::string ok = "loadtarget_http_request_duration_seconds_bucket{code=200,route=data,le=";
  EXPECT_EQ(v[ok + "0.005}"], 2);
  EXPECT_EQ(v[ok + "0.01}"], 3);
  EXPECT_EQ(v[ok + "0.4}"], 3);
  EXPECT_EQ(v[ok + "0.5}"], 4);
  EXPECT_EQ(v[ok + "inf}"], 4);
  EXPECT_EQ(v["loadtarget_http_request_duration_seconds_count{code=200,route=data}"], 4);
  EXPECT_NEAR(v["loadtarget_http_request_duration_seconds_sum{code=200,route=data}"],
              0.005 + 0.005 + 0.499, 1e-6);
  // The 500s apart from the 200s, so that a quantile of either is the quantile of its own.
  const std::string failed =
      "loadtarget_http_request_duration_seconds_bucket{code=500,route=data,le=";
  EXPECT_EQ(v[failed + "0.005}"], 1);
  EXPECT_EQ(v[failed + "30}"], 1);
  EXPECT_EQ(v[failed + "inf}"], 2);
  EXPECT_EQ(v["loadtarget_http_request_duration_seconds_count{code=500,route=data}"], 2);
  EXPECT_EQ(v["loadtarget_http_request_duration_seconds_count{code=200,route=limit}"], 0);
  EXPECT_EQ(v["loadtarget_http_requests_total{code=200,route=data}"], 4);
  EXPECT_EQ(v["loadtarget_http_requests_total{code=500,route=data}"], 2);
  // Every bound the histogram promises, in order, and nothing else.
  EXPECT_EQ(ServiceMetrics::DurationBuckets(),
            (std::vector<double>{0.005, 0.01,  0.025, 0.05,  0.1,  0.15,  0.2, 0.25,  0.3,  0.35,
                                 0.4,   0.45,  0.5,   0.525, 0.55, 0.575, 0.6, 0.625, 0.65, 0.675,
                                 0.7,   0.725, 0.75,  0.775, 0.8,  1,     5,   30}));
}

TEST(ServiceMetrics, WaitsForATokenFromTheFastPathToTheWriteDeadline) {
  ServiceMetrics m;
  m.TokenGranted(2us);  // an uncontended grant
  m.TokenGranted(5us);  // on the first bound
  m.TokenGranted(5us + 1ns);
  m.TokenGranted(700us);
  m.TokenGranted(29s);
  m.TokenGranted(31s);         // longer than any answer can wait
  Scrape v(m.Collect({}));
  const std::string b = "loadtarget_limiter_wait_seconds_bucket{le=";
  EXPECT_EQ(v[b + "5e-06}"], 2);
  EXPECT_EQ(v[b + "1e-05}"], 3);
  EXPECT_EQ(v[b + "0.0005}"], 3);
  EXPECT_EQ(v[b + "0.001}"], 4);
  EXPECT_EQ(v[b + "10}"], 4);
  EXPECT_EQ(v[b + "30}"], 5);
  EXPECT_EQ(v[b + "inf}"], 6);
  EXPECT_EQ(v["loadtarget_limiter_wait_seconds_count"], 6);
  EXPECT_NEAR(v["loadtarget_limiter_wait_seconds_sum"], 60.000712001, 1e-9);
  // Sub-millisecond bounds for the fast path, and up to the 30 s a request can wait and still
  // be answered.
  const auto& bounds = ServiceMetrics::WaitBuckets();
  ASSERT_FALSE(bounds.empty());
  EXPECT_TRUE(std::is_sorted(bounds.begin(), bounds.end()));
  EXPECT_LE(bounds.front(), 10e-6);
  EXPECT_GE(std::count_if(bounds.begin(), bounds.end(), [](double b) { return b < 1e-3; }), 4);
  EXPECT_EQ(bounds.back(), 30);
}

// What a dashboard divides by is there before the first request, at 0.
TEST(ServiceMetrics, SeriesThatRatiosNeedExistFromTheStart) {
  ServiceMetrics m;
  Scrape v(m.Collect({}));
  for (const char* series : {"code=200,route=data", "code=500,route=data", "code=000,route=data",
                             "code=200,route=limit", "code=400,route=limit"}) {
    SCOPED_TRACE(series);
    EXPECT_EQ(v[std::string("loadtarget_http_requests_total{") + series + "}"], 0);
    EXPECT_EQ(v[std::string("loadtarget_http_request_duration_seconds_count{") + series + "}"],
              0);
    EXPECT_EQ(v[std::string("loadtarget_http_request_duration_seconds_bucket{") + series +
                ",le=inf}"],
              0);
  }
  EXPECT_EQ(v["loadtarget_limiter_wait_seconds_count"], 0);
  EXPECT_EQ(v["loadtarget_log_lines_dropped_total"], 0);
  auto info = v.Starting("loadtarget_build_info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_TRUE(std::regex_match(info.begin()->first,
                               std::regex(R"(loadtarget_build_info\{version=\d+\.\d+\.\d+\})")))
      << info.begin()->first;
  EXPECT_EQ(info.begin()->second, 1);
  // Codes that no route has answered with are not there.
  EXPECT_FALSE(v.Has("loadtarget_http_requests_total{code=404,route=other}"));
}

// The shards of many threads add up to exactly what was counted; run under TSan too.
TEST(ServiceMetrics, CountsFromManyThreadsAddUpExactly) {
  ServiceMetrics m;
  constexpr int threads = 8;
  constexpr int perThread = 20000;
  std::vector<std::thread> workers;
  std::atomic<bool> scraping{true};
  // A scrape while counting sees counts that only grow, and never more connections open than
  // were accepted.
  std::thread scraper([&] {
    double last = 0;
    while (scraping) {
      Scrape v(m.Collect({}));
      double now = v["loadtarget_http_requests_total{code=200,route=limit}"];
      EXPECT_GE(now, last);
      last = now;
      EXPECT_LE(v["loadtarget_http_connections_open"],
                v["loadtarget_http_connections_accepted_total"]);
    }
  });
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        m.ConnectionOpened();
        m.RequestServed(RouteLabel::limit, 200, 1ms);
        // A code first seen by many threads at once gets one slot.
        m.RequestServed(RouteLabel::other, 404 + (i % 2), 1ms);
        m.TokenGranted(1us);
        m.Count(Event::faultInjected);
        if (t % 2 == 0 || i % 2 == 0) m.ConnectionClosed();
      }
    });
  }
  for (auto& w : workers) w.join();
  scraping = false;
  scraper.join();
  Scrape v(m.Collect({}));
  constexpr double total = threads * perThread;
  EXPECT_EQ(v["loadtarget_http_requests_total{code=200,route=limit}"], total);
  EXPECT_EQ(v["loadtarget_http_request_duration_seconds_count{code=200,route=limit}"], total);
  EXPECT_EQ(v["loadtarget_http_requests_total{code=404,route=other}"], total / 2);
  EXPECT_EQ(v["loadtarget_http_requests_total{code=405,route=other}"], total / 2);
  EXPECT_EQ(v["loadtarget_limiter_wait_seconds_count"], total);
  EXPECT_EQ(v["loadtarget_faults_injected_total"], total);
  EXPECT_EQ(v["loadtarget_http_connections_accepted_total"], total);
  // Half the threads closed every other connection they opened.
  EXPECT_EQ(v["loadtarget_http_connections_open"], total / 4);
}

TEST(ServiceMetrics, RareEventsAndTheLimiterReading) {
  ServiceMetrics m;
  Scrape before(m.Collect({}));
  // Every refusal the server makes is a series from the start, at 0.
  for (const char* code : {"400", "413", "431", "501", "503", "505"}) {
    EXPECT_EQ(before[std::string("loadtarget_http_refused_total{code=") + code + "}"], 0)
        << code;
  }
  m.Refused(400);
  m.Refused(400);
  m.Refused(417);  // not one the server makes today, counted all the same
  m.AcceptFailed();
  m.HandlerFailed();
  m.Count(Event::limiterReplaced);
  m.Count(Event::limiterReplaced);
  m.Count(Event::logLineDropped);
  Scrape v(m.Collect({.Limit = 7, .Active = 3, .Waiting = 12}));
  EXPECT_EQ(v["loadtarget_http_refused_total{code=400}"], 2);
  EXPECT_EQ(v["loadtarget_http_refused_total{code=417}"], 1);
  EXPECT_EQ(v["loadtarget_http_refused_total{code=431}"], 0);
  EXPECT_EQ(v["loadtarget_http_accept_errors_total"], 1);
  EXPECT_EQ(v["loadtarget_handler_failures_total"], 1);
  EXPECT_EQ(v["loadtarget_limiter_replacements_total"], 2);
  EXPECT_EQ(v["loadtarget_log_lines_dropped_total"], 1);
  EXPECT_EQ(v["loadtarget_limiter_limit"], 7);
  EXPECT_EQ(v["loadtarget_limiter_active_tokens"], 3);
  EXPECT_EQ(v["loadtarget_limiter_waiting"], 12);
}

// A scrape reads the limiter that is current then, through the limiter's interface: the tokens it
// has out and the requests in line for one.
TEST(ServiceMetrics, AScrapeReadsTheCurrentLimiter) {
  LiveServer srv(2);
  ASSERT_NE(srv.Port(), 0);
  testing::FdCapture out(STDOUT_FILENO);
  HeldToken first = srv.Hold();
  HeldToken second = srv.Hold();
  auto limiter = srv.CurrentLimiter();
  Client c(srv.Port());
  ASSERT_TRUE(c.Send(Get("/data")));
  ASSERT_TRUE(Eventually([&] { return limiter->NeedToken() == 1; }));
  Scrape v = scrapeOf(srv);
  EXPECT_EQ(v["loadtarget_limiter_limit"], 2);
  EXPECT_EQ(v["loadtarget_limiter_active_tokens"], 2);
  EXPECT_EQ(v["loadtarget_limiter_waiting"], 1);
  first.Release();
  second.Release();
  EXPECT_EQ(c.Await(answerWait), Client::Next::bytes);
}

// A limiter that POST /limit replaced goes on serving the requests in its line at its own pace:
// a scrape shows them apart from the current limiter's, until the last has left.
TEST(ServiceMetrics, AScrapeShowsReplacedLimitersUntilTheyHaveDrained) {
  LiveServer srv(1);
  ASSERT_NE(srv.Port(), 0);
  testing::FdCapture out(STDOUT_FILENO);
  HeldToken only = srv.Hold();
  auto old = srv.CurrentLimiter();
  const int n = 2;
  auto waiting = WaitingClients(srv.Port(), old, n);
  ASSERT_EQ(waiting.size(), static_cast<std::size_t>(n));
  auto replaced = Exchange(srv.Port(), PostLimit(R"({"limit":5})"));
  ASSERT_TRUE(replaced);
  ASSERT_EQ(replaced->Status, 200);

  Scrape v = scrapeOf(srv);
  EXPECT_EQ(v["loadtarget_limiter_limit"], 5);
  EXPECT_EQ(v["loadtarget_limiter_active_tokens"], 0);
  EXPECT_EQ(v["loadtarget_limiter_waiting"], 0);
  EXPECT_EQ(v["loadtarget_limiter_replaced_draining"], 1);
  EXPECT_EQ(v["loadtarget_limiter_replaced_active_tokens"], 1);
  EXPECT_EQ(v["loadtarget_limiter_replaced_waiting"], n);

  only.Release();
  for (auto& c : waiting) EXPECT_TRUE(c->Read());
  EXPECT_TRUE(Eventually([&] {
    Scrape after = scrapeOf(srv);
    return after["loadtarget_limiter_replaced_draining"] == 0 &&
           after["loadtarget_limiter_replaced_active_tokens"] == 0 &&
           after["loadtarget_limiter_replaced_waiting"] == 0;
  }));
}

// What the server counts for a client, end to end: each routed request once, by the route it
// entered and the status the client got; refusals and handler failures apart; connections.
TEST(ServiceMetrics, LiveServerCountsWhatItsClientsSaw) {
  LiveServer srv(10);
  ASSERT_NE(srv.Port(), 0);
  testing::FdCapture out(STDOUT_FILENO);
  testing::FdCapture err(STDERR_FILENO);
  std::vector<std::optional<Answer>> answers;
  for (const std::string& request :
       {Get("/data"), Get("/data/"), Get("/"), Get("/limit"), PostLimit(R"({"limit":12})"),
        PostLimit("{"), RequestText("POST", "/data", ""), RequestText("BREW", "/data", "")}) {
    answers.push_back(Exchange(srv.Port(), request));
  }
  bool refusedClosed = false;
  bool failedClosed = false;
  {
    Client c(srv.Port());
    refusedClosed = c.Send("GARBAGE\r\n\r\n") && c.Read() && c.Await(answerWait) ==
                                                                 Client::Next::closed;
  }
  {
    Client c(srv.Port());
    failedClosed = c.Send(PostLimit(R"({"limit":0})")) &&
                   c.Await(answerWait) == Client::Next::closed;
  }
  err.Finish();
  srv.FlushLog();
  std::string logged = out.Finish();
  for (const auto& a : answers) ASSERT_TRUE(a);
  EXPECT_EQ(answers[4]->Status, 200);
  EXPECT_TRUE(refusedClosed);
  EXPECT_TRUE(failedClosed);
  // The log writes what the handler wrote: nothing, for a limit that was set.
  EXPECT_NE(logged.find("\"POST http://test/limit HTTP/1.1\" from 127.0.0.1:"), std::string::npos);
  EXPECT_NE(logged.find(" - 000 0B in "), std::string::npos) << logged;

  Scrape v = settledScrapeOf(srv);
  EXPECT_EQ(v["loadtarget_http_requests_total{code=200,route=data}"], 2);
  EXPECT_EQ(v["loadtarget_http_requests_total{code=405,route=data}"], 2);  // POST, BREW
  EXPECT_EQ(v["loadtarget_http_requests_total{code=404,route=other}"], 1);
  EXPECT_EQ(v["loadtarget_http_requests_total{code=405,route=limit}"], 1);
  EXPECT_EQ(v["loadtarget_http_requests_total{code=200,route=limit}"], 1);  // the limit set
  EXPECT_EQ(v["loadtarget_http_requests_total{code=400,route=limit}"], 1);
  EXPECT_EQ(v["loadtarget_http_requests_total{code=000,route=limit}"], 1);  // the one that failed
  EXPECT_EQ(v["loadtarget_http_requests_total{code=500,route=data}"], 0);
  EXPECT_EQ(v["loadtarget_http_request_duration_seconds_count{code=200,route=data}"], 2);
  // Each request of the data group in a standard method waited for its token, POST's 405 too.
  EXPECT_EQ(v["loadtarget_limiter_wait_seconds_count"], 3);
  EXPECT_EQ(v["loadtarget_http_refused_total{code=400}"], 1);
  EXPECT_EQ(v["loadtarget_handler_failures_total"], 1);
  EXPECT_EQ(v["loadtarget_limiter_replacements_total"], 1);
  EXPECT_EQ(v["loadtarget_limiter_limit"], 12);
  EXPECT_EQ(v["loadtarget_log_lines_dropped_total"], 0);
  EXPECT_EQ(v["loadtarget_http_connections_accepted_total"], answers.size() + 2);
}

// A connection to port that reads nothing and, with a receive buffer as small as the kernel
// allows, soon stops taking what the server writes. Its sends never block.
class NonReader {
 public:
  explicit NonReader(unsigned short port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 1;  // raised by the kernel to its minimum
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  NonReader(const NonReader&) = delete;
  NonReader& operator=(const NonReader&) = delete;
  ~NonReader() {
    if (fd >= 0) ::close(fd);
  }
  // Sends what the socket takes of data within wait; returns how much.
  std::size_t Send(std::string_view data, Clock::duration wait) {
    std::size_t sent = 0;
    const auto deadline = Clock::now() + wait;
    while (fd >= 0 && sent < data.size() && Clock::now() < deadline) {
      ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        break;
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return sent;
  }

 private:
  int fd = -1;
};

// An answer lost at the write deadline never reached its client: it counts as 000, never as the
// status its handler set, while the request log still writes that status.
TEST(ServiceMetrics, AnswersLostAtTheWriteDeadlineCountAsNoAnswer) {
  // Short, but long enough for a quick answer on a loaded machine under a sanitizer.
  ServiceSettings settings = LoopbackSettings();
  settings.Http.WriteTimeout = 1s;
  settings.Http.ReadTimeout = 3s;
  LiveServer srv(1, settings);
  ASSERT_NE(srv.Port(), 0);

  // A request that waited for its token until its deadline had passed.
  {
    testing::FdCapture out(STDOUT_FILENO);
    HeldToken only = srv.Hold();
    auto limiter = srv.CurrentLimiter();
    Client c(srv.Port());
    bool sent = c.Send(Get("/data"));
    bool waited = Eventually([&] { return LiveServer::Of(limiter).NeedToken() == 1; });
    std::this_thread::sleep_for(2 * settings.Http.WriteTimeout);
    only.Release();
    auto next = c.Await(answerWait);
    // The client has the close at the deadline; the request is counted once its handler is done.
    EXPECT_TRUE(Eventually(
        [&] { return scrapeOf(srv)["loadtarget_http_requests_total{code=000,route=data}"] == 1; }));
    srv.FlushLog();
    std::string logged = out.Finish();
    ASSERT_TRUE(sent);
    EXPECT_TRUE(waited);
    EXPECT_EQ(next, Client::Next::closed);
    EXPECT_NE(logged.find(" - 200 56B in "), std::string::npos) << logged;
    Scrape v = scrapeOf(srv);
    EXPECT_EQ(v["loadtarget_http_requests_total{code=200,route=data}"], 0);
    EXPECT_EQ(v["loadtarget_http_requests_total{code=000,route=data}"], 1);
    EXPECT_EQ(v["loadtarget_http_request_duration_seconds_count{code=000,route=data}"], 1);
  }

  // A client that sends request after request and reads no answer: the answers fill the
  // socket's buffers until one cannot be written before its deadline.
  testing::FdCapture out(STDOUT_FILENO);
  constexpr std::string_view notFound = "GET / HTTP/1.1\r\nHost: test\r\n\r\n";
  std::string requests;
  for (int i = 0; i < 20000; ++i) requests += notFound;
  NonReader c(srv.Port());
  c.Send(requests, answerWait);
  bool lost = Eventually(
      [&] { return scrapeOf(srv).Has("loadtarget_http_requests_total{code=000,route=other}"); },
      answerWait + 2 * settings.Http.WriteTimeout);
  srv.FlushLog();
  std::string logged = out.Finish();
  ASSERT_TRUE(lost) << "no answer was lost";
  Scrape v = scrapeOf(srv);
  const double written = v["loadtarget_http_requests_total{code=404,route=other}"];
  EXPECT_EQ(v["loadtarget_http_requests_total{code=000,route=other}"], 1);
  EXPECT_GT(written, 0);
  EXPECT_LT(written, 20000) << "every answer was taken: the client's buffers never filled";
  // The log has a 404 line for the lost answer as for those written.
  std::size_t lines = 0;
  for (std::size_t at = logged.find("\"GET http://test/ HTTP/1.1\" from "); at != std::string::npos;
       at = logged.find("\"GET http://test/ HTTP/1.1\" from ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(static_cast<double>(lines), written + 1);
  EXPECT_EQ(logged.find(" - 000 "), std::string::npos) << "the log writes the handler's status";
}

// A request-log line that standard output does not take is counted as dropped; the request is
// counted all the same.
TEST(ServiceMetrics, RequestLogLinesThatStandardOutputRefusesAreCounted) {
  LiveServer srv(10);
  ASSERT_NE(srv.Port(), 0);
  std::optional<Answer> first;
  std::optional<Answer> second;
  {
    testing::RefusingStdout refusing;
    first = Exchange(srv.Port(), Get("/"));
    second = Exchange(srv.Port(), Get("/nowhere"));
    srv.FlushLog();
  }

  ASSERT_TRUE(first && second);
  Scrape v = settledScrapeOf(srv);
  EXPECT_EQ(v["loadtarget_log_lines_dropped_total"], 2);
  EXPECT_EQ(v["loadtarget_http_requests_total{code=404,route=other}"], 2);
}

// With the request log off nothing of it is written, and every request is still counted.
TEST(ServiceMetrics, RequestLogOffWritesNoLineAndCountsEveryRequest) {
  ServiceSettings settings = LoopbackSettings();
  settings.RequestLog = false;
  testing::FdCapture out(STDOUT_FILENO);
  std::string logged;
  {
    LiveServer srv(10, settings);
    ASSERT_NE(srv.Port(), 0);
    auto data = Exchange(srv.Port(), Get("/data"));
    auto set = Exchange(srv.Port(), PostLimit(R"({"limit":3})"));
    auto missing = Exchange(srv.Port(), Get("/"));
    ASSERT_TRUE(data && set && missing);
    EXPECT_EQ(data->Status, 200);
    EXPECT_EQ(set->Status, 200);
    Scrape v = settledScrapeOf(srv);
    EXPECT_EQ(v["loadtarget_http_requests_total{code=200,route=data}"], 1);
    EXPECT_EQ(v["loadtarget_http_requests_total{code=200,route=limit}"], 1);
    EXPECT_EQ(v["loadtarget_http_requests_total{code=404,route=other}"], 1);
    EXPECT_EQ(v["loadtarget_log_lines_dropped_total"], 0);
  }
  logged = out.Finish();
  // The banner and the new limiter's line, and nothing else.
  EXPECT_TRUE(std::regex_match(logged, std::regex("server listening on [^\n]*\n"
                                                  "setting new rate limiter: &\\{[^\n]*limit:3 "
                                                  "[^\n]*\\}\n")))
      << logged;
}

}  // namespace
}  // namespace api::http
