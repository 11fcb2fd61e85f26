#include "cmd/api/http/limiter.hpp"

#include "cmd/api/http/server/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <utility>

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

// When a failure and a grant are both parked, an acquirer takes the failure. Either order would
// do: a failure, like a grant, goes to the oldest waiting acquirer, or to the next one to come
// when none waits, and any acquirer may take any grant.
bool failureFirst() { return true; }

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

namespace {

// Randomness from the operating system, fetched a page at a time: one system call per 256
// tokens instead of one per token.
class OsRandomBuffer {
 public:
  error_code Fill(unsigned char* out, std::size_t n) {
    if (used + n > sizeof bytes) {
      std::size_t got = 0;
      while (got < sizeof bytes) {
        ssize_t r = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (r < 0) {
          if (errno == EINTR) continue;
          return {errno, boost::system::system_category()};
        }
        got += static_cast<std::size_t>(r);
      }
      used = 0;
    }
    std::memcpy(out, bytes + used, n);
    // Bytes once handed out are not kept.
    std::memset(bytes + used, 0, n);
    used += n;
    return {};
  }

 private:
  unsigned char bytes[4096];
  std::size_t used = sizeof bytes;
};

}  // namespace

result<TokenRef> MakeRandomToken() {
  thread_local OsRandomBuffer random;
  boost::uuids::uuid id;
  if (auto ec = random.Fill(id.data, sizeof id.data)) return ec;
  // Version 4 (random) and the RFC 4122 variant.
  id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0F) | 0x40);
  id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3F) | 0x80);
  return std::make_shared<Token>(Token{boost::uuids::to_string(id),
                                       std::chrono::system_clock::now()});
}

Manager::Manager(const asio::any_io_executor& loopExecutor, std::int64_t limit)
    : loopExecutor(loopExecutor), limit(limit), makeToken(MakeRandomToken) {}

Manager::~Manager() {
  // The loop's receiver is a member: take it out of the queues before they go.
  std::lock_guard lock(queuesMutex);
  loopReceiver.UnlinkAll();
}

std::shared_ptr<Manager> newManager(const asio::any_io_executor& loopExecutor,
                                    std::int64_t limit) {
  return std::make_shared<Manager>(loopExecutor, limit);
}

result<std::shared_ptr<RateLimiter>> NewMaxConcurrencyRateLimiter(
    const asio::any_io_executor& loopExecutor, std::int64_t limit) {
  if (limit <= 0) return error_code(LimiterErrc::invalidRateLimit);
  auto m = newManager(loopExecutor, limit);
  m->Start();
  return std::shared_ptr<RateLimiter>(std::move(m));
}

void Manager::Start() { runLoop(std::nullopt); }

void Manager::LoopReceiver::Deliver(int lane, void* item) {
  manager.loopParked.store(false, std::memory_order_relaxed);
  if (lane == 0) {
    manager.runLoop(LoopItem(std::in_place_index<0>, Signal{}));
  } else {
    manager.runLoop(LoopItem(std::in_place_index<1>, std::move(*static_cast<TokenRef*>(item))));
  }
}

void Manager::runLoop(std::optional<LoopItem> item) {
  // A backlog builds up only while the thread that runs the loop is held up. Up to this many
  // items (well under a millisecond) are cleared here; a longer backlog continues on
  // loopExecutor, whose grants all cross threads, so that this thread's own connections are not
  // held up for long.
  constexpr int inlineBudget = 512;
  auto pickFirst = [this] { return (loopRandom() & 1) != 0; };
  // Grants are handed to their acquirers only as this thread lets go of the loop: a hand-over may
  // have to wake the acquirer's thread, and the next turn of the loop, perhaps on another thread,
  // need not wait for that. Once let go, only the local copy of the grants is touched.
  auto handOver = [this](std::vector<TokenRef>& granted) {
    for (auto& t : granted) outChan.Send(std::move(t));
  };
  for (int budget = inlineBudget;;) {
    if (!item) item = TryReceiveEither(inChan, releaseChan, pickFirst);
    if (!item) {
      auto granted = std::exchange(pendingGrants, {});
      bool parked = ParkReceiver(inChan, releaseChan, loopReceiver);
      if (parked) loopParked.store(true, std::memory_order_relaxed);
      handOver(granted);
      if (parked) return;
      continue;  // something arrived meanwhile
    }
    handle(*item);
    item.reset();
    if (--budget == 0) {
      auto granted = std::exchange(pendingGrants, {});
      asio::post(loopExecutor, [self = shared_from_this()] { self->runLoop(std::nullopt); });
      handOver(granted);
      return;
    }
  }
}

void Manager::handle(LoopItem& item) {
  if (item.index() == 0) {
    tryGenerateToken();
  } else {
    releaseToken(std::get<1>(item));
  }
}

void Manager::sendAcquireSignal() {
  // A signal that the loop takes on this thread gets its grant here too (see Acquire). A loop
  // that runs on another thread right now is usually free again within a microsecond or two: the
  // signal waits for that rather than joining the loop's backlog, whose grants that other thread
  // would then hand back across threads.
  Signal signal;
  for (int spin = 0; spin < acquireSpins; ++spin) {
    if (loopParked.load(std::memory_order_relaxed) && inChan.TrySendToWaiting(signal)) return;
    detail::CpuRelax();
  }
  inChan.Send(signal);
}

Awaitable<result<TokenRef>> Manager::Acquire() {
  sendAcquireSignal();
  // The signal often runs the loop right here and its grant is parked by the time Send returns:
  // then it is taken without suspending, rather than through a completion that would queue
  // behind everything else this thread has to do. A parked grant means nobody waits for one, so
  // taking it jumps no line.
  auto got = TryReceiveEither(errorChan, outChan, failureFirst);
  if (!got) {
    auto ex = co_await asio::this_coro::executor;
    auto [ec, received] = co_await async_receive_either(errorChan, outChan, failureFirst, ex,
                                                        asio::as_tuple(asio::deferred));
    if (ec) co_return ec;
    got = std::move(received);
  }
  if (got->index() == 0) co_return std::get<0>(*got);
  co_return std::get<1>(std::move(*got));
}

void Manager::tryGenerateToken() {
  // The limit test and the counting of a waiter happen under one hold, so a release always sees
  // the waiter that the test counted. Only the loop makes tokens, so no other generation can take
  // the free slot before the token is in the set; the token is made outside the lock, which the
  // fault stage of every admitted request reads.
  {
    std::unique_lock lock(tokensMutex);
    if (isLimitExceeded()) {
      incNeedToken();
      return;
    }
  }
  auto made = makeToken();
  if (!made) {
    errorChan.Send(made.error());
    return;
  }
  TokenRef token = std::move(*made);
  {
    std::unique_lock lock(tokensMutex);
    activeTokens.emplace(token->ID, token);
  }
  pendingGrants.push_back(std::move(token));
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
  // The entry is freed after the lock is let go.
  auto entry = activeTokens.extract(it);
  bool wake = awaitingToken();
  if (wake) decNeedToken();
  lock.unlock();
  // The waiter gets a fresh token. The attempt cannot block, so the loop makes it right away
  // rather than in a task of its own.
  if (wake) tryGenerateToken();
}

void Manager::Release(TokenRef t) { releaseChan.Send(std::move(t)); }

void Manager::ReleaseAll() {
  decltype(activeTokens) dropped;
  {
    std::unique_lock lock(tokensMutex);
    dropped.swap(activeTokens);
  }
  // Released after the set is emptied (and outside the lock, since a release may run the loop
  // here): each finds no entry and is reported as not in use, and no waiter is woken.
  for (auto& [id, token] : dropped) Release(token);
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
