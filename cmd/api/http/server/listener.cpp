#include "cmd/api/http/server/listener.hpp"

#include "cmd/api/http/server/log.hpp"
#include "cmd/api/http/server/spawn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <poll.h>

#include <thread>

namespace api::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// How often an accept loop at its connection cap looks again: a connection that waits in the
// listen queue meanwhile sees it as a little more latency, nothing else.
constexpr auto connectionCapPoll = std::chrono::milliseconds(5);

// How many connections beyond its cap a listener that evicts may hold while the connections it
// asked to close are on their way out.
constexpr std::size_t evictionsInFlight = 16;

// Whether a connection waits in the listen queue, without taking it.
bool connectionWaiting(tcp::acceptor& acceptor) {
  pollfd p{.fd = acceptor.native_handle(), .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

bool isTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_memory ||
         ec == asio::error::no_buffer_space ||
         ec == error_code(ENFILE, boost::system::system_category());
}

// Opens acceptor for the address and sets ep to what it is to be bound to. Without a host:
// dual-stack where the host has IPv6, else IPv4 only. A name is looked up once, here, and the
// first address it has is bound.
Error openFor(tcp::acceptor& acceptor, const ListenAddress& address, const std::string& context,
              tcp::endpoint& ep) {
  error_code ec;
  if (address.Host.empty()) {
    ep = {tcp::v6(), address.Port};
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      acceptor = tcp::acceptor(acceptor.get_executor());
      ep = {tcp::v4(), address.Port};
      ec.clear();
      acceptor.open(tcp::v4(), ec);
    }
  } else {
    auto ip = asio::ip::make_address(address.Host, ec);
    if (ec) {
      tcp::resolver resolver(acceptor.get_executor());
      auto found = resolver.resolve(address.Host, std::to_string(address.Port),
                                    tcp::resolver::passive, ec);
      if (ec || found.empty()) {
        return ErrorFrom(ec ? ec : make_error_code(asio::error::host_not_found),
                         context + ": lookup " + address.Host);
      }
      ip = found.begin()->endpoint().address();
    }
    ep = {ip, address.Port};
    ec.clear();
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return ErrorFrom(ec, context + ": socket");
  return {};
}

// Opens, binds and listens: "listen tcp :8080: bind: address already in use" when it cannot.
Error bindAndListen(tcp::acceptor& acceptor, const ListenAddress& address) {
  const std::string context = "listen tcp " + address.Text();
  tcp::endpoint ep;
  if (auto err = openFor(acceptor, address, context, ep)) return err;
  error_code ec;
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return ErrorFrom(ec, context + ": bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ErrorFrom(ec, context + ": listen");
  return {};
}

}  // namespace

Listener::Listener(IoContextPool& pool, std::shared_ptr<Sessions> sessions)
    : pool(pool), sessions(std::move(sessions)) {}

Awaitable<Error> Listener::ListenAndServe(std::function<void(unsigned short)> onListening) {
  auto ex = co_await asio::this_coro::executor;
  // The listener belongs to the accept thread's context. Each connection is then served by the
  // next worker thread in turn, which keeps their shares even.
  auto acceptEx = acceptIo.get_executor();
  auto bound = std::make_shared<tcp::acceptor>(acceptEx);
  if (auto err = bindAndListen(*bound, sessions->Settings().Address)) co_return err;
  error_code ec;
  const std::string acceptContext = "accept tcp " + FormatPeer(bound->local_endpoint(ec));
  const unsigned short port = bound->local_endpoint(ec).port();
  {
    std::lock_guard lock(mutex);
    if (sessions->Registry().Closing()) co_return ErrorFrom(ServeErrc::serverClosed);
    listening = bound;
  }
  if (onListening) onListening(port);

  // How the accept loop ended, on this coroutine's executor.
  auto ended = std::make_shared<ErrorChannel>(ex, 1);
  SpawnReporting(acceptEx, acceptLoop(bound, acceptContext), ended, "accept loop failed");
  // The thread runs until the accept loop has ended. However this coroutine ends, the loop is
  // stopped and the thread joined before the listener it uses can go.
  struct AcceptThread {
    Listener& Owner;
    std::thread Thread;
    ~AcceptThread() {
      Owner.Close();
      Thread.join();
    }
  } acceptThread{*this, std::thread([ctx = &acceptIo] { ctx->run(); })};
  auto [recvEc, result] = co_await ended->async_receive(useTuple);
  if (recvEc) co_return ErrorFrom(recvEc);
  co_return result;
}

Awaitable<Error> Listener::acceptLoop(std::shared_ptr<tcp::acceptor> acceptor,
                                      std::string acceptContext) {
  const std::size_t maxConnections = sessions->Settings().MaxConnections;
  const bool evictAtCap = sessions->Settings().EvictAtCap;
  ConnectionRegistry& registry = sessions->Registry();
  asio::steady_timer pause(acceptor->get_executor());
  for (;;) {
    // At the cap, new connections wait in the listen queue until an open one has gone, or, where
    // the settings say so, take the place of one that only holds it. A few such evictions may be
    // on their way at once, within the descriptors kept spare beside the cap.
    while (maxConnections != 0 && registry.Count() >= maxConnections) {
      if (registry.Closing()) co_return ErrorFrom(ServeErrc::serverClosed);
      if (evictAtCap && registry.Count() < maxConnections + evictionsInFlight &&
          connectionWaiting(*acceptor) && registry.EvictOne()) {
        break;
      }
      pause.expires_after(connectionCapPoll);
      co_await pause.async_wait(useTuple);
    }
    auto [aec, socket] = co_await acceptor->async_accept(pool.Next(), useTuple);
    if (aec) {
      if (registry.Closing() || aec == asio::error::operation_aborted) {
        co_return ErrorFrom(ServeErrc::serverClosed);
      }
      if (aec == asio::error::connection_aborted) continue;
      if (!isTemporaryAcceptError(aec)) co_return ErrorFrom(aec, acceptContext);
      // Out of descriptors or memory: keep serving what is open and try again a little later.
      sessions->Events().AcceptFailed();
      auto delay = backoff.Failed();
      LogError(AcceptRetryLine(ErrorFrom(aec, acceptContext + ": accept4").Message, delay));
      pause.expires_after(delay);
      co_await pause.async_wait(useTuple);
      continue;
    }
    backoff.Succeeded();
    sessions->Adopt(std::move(socket));
  }
}

void Listener::Close() {
  std::lock_guard lock(mutex);
  if (!listening) return;
  asio::post(listening->get_executor(), [a = listening] {
    error_code ignored;
    a->close(ignored);
  });
}

}  // namespace api::http
