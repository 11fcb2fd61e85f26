#pragma once

// One server-side Connection on one end of a socket pair, and the test as the peer on the other
// end, all on one io_context that the test runs by hand: the reader and the writer are driven
// without a listener, a session or a thread.

#include "cmd/api/http/server/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

namespace api::http::testing {

class SocketPairRig {
  // First, so that it goes last: the connection's socket and every task need it.
  boost::asio::io_context ctx{1};

 public:
  explicit SocketPairRig(MemoryBudget* budget = nullptr) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      ADD_FAILURE() << "socketpair: " << std::strerror(errno);
      return;
    }
    peer = pair[1];
    Socket socket(ctx.get_executor());
    boost::system::error_code ec;
    socket.assign(boost::asio::ip::tcp::v4(), pair[0], ec);
    if (ec) ADD_FAILURE() << "assign: " << ec.message();
    Conn = std::make_shared<Connection>(std::move(socket), budget);
  }
  SocketPairRig(const SocketPairRig&) = delete;
  SocketPairRig& operator=(const SocketPairRig&) = delete;
  ~SocketPairRig() {
    if (peer >= 0) ::close(peer);
  }

  // Sends as the peer; the socket's buffer takes all that these tests send.
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << "send: " << std::strerror(errno);
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The peer will send nothing more.
  void StopSending() { ::shutdown(peer, SHUT_WR); }
  // The peer goes away altogether.
  void Leave() {
    ::close(peer);
    peer = -1;
  }
  // What the server has written to the peer so far.
  std::string Received() {
    std::string got;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

  template <class T>
  std::future<T> Start(Awaitable<T> task) {
    return boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  }
  // Runs what is ready now, without waiting for anything to arrive.
  void RunReady() {
    ctx.restart();
    while (ctx.poll() != 0) {
    }
  }
  // Runs one handler that is ready now, if there is one: whether one ran.
  bool RunOne() {
    ctx.restart();
    return ctx.poll_one() != 0;
  }
  // Runs until the task has ended; false if it has not within a bound far beyond what it needs.
  template <class T>
  bool Finish(std::future<T>& f) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ctx.restart();
      ctx.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::shared_ptr<Connection> Conn;

 private:
  int peer = -1;
};

}  // namespace api::http::testing
