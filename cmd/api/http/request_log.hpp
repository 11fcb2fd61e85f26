#pragma once

// The request-log stage and the format of its line.

#include "cmd/api/http/server/handler.hpp"
#include "cmd/api/http/server/line_writer.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace api::http {

// The request-log stage: one line per request, with the timestamp prefix, handed to log when the
// next handler returns or fails:
//   "GET http://127.0.0.1:8080/data HTTP/1.1" from 127.0.0.1:53412 - 200 56B in 231.512345ms
// coloured when standard output is a terminal. log (standard output's writer, not null) writes it
// a few milliseconds later, after the answer, and reports a line that its stream did not take
// through its own callback; the stage keeps log alive for as long as a request may still end.
// The requests themselves are counted by the server, once it knows whether the answer reached
// the client.
Middleware RequestLogger(std::shared_ptr<LineWriter> log);

struct RequestLogEntry {
  std::string_view Method;
  std::string_view Host;
  std::string_view Target;
  unsigned Version = 11;
  std::string_view RemoteAddr;
  int Status = 0;
  std::size_t Bytes = 0;
  std::chrono::nanoseconds Elapsed{0};
};
// The line after the timestamp prefix, without the newline.
std::string FormatRequestLogLine(const RequestLogEntry& e, bool colour);

// A duration as the log writes it: 0s, 1ns, 1.1µs, 231.512345ms, 1.503s, 2m3.5s, 1h0m0s.
std::string FormatElapsed(std::chrono::nanoseconds d);

}  // namespace api::http
