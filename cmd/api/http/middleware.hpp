#pragma once

#include "cmd/api/http/limiter.hpp"

#include <memory>
#include <string_view>

namespace api::http {

// The request-context key under which the admission stage stores the request's token.
inline constexpr std::string_view rateLimitTokenKey = "rate-limit-token";

// A granted token together with the limiter that granted it. It goes back to that limiter exactly
// once: through Release, or when the lease ends, whichever comes first. The admission stage owns
// the lease for the whole request, so requests that end in 404, 405 or a failure give their
// token back too, and a replaced limiter still gets its tokens back.
class TokenLease {
 public:
  TokenLease(std::shared_ptr<RateLimiter> limiter, TokenRef token);
  TokenLease(const TokenLease&) = delete;
  TokenLease& operator=(const TokenLease&) = delete;
  ~TokenLease();

  const TokenRef& Token() const { return token; }
  // Gives the token back now; later calls do nothing.
  void Release();

 private:
  std::shared_ptr<RateLimiter> limiter;
  TokenRef token;
  bool released = false;
};

struct Request;
// Gives back the token of the request, found in its context under rateLimitTokenKey; a request
// without one fails (the stages are out of order).
void ReleaseRequestToken(const Request& r);

}  // namespace api::http
