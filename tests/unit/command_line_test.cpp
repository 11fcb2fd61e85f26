// The defaults a user meets when starting the service without arguments, held to what the README
// says of them: the command line as parsed, the --help text, and the settings the service builds
// from them. Each row carries the README's wording, so that a default changed without the README,
// or the README without the default, fails here.

#include "cmd/api/http/http.hpp"
#include "cmd/api/http/operator/command_line.hpp"
#include "cmd/api/http/server/server_settings.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "tests/unit/fd_capture.hpp"

namespace api::http {
namespace {

using namespace std::chrono_literals;
using testing::FdCapture;

// The README with every run of white space made one space, so that wording broken across lines
// is found as written.
std::string ReadmeText() {
  std::ifstream in(API_README);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string flat;
  bool space = false;
  for (char c : raw) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !flat.empty()) flat += ' ';
    space = false;
    flat += c;
  }
  return flat;
}

CommandLine ParsedWithoutArguments() {
  const char* argv[] = {"api"};
  auto parsed = ParseCommandLine(1, argv);
  if (!std::holds_alternative<CommandLine>(parsed)) {
    ADD_FAILURE() << "no arguments ended in status " << std::get<int>(parsed);
    return {};
  }
  return std::get<CommandLine>(parsed);
}

std::string Seconds(std::chrono::steady_clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  if (s != d) return std::to_string(std::chrono::nanoseconds(d).count()) + " ns";
  return std::to_string(s.count()) + " s";
}

std::string Bytes(std::size_t n) {
  if (n % (1 << 20) == 0) return std::to_string(n >> 20) + " MiB";
  return std::to_string(n) + " bytes";
}

struct Default {
  const char* Name;
  std::string Actual;  // what the service has
  std::string Stated;  // what the README says it has
  std::string Readme;  // the README's words for it
};

std::vector<Default> Defaults() {
  const CommandLine cl = ParsedWithoutArguments();
  const ServiceSettings service;
  const ServerSettings& http = service.Http;
  return {
      {"the service's address", cl.Addr.Text(), ":8080", "default `:8080` (every interface)"},
      {"the service's port and interfaces",
       std::to_string(cl.Addr.Port) + (cl.Addr.Host.empty() ? " on all" : " on " + cl.Addr.Host),
       "8080 on all", "The service listens on port 8080 on all interfaces"},
      {"the operator listener", cl.MetricsAddr ? cl.MetricsAddr->Text() : "off", "off",
       "a second listener for operators, off by default"},
      {"the first limiter's size", std::to_string(cl.Limit), "10",
       "the size of the limiter the process starts with; default `10`"},
      {"the limit after start, as requests see it", std::to_string(cl.Limit), "10",
       "The limiter admits 10 `GET /data` requests at once after start"},
      {"the request log", cl.RequestLog ? "on" : "off", "on", "the request log; default `on`"},
      {"the memory budget", std::to_string(cl.MemoryBudgetBytes), "100663296",
       "default `100663296` (96 MiB, half the 192 MiB"},
      {"the memory budget in MiB", Bytes(static_cast<std::size_t>(cl.MemoryBudgetBytes)), "96 MiB",
       "(96 MiB, half the 192 MiB"},
      {"the smallest memory budget", std::to_string(minMemoryBudget), "4194304",
       "at least `4194304`"},
      {"the worker threads",
       cl.WorkerThreads == 0 ? "one per CPU" : std::to_string(cl.WorkerThreads), "one per CPU",
       "default one per CPU"},
      {"the generator's start", cl.RandomSeed ? std::to_string(*cl.RandomSeed) : "fixed", "fixed",
       "Without it every start begins from the same fixed state"},
      {"the read deadline", Seconds(http.ReadTimeout), "30 s", "Timeouts: 30 s to read a request"},
      {"the write deadline", Seconds(http.WriteTimeout), "30 s",
       "30 s from the end of the request header to the answer"},
      {"the body limit", Bytes(http.MaxBodyBytes), "1 MiB", "a request body over 1 MiB"},
      {"the head limit", Bytes(http.MaxHeaderBytes), "1 MiB", "a header block over 1 MiB"},
      {"the data delay's bound", std::to_string(service.MaxDataDelay.count()) + " ms", "500 ms",
       "after a random delay of 0–499 ms"},
      {"the stop's wait", Seconds(shutdownDeadline), "5 s",
       "waits up to 5 s for the requests in progress"},
      // A connection that has sent nothing stays open while the stop waits, which is 5 s at most.
      {"the grace of a connection that has sent nothing", Seconds(http.NewConnectionGrace), "5 s",
       "it is left open while other requests finish"},
  };
}

TEST(Defaults, AsTheReadmeStatesThem) {
  const std::string readme = ReadmeText();
  ASSERT_FALSE(readme.empty()) << "cannot read " << API_README;
  for (const auto& d : Defaults()) {
    SCOPED_TRACE(d.Name);
    EXPECT_EQ(d.Actual, d.Stated);
    EXPECT_NE(readme.find(d.Readme), std::string::npos)
        << "the README no longer says: " << d.Readme;
  }
}

// What --help shows as each option's default is the default the service takes.
TEST(Defaults, HelpShowsTheDefaultsTheServiceTakes) {
  const char* argv[] = {"api", "--help"};
  FdCapture out(STDOUT_FILENO);
  auto status = ParseCommandLine(2, argv);
  std::cout.flush();
  const std::string help = out.Finish();
  ASSERT_TRUE(std::holds_alternative<int>(status));
  EXPECT_EQ(std::get<int>(status), 0);
  const CommandLine cl = ParsedWithoutArguments();
  // (what --help shows, the value the service takes without the option)
  const std::pair<std::string, std::string> shown[] = {
      {"--addr HOST:PORT=:8080", "--addr HOST:PORT=" + cl.Addr.Text()},
      {"--limit N=10", "--limit N=" + std::to_string(cl.Limit)},
      {"--request-log on|off=on",
       std::string("--request-log on|off=") + (cl.RequestLog ? "on" : "off")},
      {"--memory-budget BYTES=100663296",
       "--memory-budget BYTES=" + std::to_string(cl.MemoryBudgetBytes)},
  };
  for (const auto& [text, taken] : shown) {
    EXPECT_NE(help.find(text), std::string::npos) << text << " not in\n" << help;
    EXPECT_EQ(text, taken);
  }
}

}  // namespace
}  // namespace api::http
