#include "cmd/api/http/server/session.hpp"

#include "cmd/api/http/server/log.hpp"
#include "cmd/api/http/server/response_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include <algorithm>


namespace api::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Completion of a spawned session: a failure that escaped it is logged, never swallowed.
void logTaskFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    LogError(std::string("http: task failed: ") + ex.what());
  }
}

// The peer as the request log shows it. Worked out here rather than in the session, whose frame
// keeps whatever it declares for the connection's whole life.
std::string peerOf(const Socket& socket) {
  error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string("unknown") : FormatPeer(endpoint);
}

// The per-request barrier's line: the failure's message and the stack where it was raised (for
// failures of other kinds, where it was caught).
void logHandlerFailure(const std::string& peer, std::exception_ptr failure) {
  std::string message = "unknown failure";
  std::string trace;
  try {
    std::rethrow_exception(failure);
  } catch (const HandlerFailure& f) {
    message = f.what();
    trace = boost::stacktrace::to_string(f.Trace());
  } catch (const std::exception& e) {
    message = e.what();
    trace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  } catch (...) {
    trace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  }
  while (!trace.empty() && trace.back() == '\n') trace.pop_back();
  LogError("http: panic serving " + peer + ": " + message + "\n" + trace);
}

// The handler's view of a request that was read: the message's parts, and the peer.
void fillRequest(Request& r, const Incoming& in, std::string_view peer) {
  const auto& req = in.Message;
  r.Method = req.method_string();
  r.Target = req.target();
  r.Host = req[bhttp::field::host];
  r.Version = req.version();
  r.RemoteAddr = peer;
  r.Body = req.body();
  r.Header = &req.base();
}

}  // namespace

Sessions::Sessions(Handler handler, ServerSettings settings, ServerEvents& events)
    : handler(std::move(handler)),
      settings(std::move(settings)),
      events(events),
      registry(this->settings.NewConnectionGrace, this->settings.ShutdownPollInterval) {}

void Sessions::Adopt(Socket socket) {
  // Everything the connection keeps is allocated by the thread that serves it.
  registry.Expect();
  auto ex = socket.get_executor();
  asio::post(ex, [self = shared_from_this(), socket = std::move(socket)]() mutable {
    self->start(std::move(socket));
  });
}

void Sessions::start(Socket socket) {
  auto ex = socket.get_executor();
  auto conn = std::make_shared<Connection>(std::move(socket), settings.Budget.get());
  registry.Add(conn);
  events.ConnectionOpened();
  asio::co_spawn(ex, [self = shared_from_this(), conn] { return self->session(conn); },
                 logTaskFailure);
}

void Sessions::forget(Connection& conn) {
  conn.Finish();
  events.ConnectionClosed();
  // Once a flood of connections has mostly gone, the memory it took is given back to the system.
  if (registry.Remove(conn)) trimmer.Trim();
}

Awaitable<void> Sessions::session(std::shared_ptr<Connection> conn) {
  // However the session ends, the connection leaves the registry, or shutdown would wait for it.
  struct Registered {
    Sessions& Owner;
    std::shared_ptr<Connection> Conn;
    ~Registered() { Owner.forget(*Conn); }
  } registered{*this, conn};
  error_code ec;
  conn->Stream.set_option(tcp::no_delay(true), ec);
  // Writes are tried straight away (WriteAnswer); they must not block the thread.
  conn->Stream.non_blocking(true, ec);
  const std::string peer = peerOf(conn->Stream);
  beast::flat_buffer buffer;
  buffer.max_size(settings.MaxHeaderBytes + settings.MaxBodyBytes + 4096);
  Connection::Watch(conn);

  bool answered = false;  // the last thing done was to answer, and the answer may be in flight
  for (;;) {
    if (buffer.size() == 0) {
      // Waiting for the first byte of the next request: idle, unless no request came yet.
      if (conn->CurrentPhase != Phase::fresh) conn->CurrentPhase = Phase::idle;
      if (conn->CurrentPhase == Phase::idle && registry.Closing()) break;
      conn->SetDeadline(Clock::now() + settings.ReadTimeout);
      // The buffer is taken only once bytes are there: an idle or fresh connection holds none, and
      // the budget is charged nothing for it, however many there are.
      auto [wec] = co_await conn->Stream.async_wait(Socket::wait_read, useTuple);
      if (wec) break;
      const std::size_t first = CapacityFor(buffer, 512);
      if (!conn->Share.Resize(first) && !co_await conn->MakeRoom(first)) {
        conn->CurrentPhase = Phase::active;
        co_await refuse(*conn, buffer, bhttp::status::service_unavailable);
        answered = true;
        break;
      }
      error_code rec;
      std::size_t n = conn->Stream.read_some(buffer.prepare(512), rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) {
        buffer.shrink_to_fit();
        conn->Share.Resize(buffer.capacity());
        continue;
      }
      if (rec) break;
      conn->LastReadAt = Clock::now();
      buffer.commit(n);
    }
    conn->CurrentPhase = Phase::active;
    answered = true;
    bool more = co_await serveOne(*conn, buffer, peer);
    // The request and its answer have gone; what is left is the buffer.
    conn->Share.SetServing(false);
    conn->Share.Resize(buffer.capacity());
    if (!more) break;
    answered = false;
    // Requests that came pipelined are served one at a time with the thread's other connections
    // in between, so that a connection with many of them does not keep the others waiting.
    if (buffer.size() > 0) co_await asio::post(conn->Stream.get_executor(), asio::deferred);
  }
  // Nothing more is read into the buffer: a drain reads into a sink of its own.
  buffer.clear();
  buffer.shrink_to_fit();
  conn->Share.Resize(0);
  if (answered && conn->Stream.is_open()) co_await closeGracefully(*conn);
  error_code ignored;
  conn->Stream.close(ignored);
}

// Reads, routes and answers one request; returns whether the connection stays open.
Awaitable<bool> Sessions::serveOne(Connection& conn, beast::flat_buffer& buffer,
                                   const std::string& peer) {
  // The parser and everything else that reading took lives in ReadRequest's frame, which is gone
  // by the time the handler runs: a request that waits keeps only what it is.
  Incoming in = co_await ReadRequest(conn, buffer, settings);
  switch (in.Result) {
    case Incoming::Outcome::request:
      break;
    case Incoming::Outcome::refused:
      co_await refuse(conn, buffer, in.Refusal);
      co_return false;
    case Incoming::Outcome::gone:
      co_return false;
  }
  // A waiting request need not keep the read buffer; the next read makes a new one.
  if (buffer.size() == 0) buffer.shrink_to_fit();
  conn.Share.Resize(buffer.capacity() + in.Holding);
  // Handed to its handler, the request is never shed; what it holds tells readiness.
  conn.Share.SetServing(true);
  // From here the write deadline holds; it is never earlier than the read deadline. A handler
  // still running when it passes has lost its answer, and the connection goes.
  conn.SetDeadline(in.WriteDeadline);

  Request& r = in.ForHandler;
  fillRequest(r, in, peer);
  BufferedWriter w;
  std::exception_ptr failure;
  const auto routed = Clock::now();
  conn.Handling = true;
  try {
    co_await handler(w, r);
  } catch (...) {
    failure = std::current_exception();
  }
  conn.Handling = false;
  const auto handled = Clock::now();
  // Counted once the answer is written or lost, with the code the client got: 0 for none; the
  // route table has labelled the request by now.
  if (failure) {
    count(r.Route, handled - routed, 0);
    events.HandlerFailed();
    logHandlerFailure(peer, failure);
    co_return false;
  }
  if (handled >= in.WriteDeadline || !conn.Stream.is_open()) {
    count(r.Route, handled - routed, 0);
    co_return false;
  }
  co_return co_await answer(conn, in, w, handled - routed);
}

void Sessions::count(std::string_view route, Clock::duration elapsed, int status) {
  events.RequestServed(route, status, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
}

// Serialises the handler's answer into a buffer of its own and writes it; returns whether the
// connection stays open. A step of its own, so that the answer's buffer is no part of the frame
// that a waiting request keeps.
Awaitable<bool> Sessions::answer(Connection& conn, Incoming& in, const BufferedWriter& w,
                                 Clock::duration elapsed) {
  const auto& req = in.Message;
  bool keepAlive = req.keep_alive() && !registry.Closing();
  // A handler that set no status has answered 200 (POST /limit).
  int status = w.Status() ? w.Status() : 200;
  std::string out = ComposeResponse(req.version(), static_cast<unsigned>(status), w.SentFields(),
                                    w.Body(), keepAlive, req.method() == bhttp::verb::head);
  // The answer needs the request no more: a client that is slow to read it keeps only the buffer
  // held, not the head and body it sent.
  in.Message = {};
  conn.Share.Resize(conn.Share.Size() - std::min(conn.Share.Size(), in.Holding));
  // An answer the socket did not take whole (the write deadline passed, the peer went) never
  // reached the client.
  bool sent = co_await WriteAnswer(conn, out);
  count(in.ForHandler.Route, elapsed, sent ? status : 0);
  co_return sent && keepAlive;
}

// Counts and sends a refusal. What the buffer holds is dropped: nothing more is read from it.
Awaitable<void> Sessions::refuse(Connection& conn, beast::flat_buffer& buffer,
                                 bhttp::status status) {
  buffer.clear();
  buffer.shrink_to_fit();
  conn.Share.Resize(0);
  events.Refused(static_cast<int>(status));
  co_await WriteRefusal(conn, status, settings.WriteTimeout);
}

// Half-closes and lets the peer read what was sent before the socket goes: closing with unread
// input would reset the connection and could destroy the answer in flight.
Awaitable<void> Sessions::closeGracefully(Connection& conn) {
  conn.CurrentPhase = Phase::draining;
  error_code ec;
  conn.Stream.shutdown(Socket::shutdown_send, ec);
  if (!ec) {
    conn.SetDeadline(Clock::now() + std::chrono::milliseconds(500));
    char sink[2048];
    for (std::size_t drained = 0; drained < (1 << 16);) {
      auto [rec, n] = co_await conn.Stream.async_read_some(asio::buffer(sink), useTuple);
      if (rec) break;
      drained += n;
    }
  }
  conn.Stream.close(ec);
}

}  // namespace api::http
