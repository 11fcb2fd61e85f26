#pragma once

#include "cmd/api/http/server/executor.hpp"
#include "cmd/api/http/limiter/rendezvous.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace api::http {

// The unit of admission. Every grant makes a new one; a released token is never handed out again.
struct Token {
  std::string ID;                                     // random UUID v4, canonical lower-case form
  std::chrono::system_clock::time_point CreatedAt;    // wall clock, UTC
};
using TokenRef = std::shared_ptr<Token>;

enum class LimiterErrc { invalidRateLimit = 1 };
const boost::system::error_category& LimiterCategory();
boost::system::error_code make_error_code(LimiterErrc e);

// Admits at most `limit` holders at once; the others wait in line and are counted.
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // Waits, without time-out, until a token is granted; or returns the failure the limiter reports.
  virtual Awaitable<boost::system::result<TokenRef>> Acquire() = 0;
  // Waiting acquirers divided by the limit.
  virtual float LimitExceededPerc() = 0;
  // Gives a token back; returns at once, the release takes effect shortly after.
  virtual void Release(TokenRef t) = 0;
  // Drops every active token at once.
  virtual void ReleaseAll() = 0;

  // What an operator reads, on a scrape and in the line printed when a limiter replaces another;
  // never called on a request's way through, so the admission path pays nothing for them.

  // The limit the limiter was made with.
  virtual std::int64_t Limit() const = 0;
  // Tokens granted and not yet released.
  virtual std::size_t ActiveCount() = 0;
  // Acquirers waiting for a token.
  virtual std::int64_t NeedToken() const = 0;
  // The limiter's state in one line, as the new-limiter line prints it.
  virtual std::string Describe() = 0;
};

// Builds a limiter whose manager loop continues on loopExecutor when it has a backlog. The limiter
// lives while a copy of the returned reference does; the admission stage keeps one for each
// request that waits on it or holds one of its tokens. Fails with "invalid rate limit" for
// limit <= 0.
boost::system::result<std::shared_ptr<RateLimiter>> NewMaxConcurrencyRateLimiter(
    const boost::asio::any_io_executor& loopExecutor, std::int64_t limit);

// Renders a token as "&{ID 2026-12-20 04:20:36.123456789 +0000 UTC}".
std::string FormatToken(const Token& t);

// Makes a token: a version-4 UUID from the operating system's random source and the current time.
// Fails with the random source's error when it cannot supply randomness.
boost::system::result<TokenRef> MakeRandomToken();

// The implementation of RateLimiter. All tokens are handed out by one manager loop, which takes
// acquire signals and releases from its queues one at a time.
//
// The loop is a receiver parked on inChan and releaseChan. The sender that finds it parked runs
// it on its own thread, for a bounded number of items; a longer backlog continues on
// loopExecutor. So an uncontended acquire or release costs no thread switch, and the loop never
// runs twice at once: whoever unparks it is the only one running it until it parks again.
class Manager final : public RateLimiter, public std::enable_shared_from_this<Manager> {
 public:
  using TokenFactory = std::function<boost::system::result<TokenRef>()>;

  Manager(const boost::asio::any_io_executor& loopExecutor, std::int64_t limit);
  ~Manager() override;

  Awaitable<boost::system::result<TokenRef>> Acquire() override;
  float LimitExceededPerc() override;
  void Release(TokenRef t) override;
  void ReleaseAll() override;

  // Starts the manager loop.
  void Start();

  std::int64_t Limit() const override { return limit; }
  std::size_t ActiveCount() override;
  std::int64_t NeedToken() const override { return needToken.load(); }
  std::string Describe() override;

  // For tests and benchmarks: where the tokens come from.
  void SetTokenFactory(TokenFactory f) { makeToken = std::move(f); }

 private:
  struct Signal {};
  using LoopItem = std::variant<Signal, TokenRef>;

  class LoopReceiver final : public detail::ReceiverBase {
   public:
    explicit LoopReceiver(Manager& m) : manager(m) {}
    void Deliver(int lane, void* item) override;
    void Fail(boost::system::error_code) override {}
    void Discard() override {}

   private:
    Manager& manager;
  };

  void sendAcquireSignal();
  // Runs the loop from the item just taken until the queues are empty, or hands it on.
  void runLoop(std::optional<LoopItem> first);
  void handle(LoopItem& item);
  void tryGenerateToken();
  void releaseToken(const TokenRef& t);
  bool isLimitExceeded();  // under tokensMutex
  float limitExceededPerc();
  bool awaitingToken() const { return needToken.load() > 0; }
  void incNeedToken() { needToken.fetch_add(1); }
  void decNeedToken() { needToken.fetch_sub(1); }

  boost::asio::any_io_executor loopExecutor;
  SpinMutex queuesMutex;  // shared by the queues that are raced together
  RendezvousQueue<boost::system::error_code> errorChan{queuesMutex};
  RendezvousQueue<TokenRef> releaseChan{queuesMutex};
  RendezvousQueue<TokenRef> outChan{queuesMutex};
  RendezvousQueue<Signal> inChan{queuesMutex};
  std::atomic<std::int64_t> needToken{0};
  // Keyed by a view of the token's own ID, which the entry's token keeps alive.
  std::unordered_map<std::string_view, TokenRef> activeTokens;
  SpinSharedMutex tokensMutex;
  std::int64_t limit;
  TokenFactory makeToken;
  LoopReceiver loopReceiver{*this};
  std::atomic<bool> loopParked{false};  // a hint: the loop waits for its next item
  static constexpr int acquireSpins = 64;
  std::vector<TokenRef> pendingGrants;  // made by the loop, handed over when it lets go
  std::minstd_rand loopRandom;  // the loop's fair choice between its two queues
};

// Builds a Manager without starting its loop.
std::shared_ptr<Manager> newManager(const boost::asio::any_io_executor& loopExecutor,
                                    std::int64_t limit);

}  // namespace api::http

namespace boost::system {
template <>
struct is_error_code_enum<api::http::LimiterErrc> : std::true_type {};
}  // namespace boost::system
