#include "cmd/api/http/command_line.hpp"

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

namespace api::http {

namespace {

constexpr int usageError = 2;

// Checks an option's value as an address; CLI11 prefixes the message with the option's name.
CLI::Validator listenAddress() {
  return CLI::Validator(
      [](std::string& value) { return ParseListenAddress(value).Error; }, "");
}

// Checks a limit before CLI11 converts it, so that every wrong value gets the same line.
CLI::Validator wholeNumberFromOne() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec != std::errc{} || end != value.data() + value.size() || n < 1) {
          return "'" + value + "' is not a whole number from 1 to " +
                 std::to_string(std::numeric_limits<std::int64_t>::max());
        }
        return {};
      },
      "");
}

}  // namespace

std::variant<CommandLine, int> ParseCommandLine(int argc, const char* const* argv) {
  CLI::App app("An HTTP service to point load tests at: GET /data behind a concurrency limiter.",
               "api");
  app.set_version_flag("--version", "loadtarget " API_VERSION);
  std::string addr = ":8080";
  std::string metricsAddr;
  app.add_option("--addr", addr, "Where the service listens (HOST:PORT, :PORT, [IPV6]:PORT)")
      ->type_name("HOST:PORT")
      ->check(listenAddress())
      ->capture_default_str();
  app.add_option("--metrics-addr", metricsAddr,
                 "Where the operator listener serves /metrics, /healthz and /readyz (default: "
                 "off)")
      ->type_name("HOST:PORT")
      ->check(listenAddress());
  CommandLine cl;
  app.add_option("--limit", cl.Limit,
                 "How many GET /data requests may be served at once when the process starts "
                 "(POST /limit changes it later). Each replica of a fleet starts at this limit, so "
                 "k replicas admit k times N")
      ->type_name("N")
      ->check(wholeNumberFromOne())
      ->capture_default_str();
  std::string requestLog = "on";
  app.add_option("--request-log", requestLog,
                 "One line per request on standard output; off leaves every other line")
      ->type_name("on|off")
      ->check(CLI::IsMember({"on", "off"}).description(""))
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e);  // prints help, the version, or the error and a hint
    return status == 0 ? 0 : usageError;
  }
  cl.Addr = ParseListenAddress(addr).Address;
  cl.RequestLog = requestLog == "on";
  if (!metricsAddr.empty()) cl.MetricsAddr = ParseListenAddress(metricsAddr).Address;
  return cl;
}

}  // namespace api::http
