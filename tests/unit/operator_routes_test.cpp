#include "cmd/api/http/operator_routes.hpp"

#include "cmd/api/http/metrics.hpp"
#include "cmd/api/http/mux.hpp"
#include "fake_writer.hpp"
#include "live_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace api::http {
namespace {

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
    srv.Record().Metrics().LimiterReplaced();
    EXPECT_EQ(replacements(scrape(Clock::now())), i);
  }
  // Two scrapes that arrived before the first was begun: the second gets the first's body,
  // though more was counted in between.
  auto arrived = Clock::now();
  std::string first = scrape(arrived);
  srv.Record().Metrics().LimiterReplaced();
  EXPECT_EQ(scrape(arrived), first);
  // Where the arrival is unknown, the body is built afresh.
  EXPECT_EQ(replacements(scrape(Clock::time_point::max())), 6);
}

}  // namespace
}  // namespace api::http
