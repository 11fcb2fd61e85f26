// Fuzzes the decoder of the POST /limit body.
//
// For any bytes, DecodeLimitBody either accepts (Error empty) or fails with a message that fits
// on one line of printable ASCII, since it is sent as the 400 answer's body and logged. It agrees
// with Boost.JSON on whether the bytes are one JSON document at all. An accepted limit survives
// being written back as {"limit":N} and decoded again.

#include "cmd/api/http/limit_body.hpp"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using api::http::DecodeLimitBody;
using api::http::LimitBody;

[[noreturn]] void Fail(const char* what, std::string_view body, const LimitBody& got) {
  std::fprintf(stderr, "limit_body_fuzz: %s\n  body (%zu bytes)\n  limit %lld, error \"%s\"\n",
               what, body.size(), static_cast<long long>(got.Limit), got.Error.c_str());
  std::abort();
}

bool IsOneLinePrintable(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e) return false;
  }
  return true;
}

// The messages that say the bytes are not one JSON document (as opposed to a document of the
// wrong shape).
bool IsSyntaxMessage(std::string_view m) {
  return m == "unexpected end of input" || m.starts_with("syntax error at offset ") ||
         m.starts_with("nesting too deep at offset ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const LimitBody got = DecodeLimitBody(body);

  if (!got.Error.empty()) {
    if (got.Limit != 0) Fail("a failed decode left a limit", body, got);
    if (!IsOneLinePrintable(got.Error)) {
      Fail("message is not one line of printable ASCII", body, got);
    }
  }

  // Boost.JSON's own parser, with the same default options, decides whether this is JSON.
  boost::system::error_code ec;
  boost::json::parse(body, ec);
  const bool syntaxFailure = !got.Error.empty() && IsSyntaxMessage(got.Error);
  if (syntaxFailure == !ec) {
    Fail(ec ? "accepted or shape-rejected bytes that Boost.JSON cannot parse"
            : "syntax failure for bytes that Boost.JSON parses",
         body, got);
  }

  if (got.Error.empty()) {
    const std::string again = "{\"limit\":" + std::to_string(got.Limit) + "}";
    const LimitBody round = DecodeLimitBody(again);
    if (!round.Error.empty() || round.Limit != got.Limit) {
      Fail("the re-encoded limit does not decode to the same value", again, round);
    }
  }
  return 0;
}
