#include "cmd/api/http/operator/command_line.hpp"

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace api::http {

namespace {

constexpr int usageError = 2;

// Checks an option's value as an address; CLI11 prefixes the message with the option's name.
CLI::Validator listenAddress() {
  return CLI::Validator([](std::string& value) { return ParseListenAddress(value).Error; }, "");
}

// Checks a whole number before CLI11 converts it, so that every wrong value gets the same line.
CLI::Validator wholeNumberFrom(std::int64_t least,
                               std::int64_t most = std::numeric_limits<std::int64_t>::max()) {
  return CLI::Validator(
      [least, most](std::string& value) -> std::string {
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec != std::errc{} || end != value.data() + value.size() || n < least || n > most) {
          return "'" + value + "' is not a whole number from " + std::to_string(least) + " to " +
                 std::to_string(most);
        }
        return {};
      },
      "");
}

// The options, bound to where their values go.
struct Values {
  std::string AddrText = ":8080";
  std::string MetricsAddrText;
  std::string RequestLogText = "on";
  std::string RandomSeedText;
  CommandLine Parsed;
};

void describe(CLI::App& app, Values& v) {
  app.set_version_flag("--version", "loadtarget " API_VERSION);
  app.add_option("--addr", v.AddrText, "Where the service listens (HOST:PORT, :PORT, [IPV6]:PORT)")
      ->type_name("HOST:PORT")
      ->check(listenAddress())
      ->capture_default_str();
  app.add_option("--metrics-addr", v.MetricsAddrText,
                 "Where the operator listener serves /metrics, /healthz and /readyz (default: "
                 "off)")
      ->type_name("HOST:PORT")
      ->check(listenAddress());
  app.add_option("--limit", v.Parsed.Limit,
                 "How many GET /data requests may be served at once when the process starts "
                 "(POST /limit changes it later). Each replica of a fleet starts at this limit, so "
                 "k replicas admit k times N")
      ->type_name("N")
      ->check(wholeNumberFrom(1))
      ->capture_default_str();
  app.add_option("--request-log", v.RequestLogText,
                 "One line per request on standard output; off leaves every other line")
      ->type_name("on|off")
      ->check(CLI::IsMember({"on", "off"}).description(""))
      ->capture_default_str();
  app.add_option("--memory-budget", v.Parsed.MemoryBudgetBytes,
                 "How many bytes the requests being read and served on the service's port may hold "
                 "together; a request that would need more is refused with 503")
      ->type_name("BYTES")
      ->check(wholeNumberFrom(minMemoryBudget))
      ->capture_default_str();
  app.add_option("--worker-threads", v.Parsed.WorkerThreads,
                 "How many threads serve requests (default: one per CPU the process may use, but no "
                 "more than its cgroup's CPU limit, rounded up)")
      ->type_name("N")
      ->check(wholeNumberFrom(1, maxWorkerThreads));
  app.add_option("--random-seed", v.RandomSeedText,
                 "Where the generator of the delays and the failures starts (default: the same "
                 "fixed state every run, so that runs repeat their draws); runs given different "
                 "seeds draw independently")
      ->type_name("N")
      ->check(wholeNumberFrom(0));
}

// CLI11 answers --help and --version as soon as it meets them, before it has looked at the rest
// of the line. The rest is then parsed without them: anything wrong there is a usage error like
// any other, and only a line that is otherwise sound gets the help or the version.
int helpOrVersion(CLI::App& app, const CLI::ParseError& call, int argc, const char* const* argv) {
  std::vector<const char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i == 0 || (arg != "--help" && arg != "-h" && arg != "--version")) rest.push_back(argv[i]);
  }
  CLI::App again("", "api");
  Values unused;
  describe(again, unused);
  try {
    again.parse(static_cast<int>(rest.size()), rest.data());
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return usageError;
  }
  app.exit(call);  // prints the help or the version
  return 0;
}

}  // namespace

std::variant<CommandLine, int> ParseCommandLine(int argc, const char* const* argv) {
  const char* about =
      "An HTTP service to point load tests at: GET /data behind a concurrency limiter.";
  CLI::App app(about, "api");
  Values v;
  describe(app, v);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return helpOrVersion(app, e, argc, argv);
  } catch (const CLI::CallForAllHelp& e) {
    return helpOrVersion(app, e, argc, argv);
  } catch (const CLI::CallForVersion& e) {
    return helpOrVersion(app, e, argc, argv);
  } catch (const CLI::ParseError& e) {
    app.exit(e);  // the error and a hint
    return usageError;
  }
  v.Parsed.Addr = ParseListenAddress(v.AddrText).Address;
  v.Parsed.RequestLog = v.RequestLogText == "on";
  if (!v.MetricsAddrText.empty()) v.Parsed.MetricsAddr = ParseListenAddress(v.MetricsAddrText).Address;
  if (!v.RandomSeedText.empty()) {
    std::int64_t seed = 0;  // checked above: a whole number from 0
    std::from_chars(v.RandomSeedText.data(), v.RandomSeedText.data() + v.RandomSeedText.size(),
                    seed);
    v.Parsed.RandomSeed = static_cast<std::uint64_t>(seed);
  }
  return v.Parsed;
}

}  // namespace api::http
