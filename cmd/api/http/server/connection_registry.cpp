#include "cmd/api/http/server/connection_registry.hpp"

#include "cmd/api/http/server/error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace api::http {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

struct ConnectionRegistry::Wake : asio::experimental::concurrent_channel<void(error_code)> {
  using Channel = asio::experimental::concurrent_channel<void(error_code)>;
  using Channel::Channel;
};

bool RegisteredConnection::IsIdle(Clock::duration grace) const {
  Phase p = CurrentPhase;
  return p == Phase::idle || (p == Phase::fresh && Clock::now() - AcceptedAt >= grace);
}

ConnectionRegistry::ConnectionRegistry(Clock::duration grace, Clock::duration pollInterval)
    : grace(grace), pollInterval(pollInterval) {}

void ConnectionRegistry::Expect() {
  std::lock_guard lock(mutex);
  ++expected;
}

void ConnectionRegistry::Add(std::shared_ptr<RegisteredConnection> conn) {
  std::lock_guard lock(mutex);
  auto& entry = *conn;
  entry.self = conns.insert(conns.end(), std::move(conn));
  peakConns = std::max(peakConns, conns.size());
  --expected;
}

bool ConnectionRegistry::Remove(RegisteredConnection& conn) {
  std::shared_ptr<Wake> wake;
  bool trim = false;
  {
    std::lock_guard lock(mutex);
    conns.erase(conn.self);
    wake = shutdownWake;
    // The allocator keeps freed memory for reuse, each thread's arena apart, and would otherwise
    // hold a flood's high-water mark for good.
    if (peakConns >= trimAfterPeak && conns.size() <= peakConns / 8) {
      peakConns = conns.size();
      trim = true;
    }
  }
  if (wake) wake->try_send(error_code{});
  return trim;
}

bool ConnectionRegistry::EvictOne() {
  std::lock_guard lock(mutex);
  RegisteredConnection* reading = nullptr;
  for (auto& conn : conns) {
    if (conn->evicted || conn->Handling) continue;
    Phase p = conn->CurrentPhase;
    if (p == Phase::fresh || p == Phase::idle) {
      conn->evicted = true;
      conn->Evict();
      return true;
    }
    if (p == Phase::active && !reading) reading = conn.get();
  }
  if (!reading) return false;
  reading->evicted = true;
  reading->Evict();
  return true;
}

std::size_t ConnectionRegistry::Size() {
  std::lock_guard lock(mutex);
  return conns.size();
}

std::size_t ConnectionRegistry::Count() {
  std::lock_guard lock(mutex);
  return conns.size() + expected;
}

Awaitable<error_code> ConnectionRegistry::CloseIdleAndWait(Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  Timer timer(ex);
  auto wake = std::make_shared<Wake>(ex, 1);
  {
    std::lock_guard lock(mutex);
    shutdownWake = wake;
  }
  // However the wait ends, departures stop waking it.
  struct WakeWhileWaiting {
    ConnectionRegistry& Registry;
    ~WakeWhileWaiting() {
      std::lock_guard lock(Registry.mutex);
      Registry.shutdownWake = nullptr;
    }
  } wakeWhileWaiting{*this};
  for (;;) {
    bool done = false;
    {
      std::lock_guard lock(mutex);
      std::size_t busy = 0;
      for (auto& conn : conns) {
        Phase p = conn->CurrentPhase;
        if (p == Phase::active) ++busy;
      }
      // A connection that has sent nothing yet may be about to send its first request: it is left
      // open while other requests finish, for its grace at most, but it never holds the stop by
      // itself. Once nothing is in progress it is closed like an idle one.
      const auto freshGrace = busy == 0 ? Clock::duration::zero() : grace;
      for (auto& conn : conns) {
        Phase p = conn->CurrentPhase;
        if (p == Phase::draining || p == Phase::active) continue;
        if (conn->IsIdle(freshGrace)) conn->CloseIfIdle(freshGrace);
      }
      done = busy == 0 && conns.empty() && expected == 0;
    }
    if (done) co_return error_code{};
    auto now = Clock::now();
    if (now >= deadline) co_return make_error_code(ServeErrc::deadlineExceeded);
    // The next check comes when a connection leaves, or at the poll interval at the latest, for
    // what changes without anyone leaving (a fresh connection's grace running out).
    timer.expires_after(std::min<Clock::duration>(pollInterval, deadline - now));
    co_await asio::experimental::make_parallel_group(wake->async_receive(asio::deferred),
                                                     timer.async_wait(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::as_tuple(asio::deferred));
  }
}

}  // namespace api::http
