#include "cmd/api/http/limiter.hpp"

#include "cmd/api/http/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <exception>

namespace api::http {

namespace asio = boost::asio;
using boost::system::error_code;
using boost::system::result;

namespace {

class LimiterCategoryImpl : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "limiter"; }
  std::string message(int ev) const override {
    switch (static_cast<LimiterErrc>(ev)) {
      case LimiterErrc::invalidRateLimit:
        return "invalid rate limit";
    }
    return "limiter error";
  }
};

// Any acquirer may take any granted token, and the only failure is posted to the acquirer whose
// grant failed, so which of two ready items an acquirer takes first does not matter.
bool TokenFirst() { return false; }

}  // namespace

const boost::system::error_category& LimiterCategory() {
  static const LimiterCategoryImpl category;
  return category;
}

error_code make_error_code(LimiterErrc e) { return {static_cast<int>(e), LimiterCategory()}; }

std::string FormatToken(const Token& t) {
  using namespace std::chrono;
  auto sinceEpoch = t.CreatedAt.time_since_epoch();
  auto secs = floor<seconds>(sinceEpoch);
  auto nanos = duration_cast<nanoseconds>(sinceEpoch - secs).count();
  std::time_t tt = secs.count();
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = "&{" + t.ID + " " + std::string(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string_view f(frac);
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  out += " +0000 UTC}";
  return out;
}

result<TokenRef> MakeRandomToken() {
  // One generator per thread: tokens are made under the limiter's lock, but several limiters may
  // make tokens at once.
  thread_local boost::uuids::random_generator uuids;
  try {
    auto id = uuids();
    return std::make_shared<Token>(Token{boost::uuids::to_string(id),
                                         std::chrono::system_clock::now()});
  } catch (const boost::uuids::entropy_error& e) {
    return error_code(e.errcode(), boost::system::system_category());
  }
}

Manager::Manager(const asio::any_io_executor& loopExecutor, std::int64_t limit)
    : loopExecutor(loopExecutor), limit(limit), makeToken(MakeRandomToken) {}

std::shared_ptr<Manager> newManager(const asio::any_io_executor& loopExecutor,
                                    std::int64_t limit) {
  return std::make_shared<Manager>(loopExecutor, limit);
}

result<std::shared_ptr<RateLimiter>> NewMaxConcurrencyRateLimiter(
    const asio::any_io_executor& loopExecutor, std::int64_t limit) {
  if (limit <= 0) return error_code(LimiterErrc::invalidRateLimit);
  auto m = newManager(loopExecutor, limit);
  m->Start();
  // The manager loop keeps the Manager alive; this reference ends the loop when the last user of
  // the limiter lets go of it, so that replaced limiters do not pile up.
  RateLimiter* iface = m.get();
  return std::shared_ptr<RateLimiter>(iface, [m = std::move(m)](RateLimiter*) { m->Close(); });
}

void Manager::Start() {
  asio::co_spawn(loopExecutor, [self = shared_from_this()] { return self->loop(); },
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     LogError(std::string("limiter: manager loop failed: ") + ex.what());
                   }
                 });
}

void Manager::Close() {
  inChan.Close();
  releaseChan.Close();
}

asio::awaitable<void> Manager::loop() {
  auto pickFirst = [this] { return (loopRandom() & 1) != 0; };
  for (;;) {
    // Take whatever is already parked without a trip through the scheduler; wait only when both
    // queues are empty.
    auto item = TryReceiveEither(inChan, releaseChan, pickFirst);
    if (!item) {
      auto [ec, got] = co_await async_receive_either(inChan, releaseChan, pickFirst, loopExecutor,
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;  // closed: nothing can reach this limiter any more
      item = std::move(got);
    }
    if (item->index() == 0) {
      tryGenerateToken();
    } else {
      releaseToken(std::get<1>(*item));
    }
  }
}

asio::awaitable<result<TokenRef>> Manager::Acquire() {
  inChan.Send(Signal{});
  auto ex = co_await asio::this_coro::executor;
  auto [ec, got] = co_await async_receive_either(outChan, errorChan, TokenFirst, ex,
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ec;
  if (got.index() == 1) co_return std::get<1>(got);
  co_return std::get<0>(std::move(got));
}

void Manager::tryGenerateToken() {
  // The limit test, the counting of a waiter and the insertion of the new token happen under one
  // exclusive hold: no two generations can both pass the test, and a release that frees a slot
  // always sees the waiter that the test counted.
  std::unique_lock lock(tokensMutex);
  if (isLimitExceeded()) {
    incNeedToken();
    return;
  }
  auto made = makeToken();
  if (!made) {
    lock.unlock();
    errorChan.Send(made.error());
    return;
  }
  TokenRef token = std::move(*made);
  activeTokens.emplace(token->ID, token);
  lock.unlock();
  outChan.Send(std::move(token));
}

void Manager::releaseToken(const TokenRef& t) {
  if (!t) {
    LogError("cannot release a nil token");
    return;
  }
  std::unique_lock lock(tokensMutex);
  auto it = activeTokens.find(t->ID);
  if (it == activeTokens.end()) {
    lock.unlock();
    LogError("unable to release token " + FormatToken(*t) + " - not in use");
    return;
  }
  activeTokens.erase(it);
  bool wake = awaitingToken();
  if (wake) decNeedToken();
  lock.unlock();
  if (wake) {
    // The waiter gets a fresh token, made in a task of its own beside the loop.
    asio::post(loopExecutor, [self = shared_from_this()] { self->tryGenerateToken(); });
  }
}

void Manager::Release(TokenRef t) { releaseChan.Send(std::move(t)); }

void Manager::ReleaseAll() {
  std::unique_lock lock(tokensMutex);
  for (auto& [id, token] : activeTokens) Release(token);
  activeTokens = {};
}

bool Manager::isLimitExceeded() {
  return static_cast<std::int64_t>(activeTokens.size()) >= limit;
}

float Manager::limitExceededPerc() {
  std::shared_lock lock(tokensMutex);
  return static_cast<float>(needToken.load()) / static_cast<float>(limit);
}

float Manager::LimitExceededPerc() { return limitExceededPerc(); }

std::size_t Manager::ActiveCount() {
  std::shared_lock lock(tokensMutex);
  return activeTokens.size();
}

std::string Manager::Describe() {
  auto addr = [](const void* p) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%p", p);
    return std::string(buf, static_cast<std::size_t>(n));
  };
  std::string active;
  {
    std::shared_lock lock(tokensMutex);
    active = activeTokens.empty() ? "map[]" : "map[...]";
  }
  // The lock's state: whether a writer holds it, as far as can be told without waiting.
  bool writerHeld = !tokensMutex.try_lock_shared();
  if (!writerHeld) tokensMutex.unlock_shared();
  return "&{errorChan:" + addr(&errorChan) + " releaseChan:" + addr(&releaseChan) +
         " outChan:" + addr(&outChan) + " inChan:" + addr(&inChan) +
         " needToken:" + std::to_string(needToken.load()) + " activeTokens:" + active +
         " tokensMutex:{writer:" + (writerHeld ? "true" : "false") + "}" +
         " limit:" + std::to_string(limit) + " makeToken:" + addr(&makeToken) + "}";
}

}  // namespace api::http
