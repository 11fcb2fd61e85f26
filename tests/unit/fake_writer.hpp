#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/api/http/server/handler.hpp"

namespace api::http::testing {

// Records every call, so that tests can tell what a stage let through to the real writer.
class FakeWriter final : public ResponseWriter {
 public:
  Fields& Header() override { return HeaderFields; }
  void WriteHeader(int statusCode) override { StatusCalls.push_back(statusCode); }
  void Write(std::string_view data) override {
    if (StatusCalls.empty()) {
      StatusCalls.push_back(200);
    }
    Body.append(data);
  }

  // The status the client would see: the first one set, 0 when none was.
  int Status() const { return StatusCalls.empty() ? 0 : StatusCalls.front(); }
  // A header value, or "" when the field is absent.
  std::string HeaderValue(std::string_view name) const {
    auto it = HeaderFields.find(name);
    return it == HeaderFields.end() ? std::string() : std::string(it->value());
  }

  Fields HeaderFields;
  std::vector<int> StatusCalls;
  std::string Body;
};

// Runs a handler to completion on a context of its own; rethrows what the handler threw.
inline void RunHandler(const Handler& h, ResponseWriter& w, Request& r) {
  boost::asio::io_context ctx;
  auto done = boost::asio::co_spawn(ctx, h(w, r), boost::asio::use_future);
  ctx.run();
  done.get();
}

}  // namespace api::http::testing
