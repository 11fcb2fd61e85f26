/*
 * Runs two tables of text through ParseListenAddress, one of addresses to accept and one to
 * refuse. An accepted row must leave Error empty and give the expected host and port, and Text()
 * must restore the input. A refused row must give an Error that holds both the reason and the
 * offending text.
 */
#include "cmd/api/http/server/listen_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace api::http {
namespace {

TEST(ListenAddress, ParsesWhatOperatorsWriteAndShowsItBack) {
  struct Case {
    std::string_view text;
    std::string host;
    unsigned short port;
    std::string shown;  // as the banner and bind errors show it
  };
  const Case cases[] = {
      {":8080", "", 8080, ":8080"},
      {"127.0.0.1:9090", "127.0.0.1", 9090, "127.0.0.1:9090"},
      {"0.0.0.0:80", "0.0.0.0", 80, "0.0.0.0:80"},
      {"[::1]:8080", "::1", 8080, "[::1]:8080"},
      {"[::]:8080", "::", 8080, "[::]:8080"},
      {"localhost:8080", "localhost", 8080, "localhost:8080"},
      {"api-0.api.default.svc:8080", "api-0.api.default.svc", 8080,
       "api-0.api.default.svc:8080"},
      {":0", "", 0, ":0"},  // any free port
      {":65535", "", 65535, ":65535"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseListenAddress(c.text);
    EXPECT_EQ(parsed.Error, "") << c.text;
    EXPECT_EQ(parsed.Address.Host, c.host) << c.text;
    EXPECT_EQ(parsed.Address.Port, c.port) << c.text;
    // Host carries no brackets, so "[::1]:8080" gives the host "::1" and Text() has to put them
    // back.
    EXPECT_EQ(parsed.Address.Text(), c.shown) << c.text;
  }
}

TEST(ListenAddress, RefusesMalformedAddressesNamingTheProblem) {
  struct Case {
    std::string_view text;
    std::string_view why;
  };
  // A port is bare digits from 0 to 65535: a sign, a space on either side or a service name is
  // refused, and so is 65536, one past the largest accepted above.
  const Case cases[] = {
      {"", "missing port"},
      {"8080", "missing port"},
      {"localhost", "missing port"},
      {":", "invalid port"},
      {":http", "invalid port"},
      {":65536", "invalid port"},
      {":-1", "invalid port"},
      {":+80", "invalid port"},
      {": 80", "invalid port"},
      {":80 ", "invalid port"},
      {"::1:8080", "too many colons"},
      {"[::1:8080", "unbalanced brackets"},
      {"::1]:8080", "unbalanced brackets"},
      {"[127.0.0.1]:80", "not an IPv6 address"},
      {"[nope]:80", "not an IPv6 address"},
      {"a b:80", "not a host name"},
      {"a/b:80", "not a host name"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseListenAddress(c.text);
    // Looks for a fragment, so the wording around it may change.
    EXPECT_NE(parsed.Error.find(c.why), std::string::npos)
        << "'" << c.text << "' gave '" << parsed.Error << "'";
    EXPECT_NE(parsed.Error.find(std::string(c.text)), std::string::npos) << parsed.Error;
  }
}

}  // namespace
}  // namespace api::http
