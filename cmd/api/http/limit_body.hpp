#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace api::http {

// The body of POST /limit decoded: Limit, or the decoder's message in Error.
struct LimitBody {
  std::int64_t Limit = 0;
  std::string Error;
};

// Decodes {"limit": N}: the key matched without regard to ASCII case and other keys ignored; a
// missing key, a null value or a top-level null leave Limit at 0; the last occurrence counts, and
// an occurrence that is not an integer in the signed 64-bit range fails the whole body.
LimitBody DecodeLimitBody(std::string_view body);

}  // namespace api::http
