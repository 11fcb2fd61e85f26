#pragma once

// One open connection as its session, its request reader and its answer writer share it: the
// socket, the deadline that one timer watches for the connection's whole life, and the
// connection's share of the memory budget, which it gives up when the budget sheds it.

#include "cmd/api/http/server/connection_registry.hpp"
#include "cmd/api/http/server/executor.hpp"
#include "cmd/api/http/server/memory_budget.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace api::http {

class Connection final : public RegisteredConnection, private MemoryBudget::Owner {
 public:
  using Clock = std::chrono::steady_clock;

  // budget may be null: no bound but the request limits.
  Connection(Socket socket, MemoryBudget* budget);

  // Moves the deadline. Moving it later costs nothing, so each request only writes a time point;
  // moving it earlier wakes the watchdog to re-arm.
  void SetDeadline(Clock::time_point t);
  // Closes the connection once its deadline has passed, for as long as it is open, also while its
  // handler runs; a pending read or write then fails. Called once, when the session starts.
  static void Watch(std::shared_ptr<Connection> conn);
  // The session has ended: the watchdog stops and the budget gets the share back.
  void Finish();

  void CloseIfIdle(Clock::duration grace) override;
  void Evict() override;

  // Makes the share bytes where Share.Resize could not: a small share has the budget shed the
  // requests that have waited longest for input and waits, up to roomPatience, for what they give
  // back. False for a large share, when nothing can be shed, or when this connection is itself
  // shed meanwhile; the request is then refused.
  Awaitable<bool> MakeRoom(std::size_t bytes);
  // How long a request waits for the room that shed requests give back. They give it back as
  // soon as their own threads run them, within microseconds unless those threads are swamped.
  static constexpr Clock::duration roomPatience = std::chrono::seconds(1);

  Socket Stream;
  // The connection's share of the memory budget: its read buffer, and the request it reads or
  // serves.
  MemoryBudget::Lease Share;
  Clock::time_point LastReadAt{};  // when the last read brought bytes

 private:
  // Called by the budget from any thread; each hands its work to the connection's own thread.
  void GiveUp() override;
  void RoomFreed() override;

  Timer watchdog;
  Timer* roomWait = nullptr;  // the wait of MakeRoom, while it waits
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armedFor = Clock::time_point::max();
  bool finished = false;
};

// Formats a peer address as the request log writes it: "127.0.0.1:53412", "[::1]:53412".
std::string FormatPeer(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace api::http
