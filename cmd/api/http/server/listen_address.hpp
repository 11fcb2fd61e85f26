#pragma once

// Where a listener binds: "HOST:PORT" as given on the command line.

#include <string>
#include <string_view>

namespace api::http {

struct ListenAddress {
  // Empty for every interface (IPv6 and IPv4 where the host has both); else an IPv4 address, an
  // IPv6 address (written in brackets) or a host name, looked up when the listener binds.
  std::string Host;
  unsigned short Port = 8080;

  // As messages show it: ":8080", "127.0.0.1:9090", "[::1]:8080".
  std::string Text() const;
};

// An address parsed, or what is wrong with it in Error.
struct ParsedListenAddress {
  ListenAddress Address;
  std::string Error;
};

// Parses "HOST:PORT", ":PORT", "[IPV6]:PORT". The port is decimal, 0 to 65535 (0: any free port).
ParsedListenAddress ParseListenAddress(std::string_view text);

}  // namespace api::http
