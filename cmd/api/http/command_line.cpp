#include "cmd/api/http/command_line.hpp"

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>

#include <string>

namespace api::http {

namespace {

constexpr int usageError = 2;

// Checks an option's value as an address; CLI11 prefixes the message with the option's name.
CLI::Validator listenAddress() {
  return CLI::Validator(
      [](std::string& value) { return ParseListenAddress(value).Error; }, "");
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
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e);  // prints help, the version, or the error and a hint
    return status == 0 ? 0 : usageError;
  }
  CommandLine cl;
  cl.Addr = ParseListenAddress(addr).Address;
  if (!metricsAddr.empty()) cl.MetricsAddr = ParseListenAddress(metricsAddr).Address;
  return cl;
}

}  // namespace api::http
