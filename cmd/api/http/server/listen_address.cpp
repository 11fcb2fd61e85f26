/*
 * Splits a listen address at its last colon, checks the host by the form it takes and then the
 * port, and returns either both parts or a message that quotes the refused text. No name is looked
 * up here, so one that passes may still fail to resolve. Text puts back the brackets that parsing
 * strips.
 */
#include "cmd/api/http/server/listen_address.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace api::http {

namespace {

ParsedListenAddress malformed(std::string_view text, std::string_view why) {
  ParsedListenAddress parsed;
  parsed.Error = "address " + std::string(text) + ": " + std::string(why);
  return parsed;
}

// Letters, digits, hyphens and dots: what a name the resolver can look up is made of.
bool isHostName(std::string_view host) {
  // True for an empty host as well, which is how ":8080" gets through.
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.';
  });
}

}  // namespace

std::string ListenAddress::Text() const {
  std::string port = ":" + std::to_string(Port);
  if (Host.find(':') != std::string::npos) return "[" + Host + "]" + port;
  return Host + port;
}

ParsedListenAddress ParseListenAddress(std::string_view text) {
  // The last colon, so "[::1]:8080" splits before 8080; a bare "::1" leaves ":" as host and is
  // refused below.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return malformed(text, "missing port (HOST:PORT or :PORT)");
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);

  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) {
    host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return malformed(text, "not an IPv6 address in brackets");
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return malformed(text, "unbalanced brackets");
  } else if (host.find(':') != std::string_view::npos) {
    return malformed(text, "too many colons (an IPv6 address goes in brackets)");
  } else if (!isHostName(host)) {
    return malformed(text, "not a host name or IP address");
  }

  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit without an error, so only the end check catches "80a";
  // 70000 parses and fails the range check.
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
    return malformed(text, "invalid port");
  }
  ParsedListenAddress parsed;
  parsed.Address.Host = std::string(host);
  parsed.Address.Port = static_cast<unsigned short>(value);
  return parsed;
}

}  // namespace api::http
