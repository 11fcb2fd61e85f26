#include "cmd/api/http/server/connection.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace api::http {

using boost::system::error_code;
namespace asio = boost::asio;

std::string FormatPeer(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string port = std::to_string(ep.port());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + port;
  return addr.to_string() + ":" + port;
}

Connection::Connection(Socket socket, MemoryBudget* budget)
    : Stream(std::move(socket)), Share(budget, this), watchdog(Stream.get_executor()) {}

void Connection::SetDeadline(Clock::time_point t) {
  deadline = t;
  if (t < armedFor) watchdog.cancel();  // the watchdog sleeps too long: wake it to re-arm
}

// A plain completion handler rather than a coroutine: it costs a connection no frame of its own.
void Connection::Watch(std::shared_ptr<Connection> conn) {
  if (conn->finished) return;
  auto now = Clock::now();
  if (now >= conn->deadline) {
    // A handler that runs past the write deadline (a request that waits on a limiter that
    // POST /limit replaced, and that admits a few a second) has lost its answer: its client gets
    // the close now rather than whenever the handler returns. The handler goes on, keeps its
    // place in the line and gives its token back as usual; the session ends once it returns.
    error_code ignored;
    conn->Stream.close(ignored);
    return;
  }
  conn->armedFor = conn->deadline;
  conn->watchdog.expires_at(conn->armedFor);
  Connection& c = *conn;
  c.watchdog.async_wait([conn = std::move(conn)](error_code) mutable { Watch(std::move(conn)); });
}

void Connection::Finish() {
  finished = true;
  watchdog.cancel();
  Share.Resize(0);
}

void Connection::Evict() {
  boost::asio::post(Stream.get_executor(), [self = shared_from_this(), this] {
    error_code ignored;
    if (!Handling && CurrentPhase != Phase::draining) Stream.close(ignored);
  });
}

void Connection::CloseIfIdle(Clock::duration grace) {
  boost::asio::post(Stream.get_executor(), [self = shared_from_this(), this, grace] {
    error_code ignored;
    if (IsIdle(grace)) Stream.close(ignored);
  });
}

Awaitable<bool> Connection::MakeRoom(std::size_t bytes) {
  if (bytes > MemoryBudget::largeShare || Share.GivenUp()) co_return false;  // before any timer
  Timer wait(Stream.get_executor());
  // However the wait ends, the budget announces no more room to it.
  struct Waiting {
    Connection& Conn;
    ~Waiting() {
      Conn.roomWait = nullptr;
      Conn.Share.StopAwaitingRoom();
    }
  } waiting{*this};
  roomWait = &wait;
  // A wake-up can be missed (room freed between a failed try and the wait, on another thread):
  // the wait looks again after a while all the same.
  constexpr auto lookAgain = std::chrono::milliseconds(10);
  const auto giveUpAt = Clock::now() + roomPatience;
  while (!Share.GivenUp() && Share.Reclaim(bytes)) {
    if (Share.Resize(bytes)) co_return true;
    auto now = Clock::now();
    if (now >= giveUpAt) break;
    wait.expires_at(std::min(giveUpAt, now + lookAgain));
    co_await wait.async_wait(useTuple);
  }
  co_return false;
}

void Connection::GiveUp() {
  // A connection on its way out gives its share back by itself.
  auto self = weak_from_this().lock();
  if (!self) return;
  boost::asio::post(Stream.get_executor(), [self = std::move(self), this] {
    if (!Share.Surrender()) return;
    // The pending read ends, and the reader refuses the request.
    error_code ignored;
    Stream.cancel(ignored);
    if (roomWait) roomWait->cancel();
  });
}

void Connection::RoomFreed() {
  auto self = weak_from_this().lock();
  if (!self) return;
  boost::asio::post(Stream.get_executor(), [self = std::move(self), this] {
    if (roomWait) roomWait->cancel();
  });
}

}  // namespace api::http
