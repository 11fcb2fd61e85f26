#pragma once

// Reading one request off a connection, head and body, within the read deadline, the size limits
// and the memory budget, and checking it against request_checks.hpp. Whatever is refused is
// refused here; the session only sends the refusal.

#include "cmd/api/http/server/connection.hpp"
#include "cmd/api/http/server/executor.hpp"
#include "cmd/api/http/server/handler.hpp"
#include "cmd/api/http/server/server_settings.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>

namespace api::http {

// What reading one request came to: the request, a refusal to answer before closing, or nothing
// to answer (the peer went, or sent what gets no answer).
struct Incoming {
  enum class Outcome { request, refused, gone };
  static Incoming Refused(boost::beast::http::status status) {
    Incoming in;
    in.Result = Outcome::refused;
    in.Refusal = status;
    return in;
  }
  Outcome Result = Outcome::gone;
  boost::beast::http::status Refusal{};
  boost::beast::http::request<boost::beast::http::string_body> Message;
  Request ForHandler;  // its routing path and ReceivedAt; the session fills in the message's views
  std::chrono::steady_clock::time_point WriteDeadline;
  std::size_t Holding = 0;  // what the parsed head and body hold, as the memory budget counts it
};

// Reads one request from conn into buffer, which may already hold its first bytes and keeps
// whatever follows it (a pipelined request). Sets the read deadline, from now, for head and body
// together, and charges the connection's share of the budget for the buffer and the request.
Awaitable<Incoming> ReadRequest(Connection& conn, boost::beast::flat_buffer& buffer,
                                const ServerSettings& settings);

// The capacity the buffer has once n more bytes are prepared in it: flat_buffer's own rule, so that
// the memory budget is charged for a buffer before it grows.
std::size_t CapacityFor(const boost::beast::flat_buffer& buffer, std::size_t n);

}  // namespace api::http
