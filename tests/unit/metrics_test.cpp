#include "cmd/api/http/metrics.hpp"

#include "tests/unit/fd_capture.hpp"
#include "tests/unit/live_server.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace api::http {
namespace {

using namespace std::chrono_literals;

// Every series of families by "name{label=value,...}", labels in the order given; a histogram
// gives its _count, _sum and one _bucket series per bound.
std::map<std::string, double> flatten(const std::vector<prometheus::MetricFamily>& families) {
  std::map<std::string, double> out;
  for (const auto& f : families) {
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
          out[key("")] = m.counter.value;
          break;
        case prometheus::MetricType::Gauge:
          out[key("")] = m.gauge.value;
          break;
        case prometheus::MetricType::Histogram:
          out[key("_count")] = static_cast<double>(m.histogram.sample_count);
          out[key("_sum")] = m.histogram.sample_sum;
          for (const auto& b : m.histogram.bucket) {
            char bound[32];
            std::snprintf(bound, sizeof bound, "%g", b.upper_bound);
            out[key("_bucket", std::string("le=") + bound)] =
                static_cast<double>(b.cumulative_count);
          }
          break;
        default:
          break;
      }
    }
  }
  return out;
}

TEST(ServiceMetrics, RouteOfEachPath) {
  struct Case {
    std::string_view path;
    RouteLabel route;
  };
  const Case cases[] = {
      {"/data", RouteLabel::data},        {"/data/", RouteLabel::data},
      {"/data/x", RouteLabel::data},      {"/database", RouteLabel::other},
      {"/limit", RouteLabel::limit},      {"/limit/", RouteLabel::other},
      {"/", RouteLabel::other},           {"", RouteLabel::other},
      {"/DATA", RouteLabel::other},
  };
  for (const auto& c : cases) EXPECT_EQ(RouteOf(c.path), c.route) << c.path;
}

TEST(ServiceMetrics, DurationsFallIntoTheBucketWhoseBoundTheyDoNotExceed) {
  ServiceMetrics m;
  m.RequestServed(RouteLabel::data, 200, 0ns);
  m.RequestServed(RouteLabel::data, 200, 5ms);         // on the bound: inside it
  m.RequestServed(RouteLabel::data, 200, 5ms + 1ns);   // just over: the next one
  m.RequestServed(RouteLabel::data, 200, 499ms);
  m.RequestServed(RouteLabel::data, 500, 30s + 1ns);   // beyond every bound: +Inf only
  auto v = flatten(m.Collect({}));
  const std::string b = "loadtarget_http_request_duration_seconds_bucket{route=data,le=";
  EXPECT_EQ(v[b + "0.005}"], 2);
  EXPECT_EQ(v[b + "0.01}"], 3);
  EXPECT_EQ(v[b + "0.4}"], 3);
  EXPECT_EQ(v[b + "0.5}"], 4);
  EXPECT_EQ(v[b + "30}"], 4);
  EXPECT_EQ(v[b + "inf}"], 5);
  EXPECT_EQ(v["loadtarget_http_request_duration_seconds_count{route=data}"], 5);
  EXPECT_NEAR(v["loadtarget_http_request_duration_seconds_sum{route=data}"],
              0.005 + 0.005 + 0.499 + 30, 1e-6);
  EXPECT_EQ(v["loadtarget_http_request_duration_seconds_count{route=limit}"], 0);
  EXPECT_EQ(v["loadtarget_http_requests_total{code=200,route=data}"], 4);
  EXPECT_EQ(v["loadtarget_http_requests_total{code=500,route=data}"], 1);
  // Every bound the histogram promises, in order, and nothing else.
  EXPECT_EQ(ServiceMetrics::DurationBuckets(),
            (std::vector<double>{0.005, 0.01, 0.025, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 1, 5,
                                 30}));
}

// The shards of many threads add up to exactly what was counted; run under TSan too.
TEST(ServiceMetrics, CountsFromManyThreadsAddUpExactly) {
  ServiceMetrics m;
  constexpr int threads = 8;
  constexpr int perThread = 20000;
  std::vector<std::thread> workers;
  std::atomic<bool> scraping{true};
  // A scrape while counting must see nothing but counts that only grow.
  std::thread scraper([&] {
    double last = 0;
    while (scraping) {
      auto v = flatten(m.Collect({}));
      double now = v["loadtarget_http_requests_total{code=000,route=limit}"];
      EXPECT_GE(now, last);
      last = now;
      EXPECT_GE(v["loadtarget_http_connections_open"], 0);
    }
  });
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < perThread; ++i) {
        m.ConnectionOpened();
        m.RequestServed(RouteLabel::limit, 0, 1ms);
        m.FaultInjected();
        m.ConnectionClosed();
      }
    });
  }
  for (auto& w : workers) w.join();
  scraping = false;
  scraper.join();
  auto v = flatten(m.Collect({}));
  constexpr double total = threads * perThread;
  EXPECT_EQ(v["loadtarget_http_requests_total{code=000,route=limit}"], total);
  EXPECT_EQ(v["loadtarget_http_request_duration_seconds_count{route=limit}"], total);
  EXPECT_EQ(v["loadtarget_faults_injected_total"], total);
  EXPECT_EQ(v["loadtarget_http_connections_accepted_total"], total);
  EXPECT_EQ(v["loadtarget_http_connections_open"], 0);
}

TEST(ServiceMetrics, RareEventsAndTheLimiterReading) {
  ServiceMetrics m;
  auto before = flatten(m.Collect({}));
  // Every refusal the server makes is a series from the start, at 0.
  for (const char* code : {"400", "413", "431", "501", "505"}) {
    EXPECT_EQ(before.count(std::string("loadtarget_http_refused_total{code=") + code + "}"), 1u)
        << code;
  }
  m.Refused(400);
  m.Refused(400);
  m.Refused(417);  // not one the server makes today, counted all the same
  m.AcceptFailed();
  m.HandlerFailed();
  m.LimiterReplaced();
  m.LimiterReplaced();
  auto v = flatten(m.Collect({.Limit = 7, .Active = 3, .Waiting = 12}));
  EXPECT_EQ(v["loadtarget_http_refused_total{code=400}"], 2);
  EXPECT_EQ(v["loadtarget_http_refused_total{code=417}"], 1);
  EXPECT_EQ(v["loadtarget_http_refused_total{code=431}"], 0);
  EXPECT_EQ(v["loadtarget_http_accept_errors_total"], 1);
  EXPECT_EQ(v["loadtarget_handler_failures_total"], 1);
  EXPECT_EQ(v["loadtarget_limiter_replacements_total"], 2);
  EXPECT_EQ(v["loadtarget_limiter_limit"], 7);
  EXPECT_EQ(v["loadtarget_limiter_active_tokens"], 3);
  EXPECT_EQ(v["loadtarget_limiter_waiting"], 12);
}

// What the server counts for a client, end to end: each routed request once, by the route it
// entered and the status the log shows; refusals and handler failures apart; connections.
TEST(ServiceMetrics, LiveServerCountsWhatItsClientsSaw) {
  using namespace testing::live;
  LiveServer srv(10);
  ASSERT_NE(srv.Port(), 0);
  testing::FdCapture out(STDOUT_FILENO);
  testing::FdCapture err(STDERR_FILENO);
  std::vector<std::optional<Answer>> answers;
  for (const std::string& request :
       {Get("/data"), Get("/data/"), Get("/"), Get("/limit"), PostLimit(R"({"limit":12})"),
        RequestText("POST", "/data", ""), RequestText("BREW", "/data", "")}) {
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
  out.Finish();
  for (const auto& a : answers) ASSERT_TRUE(a);
  EXPECT_TRUE(refusedClosed);
  EXPECT_TRUE(failedClosed);

  std::map<std::string, double> v;
  // The last connection's departure is counted once its session has ended.
  EXPECT_TRUE(Eventually([&] {
    v = flatten(srv.Record().Metrics().Collect(srv.Record().ReadLimiter()));
    return v["loadtarget_http_connections_open"] == 0;
  }));
  EXPECT_EQ(v["loadtarget_http_requests_total{code=200,route=data}"], 2);
  EXPECT_EQ(v["loadtarget_http_requests_total{code=405,route=data}"], 2);  // POST, BREW
  EXPECT_EQ(v["loadtarget_http_requests_total{code=404,route=other}"], 1);
  EXPECT_EQ(v["loadtarget_http_requests_total{code=405,route=limit}"], 1);
  EXPECT_EQ(v["loadtarget_http_requests_total{code=000,route=limit}"], 2);  // set, and failed
  EXPECT_EQ(v["loadtarget_http_refused_total{code=400}"], 1);
  EXPECT_EQ(v["loadtarget_handler_failures_total"], 1);
  EXPECT_EQ(v["loadtarget_limiter_replacements_total"], 1);
  EXPECT_EQ(v["loadtarget_limiter_limit"], 12);
  EXPECT_EQ(v["loadtarget_http_connections_accepted_total"], answers.size() + 2);
}

}  // namespace
}  // namespace api::http
