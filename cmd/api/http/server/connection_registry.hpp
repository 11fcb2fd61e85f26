#pragma once

// The open connections, as a shutdown sees them: each connection's phase, and the wait until
// none is busy and all are gone.

#include "cmd/api/http/server/executor.hpp"

#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace api::http {

// Where a connection is in its life: fresh until its first request, active while in a request,
// idle between requests, draining once its last answer is out and the rest of its input is read
// and dropped. A shutdown waits for active connections, closes idle ones, closes fresh ones once
// nothing is active (or their grace has passed), and leaves a drain to end by itself: closing it
// would reset the connection and could destroy the answer in flight.
enum class Phase { fresh, active, idle, draining };

// A connection as the registry knows it. Its phase is written on the connection's own thread.
class RegisteredConnection : public std::enable_shared_from_this<RegisteredConnection> {
 public:
  virtual ~RegisteredConnection() = default;

  // Closes the connection on its own thread, where its phase changes, if it is still idle there.
  virtual void CloseIfIdle(std::chrono::steady_clock::duration grace) = 0;
  // Closes the connection on its own thread unless a handler runs there or it drains.
  virtual void Evict() = 0;
  // Idle, or fresh for longer than grace: a shutdown closes it.
  bool IsIdle(std::chrono::steady_clock::duration grace) const;

  std::atomic<Phase> CurrentPhase{Phase::fresh};
  std::atomic<bool> Handling{false};  // a handler is running; written on the connection's thread
  const std::chrono::steady_clock::time_point AcceptedAt = std::chrono::steady_clock::now();

 private:
  friend class ConnectionRegistry;
  std::list<std::shared_ptr<RegisteredConnection>>::iterator self;
  bool evicted = false;  // under the registry's lock: asked to close by EvictOne
};

class ConnectionRegistry {
 public:
  // grace: how long a connection without its first request is left open while other requests
  // finish; it never holds a shutdown by itself. pollInterval: how
  // often a waiting shutdown checks at the latest; it also checks each time a connection leaves.
  ConnectionRegistry(std::chrono::steady_clock::duration grace,
                     std::chrono::steady_clock::duration pollInterval);

  // A connection on its way to the thread that will serve it; counted until Add.
  void Expect();
  // Registers a connection that was expected.
  void Add(std::shared_ptr<RegisteredConnection> conn);
  // Unregisters it (the caller holds a reference of its own) and wakes a waiting shutdown.
  // Returns true when the connections, after a flood of them, have fallen far below their peak:
  // the time to give memory back.
  bool Remove(RegisteredConnection& conn);

  // Makes room at a connection cap: asks the connection that holds a place for least (one waiting
  // for its first or next request, the longest open first; else one still reading its request)
  // to close. Returns false when every connection is being answered or already asked.
  bool EvictOne();

  // Set once, when a shutdown begins; read by sessions without the lock.
  bool Closing() const { return closing.load(); }
  void BeginClosing() { closing.store(true); }

  // Closes the idle connections, then waits until no connection is active and every one has
  // gone, or until the deadline (deadlineExceeded). Active connections are never cut.
  Awaitable<boost::system::error_code> CloseIdleAndWait(
      std::chrono::steady_clock::time_point deadline);

  std::size_t Size();
  // The connections open, and those accepted on their way to their thread.
  std::size_t Count();

 private:
  struct Wake;
  static constexpr std::size_t trimAfterPeak = 1024;

  const std::chrono::steady_clock::duration grace;
  const std::chrono::steady_clock::duration pollInterval;
  std::atomic<bool> closing{false};
  std::mutex mutex;  // guards everything below
  std::list<std::shared_ptr<RegisteredConnection>> conns;
  std::size_t expected = 0;   // accepted, not yet added
  std::size_t peakConns = 0;  // the most connections since memory was last given back
  // While a shutdown waits: each connection that leaves puts a wake-up here. It keeps one when
  // nobody waits for it yet, so a departure during the shutdown's check is never missed.
  std::shared_ptr<Wake> shutdownWake;
};

}  // namespace api::http
