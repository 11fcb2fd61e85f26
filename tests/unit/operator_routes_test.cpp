#include "cmd/api/http/operator/operator_routes.hpp"

#include "cmd/api/http/metrics/metrics.hpp"
#include "cmd/api/http/server/mux.hpp"
#include "cmd/api/http/metrics/process_metrics.hpp"
#include "fake_writer.hpp"
#include "live_server.hpp"

#include <prometheus/text_serializer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace api::http {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

prometheus::MetricFamily familyOf(std::string name, std::string help, prometheus::MetricType type,
                                  std::vector<prometheus::ClientMetric> metrics) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  f.metric = std::move(metrics);
  return f;
}

// The exposition says what prometheus-cpp's serializer says, line for line: the same comments and
// series in the same order, and values that parse to the same number (the serializer prints 17
// significant digits where the shortest form reads back the same).
TEST(TextExposition, SaysWhatThePrometheusSerializerSays) {
  ServiceMetrics m;
  m.RequestServed(RouteLabel::data, 200, 123456789ns);
  m.RequestServed(RouteLabel::data, 500, 1us);
  m.RequestServed(RouteLabel::other, 404, 7ms);
  m.TokenGranted(3us);
  m.TokenGranted(31s);
  m.Refused(431);
  auto families = m.Collect({.Limit = 10, .Active = 3, .Waiting = 5});
  for (auto& f : CollectProcessMetrics()) families.push_back(std::move(f));

  // What the service's own families never hold: escapes, an empty label set beside others,
  // infinities, large and fractional values, untyped values, summaries.
  prometheus::ClientMetric escaped;
  escaped.label = {{"path", "a\\b\"c\nd"}, {"empty", ""}};
  escaped.gauge.value = -std::numeric_limits<double>::infinity();
  prometheus::ClientMetric plain;
  plain.gauge.value = 0.1 + 0.2;
  prometheus::ClientMetric big;
  big.counter.value = 9007199254740993.0;
  prometheus::ClientMetric tiny;
  tiny.counter.value = 1.5e-300;
  prometheus::ClientMetric untyped;
  untyped.untyped.value = std::numeric_limits<double>::infinity();
  prometheus::ClientMetric summary;
  summary.label = {{"x", "y"}};
  summary.summary.sample_count = 3;
  summary.summary.sample_sum = 1.25;
  summary.summary.quantile = {{0.5, 0.25}, {0.99, 1.0}};
  families.push_back(familyOf("t_gauge", "help with \"quotes\"", prometheus::MetricType::Gauge,
                              {escaped, plain}));
  families.push_back(familyOf("t_counter", "", prometheus::MetricType::Counter, {big, tiny}));
  families.push_back(familyOf("t_untyped", "u", prometheus::MetricType::Untyped, {untyped}));
  families.push_back(familyOf("t_summary", "s", prometheus::MetricType::Summary, {summary}));

  auto ours = linesOf(TextExposition(families));
  auto theirs = linesOf(prometheus::TextSerializer().Serialize(families));
  ASSERT_EQ(ours.size(), theirs.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i) + ": " + theirs[i]);
    if (theirs[i].starts_with("#")) {
      EXPECT_EQ(ours[i], theirs[i]);
      continue;
    }
    auto split = [](const std::string& line) {
      auto space = line.rfind(' ');
      return std::pair{line.substr(0, space), line.substr(space + 1)};
    };
    auto [ourSeries, ourValue] = split(ours[i]);
    auto [theirSeries, theirValue] = split(theirs[i]);
    EXPECT_EQ(ourSeries, theirSeries);
    double a = std::stod(ourValue);
    double b = std::stod(theirValue);
    if (std::isinf(b)) {
      EXPECT_EQ(a, b) << ourValue;
    } else {
      EXPECT_NEAR(a, b, std::abs(b) * 1e-15) << ourValue << " against " << theirValue;
    }
  }
  // A backslash and a newline in the help text are escaped too, which the serializer leaves out.
  auto help = linesOf(TextExposition(
      {familyOf("t", "a \\ b\nc", prometheus::MetricType::Gauge, {plain})}));
  EXPECT_EQ(help, (std::vector<std::string>{"# HELP t a \\\\ b\\nc", "# TYPE t gauge",
                                            "t 0.3"}));
  // The bounds read as they always have, since a quantile over them groups by their text.
  const std::string text = TextExposition(families);
  for (const char* bound : {"le=\"5e-06\"", "le=\"0.005\"", "le=\"2.5\"", "le=\"30\"",
                            "le=\"+Inf\""}) {
    EXPECT_NE(text.find(bound), std::string::npos) << bound;
  }
}

using testing::FakeWriter;
using testing::RunHandler;
using Clock = std::chrono::steady_clock;

// A scrape's body is built after its request arrived, or shared from one that was: whatever was
// counted before the request came is in it, and scrapes that came together share one build.
TEST(OperatorRoutes, AScrapeShowsWhatWasCountedBeforeItArrived) {
  testing::live::LiveServer srv(10);
  auto routes = BuildOperatorRoutes(srv.Record());
  auto scrape = [&](Clock::time_point receivedAt) {
    FakeWriter w;
    Request r;
    r.Method = "GET";
    r.Path = "/metrics";
    r.ReceivedAt = receivedAt;
    RunHandler(routes->AsHandler(), w, r);
    EXPECT_EQ(w.Status(), 200);
    return w.Body;
  };
  auto replacements = [](const std::string& body) {
    const std::string name = "\nloadtarget_limiter_replacements_total ";
    auto at = body.find(name);
    return at == std::string::npos ? -1 : std::stoi(body.substr(at + name.size()));
  };
  for (int i = 1; i <= 5; ++i) {
    srv.Record().Metrics().Count(Event::limiterReplaced);
    EXPECT_EQ(replacements(scrape(Clock::now())), i);
  }
  // Two scrapes that arrived before the first was begun: the second gets the first's body,
  // though more was counted in between.
  auto arrived = Clock::now();
  std::string first = scrape(arrived);
  srv.Record().Metrics().Count(Event::limiterReplaced);
  EXPECT_EQ(scrape(arrived), first);
  // Where the arrival is unknown, the body is built afresh.
  EXPECT_EQ(replacements(scrape(Clock::time_point::max())), 6);
}

}  // namespace
}  // namespace api::http
