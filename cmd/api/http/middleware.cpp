#include "cmd/api/http/middleware.hpp"

#include "cmd/api/http/http.hpp"
#include "cmd/api/http/metrics/metrics.hpp"
#include "cmd/api/http/random.hpp"

#include <chrono>
#include <string>

namespace api::http {

namespace asio = boost::asio;

TokenLease::TokenLease(std::shared_ptr<RateLimiter> limiter, TokenRef token)
    : limiter(std::move(limiter)), token(std::move(token)) {}

TokenLease::~TokenLease() { Release(); }

void TokenLease::Release() {
  if (released) return;
  released = true;
  limiter->Release(token);
}

void ReleaseRequestToken(const Request& r) {
  const std::any* held = r.Ctx.Value(rateLimitTokenKey);
  auto* const* lease = held ? std::any_cast<TokenLease*>(held) : nullptr;
  if (!lease) RaiseFailure("no token in the request context");
  (*lease)->Release();
}

namespace {

// The part of an admitted request that holds its token, in a frame of its own: a request still
// waiting for a token keeps only what waiting needs.
Awaitable<void> serveAdmitted(const Handler& next, ResponseWriter& w, Request& r,
                              std::shared_ptr<RateLimiter> limiter, TokenRef token) {
  TokenLease lease(std::move(limiter), std::move(token));
  Request admitted = r;
  admitted.Ctx = r.Ctx.WithValue(std::string(rateLimitTokenKey), &lease);
  co_await next(w, admitted);
}

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): private; clang-tidy 14 takes it for public
Handler Server::rateLimiter(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) -> Awaitable<void> {
    // The token goes back to the limiter that granted it, even if POST /limit has replaced that
    // limiter meanwhile: its waiters are then still served as its tokens come back.
    RateLimiterRef limiter = RateLimiter.load();
    auto joined = std::chrono::steady_clock::now();
    auto granted = co_await limiter->Acquire();
    if (!granted) RaiseFailure(granted.error());
    metrics->TokenGranted(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - joined));
    co_await serveAdmitted(next, w, r, std::move(limiter), std::move(*granted));
  };
}

// NOLINTNEXTLINE(readability-identifier-naming): private; clang-tidy 14 takes it for public
Handler Server::faulty(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) -> Awaitable<void> {
    // The more acquirers wait per slot of the current limiter, the likelier an admitted request
    // fails; nothing is drawn while nobody waits.
    float rlExceedPerc = RateLimiter.load()->LimitExceededPerc();
    if (rlExceedPerc > 0 && random::Float32() < rlExceedPerc) {
      respondError(w, 500, "application error");
      metrics->Count(Event::faultInjected);
      ReleaseRequestToken(r);
      co_return;
    }
    co_await next(w, r);
  };
}

}  // namespace api::http
