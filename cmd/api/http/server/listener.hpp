#pragma once

// The listener: the address looked up and bound, and the accept loop on a thread of its own that
// hands each connection to the sessions, pausing at the connection cap and while accepts fail for
// want of descriptors or memory.

#include "cmd/api/http/server/accept_backoff.hpp"
#include "cmd/api/http/server/error.hpp"
#include "cmd/api/http/server/executor.hpp"
#include "cmd/api/http/server/io_context_pool.hpp"
#include "cmd/api/http/server/session.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace api::http {

class Listener {
 public:
  // Accepted connections go to the next thread of pool in turn, and from there to sessions.
  Listener(IoContextPool& pool, std::shared_ptr<Sessions> sessions);

  // Binds the sessions' address and accepts until Close; returns the bind error, serverClosed
  // once closed, or whatever else ended accepting. onListening runs once the port is bound.
  Awaitable<Error> ListenAndServe(std::function<void(unsigned short)> onListening);
  // Stops accepting; callable from any thread, before or while ListenAndServe runs.
  void Close();

 private:
  Awaitable<Error> acceptLoop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                              std::string acceptContext);

  IoContextPool& pool;
  std::shared_ptr<Sessions> sessions;
  // Connections are accepted on a thread of their own, not on the threads that serve them. Asio
  // keeps the per-descriptor state of every socket it has registered, for reuse, for the life of
  // the process; allocated by the accepting thread among the memory of the connections that thread
  // serves, those small blocks would pin most of that memory's pages once a flood has gone, and no
  // trim could give them back. Here they lie together, apart from everything that is freed.
  boost::asio::io_context acceptIo{1};
  std::mutex mutex;                                           // guards listening
  std::shared_ptr<boost::asio::ip::tcp::acceptor> listening;  // while serving
  AcceptBackoff backoff;  // used by the accept loop only
};

}  // namespace api::http
