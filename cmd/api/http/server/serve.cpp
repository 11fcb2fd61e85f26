#include "cmd/api/http/server/serve.hpp"

#include "cmd/api/http/server/accept_backoff.hpp"
#include "cmd/api/http/server/connection_registry.hpp"
#include "cmd/api/http/server/log.hpp"
#include "cmd/api/http/metrics/metrics.hpp"
#include "cmd/api/http/server/request_checks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <malloc.h>

namespace api::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Operations are awaited as deferred operations: the awaiting frame holds the operation and its
// result, where use_awaitable would start a coroutine frame of its own for every operation, one
// more allocation per read and write and one more frame kept by every connection that waits.
constexpr auto useTuple = asio::as_tuple(asio::deferred);

std::string FormatPeer(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string port = std::to_string(ep.port());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + port;
  return addr.to_string() + ":" + port;
}

// ---- Server state ------------------------------------------------------------------------------

namespace {

// The Date header, formatted once a second per thread.
const std::string& httpDate() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    last = now;
  }
  return text;
}

// The writer that handlers see: everything is kept until the handler returns.
class BufferedWriter final : public ResponseWriter {
 public:
  Fields& Header() override {
    if (status == 0) return fields;
    if (!lateFields) lateFields = std::make_unique<Fields>();
    return *lateFields;
  }
  void WriteHeader(int statusCode) override {
    if (status == 0) status = statusCode;
  }
  void Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
  }

  int status = 0;
  Fields fields;
  std::unique_ptr<Fields> lateFields;  // header changes after the status was set are not sent
  std::string body;
};

// The bytes read and not yet consumed.
std::string_view bufferText(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// The capacity the buffer has once n more bytes are prepared in it: flat_buffer's own rule, so that
// the memory budget is charged for a buffer before it grows.
std::size_t capacityFor(const beast::flat_buffer& buffer, std::size_t n) {
  if (n <= buffer.capacity() - buffer.size()) return buffer.capacity();
  return std::min(buffer.max_size(), std::max(2 * buffer.size(), buffer.size() + n));
}

// What a parsed head holds: its bytes, and the parser's bookkeeping for each field, about 64 bytes
// a line beside the name and value it copies.
std::size_t headHolding(std::string_view head) {
  constexpr std::size_t perLine = 64;
  auto lines = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
  return head.size() + perLine * lines;
}

// How much the next read may take: what the buffer holds spare (512 bytes at least), within its
// maximum size.
std::size_t readRoom(const beast::flat_buffer& buffer) {
  return std::min(std::max<std::size_t>(512, buffer.capacity() - buffer.size()),
                  buffer.max_size() - buffer.size());
}

// Completion of a spawned task: a failure that escaped it is logged, never swallowed.
void logTaskFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    LogError(std::string("http: task failed: ") + ex.what());
  }
}

// The status line, the handler's fields, Date, Content-Type (text/plain for a body without one),
// Content-Length and Connection, then the body unless the answer is to a HEAD request.
void appendResponse(std::string& out, unsigned version, unsigned status, const Fields& fields,
                    std::string_view body, bool keepAlive, bool headOnly) {
  char num[24];
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out.append(num, std::to_chars(num, num + sizeof num, status).ptr);
  out += ' ';
  out += bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out += "\r\n";
  bool hasType = false;
  for (const auto& f : fields) {
    if (f.name() == bhttp::field::content_type) hasType = true;
    out += f.name_string();
    out += ": ";
    out += f.value();
    out += "\r\n";
  }
  out += "Date: ";
  out += httpDate();
  out += "\r\n";
  if (!hasType && !body.empty()) out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: ";
  out.append(num, std::to_chars(num, num + sizeof num, body.size()).ptr);
  out += "\r\n";
  if (version == 10 && keepAlive) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  if (!headOnly) out += body;
}

std::string composeResponse(unsigned version, unsigned status, const Fields& fields,
                            std::string_view body, bool keepAlive, bool headOnly) {
  std::string out;
  out.reserve(192 + body.size());
  appendResponse(out, version, status, fields, body, keepAlive, headOnly);
  return out;
}

using RequestParser = bhttp::request_parser<bhttp::string_body>;

// Feeds what the buffer holds to the parser; returns how much it took. The parser's field
// container holds no field name or value of 64 KiB or more and throws for one: such a field,
// within the head's limit though it may be, fails like a head over its limit (431 in the head; in
// a chunked body's trailer, a malformed body).
std::size_t putInto(RequestParser& parser, const beast::flat_buffer& buffer, error_code& ec) {
  try {
    return parser.put(buffer.data(), ec);
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
    return 0;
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

}  // namespace

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  // One connection. Its deadline is watched by one timer for the connection's whole life: moving
  // the deadline later costs nothing, so each request only writes a time point.
  struct Conn final : RegisteredConnection {
    Conn(Socket s, MemoryBudget* budget)
        : socket(std::move(s)), watchdog(socket.get_executor()), lease(budget) {}
    Socket socket;
    Timer watchdog;
    // The connection's share of the memory budget: its read buffer, and the request it reads or
    // serves.
    MemoryBudget::Lease lease;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point armedFor = Clock::time_point::max();
    Clock::time_point lastReadAt{};  // when the last read brought bytes
    bool finished = false;
    bool handling = false;  // a handler is running

    void SetDeadline(Clock::time_point t) {
      deadline = t;
      if (t < armedFor) watchdog.cancel();  // the watchdog sleeps too long: wake it to re-arm
    }
    void CloseIfIdle(Clock::duration grace) override {
      asio::post(socket.get_executor(), [self = shared_from_this(), this, grace] {
        error_code ignored;
        if (IsIdle(grace)) socket.close(ignored);
      });
    }
  };

  State(IoContextPool& pool, Handler handler, ServerSettings settings, ServiceMetrics* metrics,
        MetricsScope scope)
      : pool(pool),
        handler(std::move(handler)),
        settings(std::move(settings)),
        metrics(scope == MetricsScope::all ? metrics : nullptr),
        acceptMetrics(metrics),
        registry(this->settings.NewConnectionGrace, this->settings.ShutdownPollInterval) {}

  IoContextPool& pool;
  Handler handler;
  ServerSettings settings;
  ServiceMetrics* metrics;  // may be null
  ServiceMetrics* acceptMetrics;  // counts accept errors; may be null

  // Connections are accepted on a thread of their own, not on the threads that serve them. Asio
  // keeps the per-descriptor state of every socket it has registered, for reuse, for the life of
  // the process; allocated by the accepting thread among the memory of the connections that thread
  // serves, those small blocks would pin most of that memory's pages once a flood has gone, and no
  // trim could give them back. Here they lie together, apart from everything that is freed.
  asio::io_context acceptIo{1};

  // The open connections, and those accepted on their way to the thread that will serve them.
  ConnectionRegistry registry;

  std::mutex mutex;  // guards the listener
  std::shared_ptr<tcp::acceptor> listener;  // while serving

  AcceptBackoff acceptBackoff;

  Awaitable<Error> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, std::string acceptContext);
  void closeAcceptor();
  void adopt(Socket socket);  // hands an open connection to its thread, which calls start
  void start(Socket socket);  // registers the connection and starts its session
  Awaitable<void> session(std::shared_ptr<Conn> conn);
  // What reading one request came to: the request, a refusal to answer before closing, or
  // nothing to answer (the peer went, or sent what gets no answer).
  struct Incoming {
    enum class Outcome { request, refused, gone };
    static Incoming Refused(bhttp::status status) {
      Incoming in;
      in.outcome = Outcome::refused;
      in.refusal = status;
      return in;
    }
    Outcome outcome = Outcome::gone;
    bhttp::status refusal{};
    bhttp::request<bhttp::string_body> message;
    Request request;  // its routing path; serveOne fills in the views of the message
    Clock::time_point writeDeadline;
    std::size_t holding = 0;  // what the parsed head and body hold, as the memory budget counts it
  };
  Awaitable<Incoming> readRequest(Conn& conn, beast::flat_buffer& buffer);
  Awaitable<bool> serveOne(Conn& conn, beast::flat_buffer& buffer, const std::string& peer);
  // What a routed request is counted under once its answer is written or lost.
  struct Counted {
    RouteLabel Route;
    Clock::duration Elapsed;  // from routing to the handler's end
  };
  void count(const Counted& counted, int status);
  Awaitable<bool> answer(Conn& conn, const bhttp::request<bhttp::string_body>& req,
                         const BufferedWriter& w, Counted counted);
  Awaitable<void> reject(Conn& conn, bhttp::status status);
  Awaitable<void> refuse(Conn& conn, beast::flat_buffer& buffer, bhttp::status status);
  Awaitable<void> closeGracefully(Conn& conn);
  Awaitable<bool> writeAnswer(Conn& conn, std::string_view out);
  void forget(const std::shared_ptr<Conn>& conn);
  static void watch(std::shared_ptr<Conn> conn);
};

// Closes the connection once its deadline has passed; a pending read or write then fails. A plain
// completion handler rather than a coroutine: it costs a connection no frame of its own.
void HttpServer::State::watch(std::shared_ptr<Conn> conn) {
  if (conn->finished) return;
  auto now = Clock::now();
  bool passed = now >= conn->deadline;
  if (passed && !conn->handling) {
    error_code ignored;
    conn->socket.close(ignored);
    return;
  }
  // A handler that runs past the write deadline keeps its connection until it returns; only its
  // answer is lost. The session then closes, which re-arms this watch.
  conn->armedFor = passed ? Clock::time_point::max() : conn->deadline;
  conn->watchdog.expires_at(conn->armedFor);
  Conn& c = *conn;
  c.watchdog.async_wait([conn = std::move(conn)](error_code) mutable { watch(std::move(conn)); });
}

void HttpServer::State::forget(const std::shared_ptr<Conn>& conn) {
  conn->finished = true;
  conn->watchdog.cancel();
  conn->lease.Resize(0);
  if (metrics) metrics->ConnectionClosed();
  // Once a flood of connections has mostly gone, the memory it took is given back to the system.
  if (registry.Remove(*conn)) ::malloc_trim(0);
}

// Counts and sends a refusal. What the buffer holds is dropped: nothing more is read from it.
Awaitable<void> HttpServer::State::refuse(Conn& conn, beast::flat_buffer& buffer,
                                          bhttp::status status) {
  buffer.clear();
  buffer.shrink_to_fit();
  conn.lease.Resize(0);
  if (metrics) metrics->Refused(static_cast<int>(status));
  co_await reject(conn, status);
}

Awaitable<void> HttpServer::State::reject(Conn& conn, bhttp::status status) {
  std::string body = std::to_string(static_cast<unsigned>(status)) + " " +
                     std::string(bhttp::obsolete_reason(status));
  Fields fields;
  fields.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  std::string out;
  appendResponse(out, 11, static_cast<unsigned>(status), fields, body, false, false);
  conn.SetDeadline(Clock::now() + settings.WriteTimeout);
  co_await asio::async_write(conn.socket, asio::buffer(out), useTuple);
}

// An answer nearly always fits the socket's send buffer and is written at once, so the request
// ends here rather than after a completion queued behind the other connections of this thread.
// Whatever the socket does not take is written through the reactor.
Awaitable<bool> HttpServer::State::writeAnswer(Conn& conn, std::string_view out) {
  error_code ec;
  std::size_t n = conn.socket.write_some(asio::buffer(out), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    n = 0;
  } else if (ec) {
    co_return false;
  }
  if (n == out.size()) co_return true;
  auto [wec, wn] = co_await asio::async_write(conn.socket, asio::buffer(out.substr(n)), useTuple);
  co_return !wec;
}

// Half-closes and lets the peer read what was sent before the socket goes: closing with unread
// input would reset the connection and could destroy the answer in flight.
Awaitable<void> HttpServer::State::closeGracefully(Conn& conn) {
  conn.phase = Phase::draining;
  error_code ec;
  conn.socket.shutdown(Socket::shutdown_send, ec);
  if (!ec) {
    conn.SetDeadline(Clock::now() + std::chrono::milliseconds(500));
    char sink[2048];
    for (std::size_t drained = 0; drained < (1 << 16);) {
      auto [rec, n] = co_await conn.socket.async_read_some(asio::buffer(sink), useTuple);
      if (rec) break;
      drained += n;
    }
  }
  conn.socket.close(ec);
}

Awaitable<void> HttpServer::State::session(std::shared_ptr<Conn> conn) {
  // However the session ends, the connection leaves the registry, or shutdown would wait for it.
  struct Registered {
    State& state;
    std::shared_ptr<Conn> conn;
    ~Registered() { state.forget(conn); }
  } registered{*this, conn};
  error_code ec;
  conn->socket.set_option(tcp::no_delay(true), ec);
  // Writes are tried straight away (writeAnswer); they must not block the thread.
  conn->socket.non_blocking(true, ec);
  const std::string peer = peerOf(conn->socket);
  beast::flat_buffer buffer;
  buffer.max_size(settings.MaxHeaderBytes + settings.MaxBodyBytes + 4096);
  watch(conn);

  bool answered = false;  // the last thing done was to answer, and the answer may be in flight
  for (;;) {
    if (buffer.size() == 0) {
      // Waiting for the first byte of the next request: idle, unless no request came yet.
      if (conn->phase != Phase::fresh) conn->phase = Phase::idle;
      if (conn->phase == Phase::idle && registry.Closing()) break;
      conn->SetDeadline(Clock::now() + settings.ReadTimeout);
      if (!conn->lease.Resize(capacityFor(buffer, 512))) {
        conn->phase = Phase::active;
        co_await refuse(*conn, buffer, bhttp::status::service_unavailable);
        answered = true;
        break;
      }
      auto [rec, n] = co_await conn->socket.async_read_some(buffer.prepare(512), useTuple);
      if (rec) break;
      conn->lastReadAt = Clock::now();
      buffer.commit(n);
    }
    conn->phase = Phase::active;
    answered = true;
    bool more = co_await serveOne(*conn, buffer, peer);
    // The request and its answer have gone; what is left is the buffer.
    conn->lease.Resize(buffer.capacity());
    if (!more) break;
    answered = false;
    // Requests that came pipelined are served one at a time with the thread's other connections
    // in between, so that a connection with many of them does not keep the others waiting.
    if (buffer.size() > 0) co_await asio::post(conn->socket.get_executor(), asio::deferred);
  }
  if (answered && conn->socket.is_open()) co_await closeGracefully(*conn);
  error_code ignored;
  conn->socket.close(ignored);
}

// Reads one request, head and body, and checks it; whatever is refused is refused here.
Awaitable<HttpServer::State::Incoming> HttpServer::State::readRequest(
    Conn& conn, beast::flat_buffer& buffer) {
  // The read deadline runs from the first byte of the request and covers headers and body.
  conn.SetDeadline(Clock::now() + settings.ReadTimeout);
  RequestParser parser;
  parser.header_limit(static_cast<std::uint32_t>(settings.MaxHeaderBytes));
  parser.body_limit(settings.MaxBodyBytes);

  // The whole head is read first and checked for what the parser would let through. Control
  // bytes (a TLS handshake, binary garbage) are refused as soon as they arrive.
  std::size_t headEnd = 0;
  for (std::size_t searched = 0;;) {
    std::string_view data = bufferText(buffer);
    // Empty lines before a request are ignored, as clients may send one after a body.
    std::size_t blank = 0;
    while (data.substr(blank, 2) == "\r\n") blank += 2;
    if (blank > 0) {
      buffer.consume(blank);
      data.remove_prefix(blank);
      searched = 0;
    }
    auto end = data.find("\r\n\r\n", searched);
    if (HasControlBytes(data.substr(searched, end == std::string_view::npos ? data.npos
                                                                             : end - searched))) {
      co_return Incoming::Refused(bhttp::status::bad_request);
    }
    // A head whose lines end in bare LFs or bare CRs never shows the CRLF CRLF looked for above.
    if (HasBareLineEnd(data.substr(0, end == std::string_view::npos ? data.npos : end + 4),
                       searched)) {
      co_return Incoming::Refused(bhttp::status::bad_request);
    }
    if (end != std::string_view::npos) {
      headEnd = end + 4;
      break;
    }
    searched = data.size() < 3 ? 0 : data.size() - 3;
    if (data.size() > settings.MaxHeaderBytes) break;
    std::size_t room = readRoom(buffer);
    if (!conn.lease.Resize(capacityFor(buffer, room))) {
      co_return Incoming::Refused(bhttp::status::service_unavailable);
    }
    auto [rec, got] = co_await conn.socket.async_read_some(buffer.prepare(room), useTuple);
    if (rec) co_return Incoming{};
    conn.lastReadAt = Clock::now();
    buffer.commit(got);
  }
  if (headEnd == 0 || headEnd > settings.MaxHeaderBytes) {
    co_return Incoming::Refused(bhttp::status::request_header_fields_too_large);
  }
  if (!HeadIsClean(bufferText(buffer).substr(0, headEnd))) {
    co_return Incoming::Refused(bhttp::status::bad_request);
  }
  // The whole head is in the buffer: it is parsed in place, not through a read that would only
  // queue its completion behind everything else this thread has to do. Parsed, it is held twice
  // for a moment: in the buffer and in the parser's fields.
  const std::size_t headHeld = headHolding(bufferText(buffer).substr(0, headEnd));
  if (!conn.lease.Resize(buffer.capacity() + headHeld)) {
    co_return Incoming::Refused(bhttp::status::service_unavailable);
  }
  error_code ec;
  buffer.consume(putInto(parser, buffer, ec));
  if (!ec && !parser.is_header_done()) ec = bhttp::error::need_more;
  if (ec) {
    // A Content-Length above the limit fails here already, as body_limit.
    if (auto refusal = RefusalFor(ec, ReadStage::head, bufferText(buffer))) {
      co_return Incoming::Refused(*refusal);
    }
    co_return Incoming{};
  }
  Incoming in;
  in.outcome = Incoming::Outcome::request;
  in.writeDeadline = Clock::now() + settings.WriteTimeout;
  // The head was in by the end of the last read.
  in.request.ReceivedAt = conn.lastReadAt;
  auto& req = parser.get();
  // The body as it grows (the parser reserves a Content-Length at once), beside the head.
  auto charge = [&](std::size_t bufferBytes) {
    return conn.lease.Resize(bufferBytes + headHeld + req.body().capacity());
  };
  if (!charge(buffer.capacity())) co_return Incoming::Refused(bhttp::status::service_unavailable);

  if (auto refusal = CheckHead(req, in.request.Path)) co_return Incoming::Refused(*refusal);

  if (!parser.is_done()) {
    if (req.version() == 11 && beast::iequals(req[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view continue100 = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(conn.socket, asio::buffer(continue100),
                                                  useTuple);
      if (wec) co_return Incoming{};
    }
    // The body is fed to the parser by hand so that a chunk line ended by a bare LF, which the
    // parser would wait on for ever, is refused as soon as it is seen.
    error_code bec;
    while (!parser.is_done()) {
      if (buffer.size() > 0) {
        std::size_t used = putInto(parser, buffer, bec);
        buffer.consume(used);
        if (!charge(buffer.capacity())) {
          co_return Incoming::Refused(bhttp::status::service_unavailable);
        }
        if (!bec && used > 0) continue;
        if (bec && bec != bhttp::error::need_more) break;
        bec.clear();
        if (parser.chunked() && !HeadIsClean(bufferText(buffer))) {
          bec = bhttp::error::bad_chunk;
          break;
        }
      }
      if (buffer.size() >= buffer.max_size()) {
        bec = bhttp::error::buffer_overflow;
        break;
      }
      std::size_t room = readRoom(buffer);
      if (!charge(capacityFor(buffer, room))) {
        co_return Incoming::Refused(bhttp::status::service_unavailable);
      }
      auto [rec, got] = co_await conn.socket.async_read_some(buffer.prepare(room), useTuple);
      if (rec) {
        bec = rec;
        break;
      }
      buffer.commit(got);
    }
    if (bec) {
      if (auto refusal = RefusalFor(bec, ReadStage::body, {})) {
        co_return Incoming::Refused(*refusal);
      }
      co_return Incoming{};
    }
  }
  in.holding = headHeld + req.body().capacity();
  in.message = parser.release();
  co_return in;
}

// Reads, routes and answers one request; returns whether the connection stays open.
Awaitable<bool> HttpServer::State::serveOne(Conn& conn, beast::flat_buffer& buffer,
                                            const std::string& peer) {
  // The parser and everything else that reading took lives in readRequest's frame, which is gone
  // by the time the handler runs: a request that waits keeps only what it is.
  Incoming in = co_await readRequest(conn, buffer);
  switch (in.outcome) {
    case Incoming::Outcome::request:
      break;
    case Incoming::Outcome::refused:
      co_await refuse(conn, buffer, in.refusal);
      co_return false;
    case Incoming::Outcome::gone:
      co_return false;
  }
  // A waiting request need not keep the read buffer; the next read makes a new one.
  if (buffer.size() == 0) buffer.shrink_to_fit();
  conn.lease.Resize(buffer.capacity() + in.holding);
  // From here the write deadline holds; it is never earlier than the read deadline. A handler
  // still running when it passes has lost its answer, and the connection goes.
  conn.SetDeadline(in.writeDeadline);

  const auto& req = in.message;
  Request& r = in.request;
  r.Method = req.method_string();
  r.Target = req.target();
  r.Host = req[bhttp::field::host];
  r.Version = req.version();
  r.RemoteAddr = peer;
  r.Body = req.body();
  r.Header = &req.base();

  BufferedWriter w;
  std::exception_ptr failure;
  const auto routed = Clock::now();
  conn.handling = true;
  try {
    co_await handler(w, r);
  } catch (...) {
    failure = std::current_exception();
  }
  conn.handling = false;
  const auto handled = Clock::now();
  // Counted once the answer is written or lost, with the code the client got: 0 for none; the
  // route table has labelled the request by now.
  const Counted counted{RouteNamed(r.Route), handled - routed};
  if (failure) {
    count(counted, 0);
    if (metrics) metrics->HandlerFailed();
    logHandlerFailure(peer, failure);
    co_return false;
  }

  if (handled >= in.writeDeadline || !conn.socket.is_open()) {
    count(counted, 0);
    co_return false;
  }
  co_return co_await answer(conn, req, w, counted);
}

void HttpServer::State::count(const Counted& counted, int status) {
  if (metrics) {
    metrics->RequestServed(counted.Route, status,
                           std::chrono::duration_cast<std::chrono::nanoseconds>(counted.Elapsed));
  }
}

// Serialises the handler's answer into a buffer of its own and writes it; returns whether the
// connection stays open. A step of its own, so that the answer's buffer is no part of the frame
// that a waiting request keeps.
Awaitable<bool> HttpServer::State::answer(Conn& conn,
                                          const bhttp::request<bhttp::string_body>& req,
                                          const BufferedWriter& w, Counted counted) {
  bool keepAlive = req.keep_alive() && !registry.Closing();
  // A handler that set no status has answered 200 (POST /limit).
  int status = w.status ? w.status : 200;
  std::string out = composeResponse(req.version(), static_cast<unsigned>(status), w.fields,
                                    w.body, keepAlive, req.method() == bhttp::verb::head);
  // An answer the socket did not take whole (the write deadline passed, the peer went) never
  // reached the client.
  bool sent = co_await writeAnswer(conn, out);
  count(counted, sent ? status : 0);
  co_return sent && keepAlive;
}

// ---- HttpServer --------------------------------------------------------------------------------

HttpServer::HttpServer(IoContextPool& pool, Handler handler, ServerSettings settings,
                       ServiceMetrics* metrics, MetricsScope scope)
    : state(std::make_shared<State>(pool, std::move(handler), std::move(settings), metrics,
                                    scope)) {}

HttpServer::~HttpServer() = default;

namespace {

bool isTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_memory ||
         ec == asio::error::no_buffer_space ||
         ec == error_code(ENFILE, boost::system::system_category());
}

// How often an accept loop at its connection cap looks again: a connection that waits in the
// listen queue meanwhile sees it as a little more latency, nothing else.
constexpr auto connectionCapPoll = std::chrono::milliseconds(5);

std::string formatDelay(std::chrono::milliseconds d) {
  if (d.count() < 1000) return std::to_string(d.count()) + "ms";
  return std::to_string(d.count() / 1000) + "s";
}

}  // namespace

Awaitable<Error> HttpServer::ListenAndServe(std::function<void(unsigned short)> onListening) {
  auto st = state;
  auto ex = co_await asio::this_coro::executor;
  const ListenAddress& address = st->settings.Address;
  const std::string listenContext = "listen tcp " + address.Text();

  // The listener belongs to the accept thread's context. Each connection is then served by the
  // next worker thread in turn, which keeps their shares even.
  auto acceptEx = st->acceptIo.get_executor();
  auto acceptor = std::make_shared<tcp::acceptor>(acceptEx);
  error_code ec;
  tcp::endpoint ep;
  if (address.Host.empty()) {
    // Dual-stack where the host has IPv6, else IPv4 only.
    ep = {tcp::v6(), address.Port};
    acceptor->open(tcp::v6(), ec);
    if (!ec) acceptor->set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      acceptor = std::make_shared<tcp::acceptor>(acceptEx);
      ep = {tcp::v4(), address.Port};
      ec.clear();
      acceptor->open(tcp::v4(), ec);
    }
  } else {
    auto ip = asio::ip::make_address(address.Host, ec);
    if (ec) {
      // A name: looked up once, here, and the first address it has is bound.
      tcp::resolver resolver(acceptEx);
      auto found = resolver.resolve(address.Host, std::to_string(address.Port),
                                    tcp::resolver::passive, ec);
      if (ec || found.empty()) {
        co_return ErrorFrom(ec ? ec : make_error_code(asio::error::host_not_found),
                            listenContext + ": lookup " + address.Host);
      }
      ip = found.begin()->endpoint().address();
    }
    ep = {ip, address.Port};
    ec.clear();
    acceptor->open(ep.protocol(), ec);
  }
  if (ec) co_return ErrorFrom(ec, listenContext + ": socket");
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  acceptor->bind(ep, ec);
  if (ec) co_return ErrorFrom(ec, listenContext + ": bind");
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return ErrorFrom(ec, listenContext + ": listen");
  const std::string acceptContext = "accept tcp " + FormatPeer(acceptor->local_endpoint(ec));
  const unsigned short port = acceptor->local_endpoint(ec).port();

  {
    std::lock_guard lock(st->mutex);
    if (st->registry.Closing()) co_return ErrorFrom(ServeErrc::serverClosed);
    st->listener = acceptor;
  }
  if (onListening) onListening(port);

  // How the accept loop ended, on this coroutine's executor.
  auto ended = std::make_shared<asio::experimental::concurrent_channel<void(error_code, Error)>>(
      ex, 1);
  asio::co_spawn(acceptEx, st->acceptLoop(acceptor, acceptContext),
                 [ended](std::exception_ptr e, Error err) {
                   if (e) err = Error{make_error_code(std::errc::io_error), "accept loop failed"};
                   ended->try_send(error_code{}, std::move(err));
                 });
  // The thread runs until the accept loop has ended. However this coroutine ends, the loop is
  // stopped and the thread joined before the state it uses can go.
  struct AcceptThread {
    State& st;
    std::thread thread;
    ~AcceptThread() {
      st.closeAcceptor();
      thread.join();
    }
  } acceptThread{*st, std::thread([ctx = &st->acceptIo] { ctx->run(); })};
  auto [recvEc, result] = co_await ended->async_receive(useTuple);
  if (recvEc) co_return ErrorFrom(recvEc);
  co_return result;
}

Awaitable<Error> HttpServer::State::acceptLoop(std::shared_ptr<tcp::acceptor> acceptor,
                                               std::string acceptContext) {
  asio::steady_timer backoff(acceptor->get_executor());
  for (;;) {
    // At the cap, new connections wait in the listen queue until an open one has gone.
    while (settings.MaxConnections != 0 && registry.Count() >= settings.MaxConnections) {
      if (registry.Closing()) co_return ErrorFrom(ServeErrc::serverClosed);
      backoff.expires_after(connectionCapPoll);
      co_await backoff.async_wait(useTuple);
    }
    auto ticket = acceptBackoff.Take();
    auto [aec, socket] = co_await acceptor->async_accept(pool.Next(), useTuple);
    if (aec) {
      if (registry.Closing() || aec == asio::error::operation_aborted) {
        co_return ErrorFrom(ServeErrc::serverClosed);
      }
      if (aec == asio::error::connection_aborted) continue;
      if (isTemporaryAcceptError(aec)) {
        // Out of descriptors or memory: keep serving what is open and try again a little later.
        if (acceptMetrics) acceptMetrics->AcceptFailed();
        auto pause = acceptBackoff.Failed();
        if (pause.Log) {
          LogError("http: Accept error: " + ErrorFrom(aec, acceptContext + ": accept4").Message +
                   "; retrying in " + formatDelay(pause.Delay));
        }
        backoff.expires_after(pause.Delay);
        co_await backoff.async_wait(useTuple);
        continue;
      }
      co_return ErrorFrom(aec, acceptContext);
    }
    acceptBackoff.Succeeded(ticket);
    adopt(std::move(socket));
  }
}

void HttpServer::State::closeAcceptor() {
  std::lock_guard lock(mutex);
  if (!listener) return;
  asio::post(listener->get_executor(), [a = listener] {
    error_code ignored;
    a->close(ignored);
  });
}

void HttpServer::ServeConnection(Socket socket) { state->adopt(std::move(socket)); }

void HttpServer::State::adopt(Socket socket) {
  // Everything the connection keeps is allocated by the thread that serves it.
  registry.Expect();
  auto ex = socket.get_executor();
  asio::post(ex, [st = shared_from_this(), socket = std::move(socket)]() mutable {
    st->start(std::move(socket));
  });
}

void HttpServer::State::start(Socket socket) {
  auto ex = socket.get_executor();
  auto conn = std::make_shared<Conn>(std::move(socket), settings.Budget.get());
  registry.Add(conn);
  if (metrics) metrics->ConnectionOpened();
  asio::co_spawn(ex, [st = shared_from_this(), conn] { return st->session(conn); },
                 logTaskFailure);
}

Awaitable<error_code> HttpServer::Shutdown(Clock::time_point deadline) {
  auto st = state;
  st->registry.BeginClosing();
  st->closeAcceptor();
  co_return co_await st->registry.CloseIdleAndWait(deadline);
}

}  // namespace api::http
