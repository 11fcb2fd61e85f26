#include "cmd/api/http/server/request_reader.hpp"

#include "cmd/api/http/server/request_checks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace api::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

std::size_t CapacityFor(const beast::flat_buffer& buffer, std::size_t n) {
  if (n <= buffer.capacity() - buffer.size()) return buffer.capacity();
  return std::min(buffer.max_size(), std::max(2 * buffer.size(), buffer.size() + n));
}

namespace {

using RequestParser = bhttp::request_parser<bhttp::string_body>;

// The bytes read and not yet consumed.
std::string_view bufferText(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// What a parsed head holds: its bytes, and the parser's bookkeeping for each field, about 64 bytes
// a line beside the name and value it copies; and what its request keeps beside them until it is
// answered, its parser, frames and timers (bench/waiting_memory.py: 1.6 KiB a waiting request
// beside its connection's own, its head included). Requests in their handlers, which nothing
// sheds, can then fill the budget only with what they really hold.
std::size_t headHolding(std::string_view head) {
  constexpr std::size_t perLine = 64;
  constexpr std::size_t perRequest = 1536;
  auto lines = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
  return head.size() + perLine * lines + perRequest;
}

// How much the next read may take: what the buffer holds spare (512 bytes at least), within its
// maximum size.
std::size_t readRoom(const beast::flat_buffer& buffer) {
  return std::min(std::max<std::size_t>(512, buffer.capacity() - buffer.size()),
                  buffer.max_size() - buffer.size());
}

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

// Where the search for the end of the head stands: its length once the end is in (0 while it is
// not), or the refusal of what arrived.
struct HeadSearch {
  std::size_t End = 0;
  std::optional<bhttp::status> Refusal;
};

// Looks through the buffer for the end of the head, from searched on, and checks what arrived.
// Empty lines before a request are dropped, as clients may send one after a body. Control bytes
// (a TLS handshake, binary garbage) are refused as soon as they arrive, and so is a request line
// without a version once it is complete (lineChecked: that check is done).
HeadSearch searchHead(beast::flat_buffer& buffer, std::size_t& searched, bool& lineChecked) {
  std::string_view data = bufferText(buffer);
  std::size_t blank = 0;
  while (data.substr(blank, 2) == "\r\n") blank += 2;
  if (blank > 0) {
    buffer.consume(blank);
    data.remove_prefix(blank);
    searched = 0;
  }
  // Until the request line is complete, the data holds no CRLF at all: the first one ends it.
  if (!lineChecked && data.find("\r\n", searched) != std::string_view::npos) {
    lineChecked = true;
    if (RequestLineLacksVersion(data)) return {0, bhttp::status::bad_request};
  }
  auto end = data.find("\r\n\r\n", searched);
  if (HasControlBytes(data.substr(searched, end == std::string_view::npos ? data.npos
                                                                           : end - searched))) {
    return {0, bhttp::status::bad_request};
  }
  // A head whose lines end in bare LFs or bare CRs never shows the CRLF CRLF looked for above.
  if (HasBareLineEnd(data.substr(0, end == std::string_view::npos ? data.npos : end + 4),
                     searched)) {
    return {0, bhttp::status::bad_request};
  }
  if (end != std::string_view::npos) return {end + 4, std::nullopt};
  searched = data.size() < 3 ? 0 : data.size() - 3;
  return {};
}

// Parses the whole head, which is in the buffer: in place, not through a read that would only
// queue its completion behind everything else this thread has to do. Returns whether it parsed;
// refusal is set for a head to refuse and left empty for one that gets no answer.
bool parseHead(RequestParser& parser, beast::flat_buffer& buffer,
               std::optional<bhttp::status>& refusal) {
  error_code ec;
  buffer.consume(putInto(parser, buffer, ec));
  if (!ec && !parser.is_header_done()) ec = bhttp::error::need_more;
  if (!ec) return true;
  // A Content-Length above the limit fails here already, as body_limit.
  refusal = RefusalFor(ec, ReadStage::head, bufferText(buffer));
  return false;
}

// What feeding the buffer to the body's parser came to.
enum class BodyStep { took, needMore, failed };

// The body is fed to the parser by hand so that a chunk line ended by a bare LF, which the parser
// would wait on for ever, is refused as soon as it is seen. ec holds the failure.
BodyStep feedBody(RequestParser& parser, beast::flat_buffer& buffer, error_code& ec) {
  std::size_t used = putInto(parser, buffer, ec);
  buffer.consume(used);
  if (!ec && used > 0) return BodyStep::took;
  if (ec && ec != bhttp::error::need_more) return BodyStep::failed;
  ec.clear();
  if (parser.chunked() && !HeadIsClean(bufferText(buffer))) {
    ec = bhttp::error::bad_chunk;
    return BodyStep::failed;
  }
  return BodyStep::needMore;
}

// A request whose next bytes are already there does not wait for its client: only one that does
// may be shed, and a client that sends its request whole is never among them.
void awaitInputUnlessThere(Connection& conn) {
  error_code ec;
  if (conn.Stream.available(ec) == 0) conn.Share.AwaitInput();
}

bool expectsContinue(const RequestHead& head) {
  return head.version() == 11 && beast::iequals(head[bhttp::field::expect], "100-continue");
}

}  // namespace

// One coroutine for head and body on purpose: a step of its own for either would be one more
// frame allocated for every request. The steps that do not wait are the functions above.
Awaitable<Incoming> ReadRequest(Connection& conn, beast::flat_buffer& buffer,
                                const ServerSettings& settings) {
  conn.SetDeadline(Clock::now() + settings.ReadTimeout);
  // Chunk extensions are read and dropped, but they are bytes a client makes the server read all
  // the same: they count against the body's limit beside the chunks' data. Declared before the
  // parser, which refers to it.
  std::uint64_t chunkBytes = 0;
  auto countChunk = [&chunkBytes, limit = std::uint64_t{settings.MaxBodyBytes}](
                        std::uint64_t size, beast::string_view extensions, error_code& ec) {
    chunkBytes += size + extensions.size();
    if (chunkBytes > limit) ec = bhttp::error::body_limit;
  };
  // From its first wait for more input until it is read whole or refused, the request may be shed.
  struct AwaitingInput {
    MemoryBudget::Lease& Share;
    ~AwaitingInput() { Share.InputDone(); }
  } awaitingInput{conn.Share};
  RequestParser parser;
  parser.on_chunk_header(countChunk);
  parser.header_limit(static_cast<std::uint32_t>(settings.MaxHeaderBytes));
  parser.body_limit(settings.MaxBodyBytes);

  // The whole head is read first and checked for what the parser would let through.
  std::size_t headEnd = 0;
  bool lineChecked = false;
  for (std::size_t searched = 0;;) {
    HeadSearch found = searchHead(buffer, searched, lineChecked);
    if (found.Refusal) co_return Incoming::Refused(*found.Refusal);
    headEnd = found.End;
    if (headEnd != 0 || buffer.size() > settings.MaxHeaderBytes) break;
    std::size_t room = readRoom(buffer);
    const std::size_t grown = CapacityFor(buffer, room);
    if (!conn.Share.Resize(grown) && !co_await conn.MakeRoom(grown)) {
      co_return Incoming::Refused(bhttp::status::service_unavailable);
    }
    awaitInputUnlessThere(conn);
    auto [rec, got] = co_await conn.Stream.async_read_some(buffer.prepare(room), useTuple);
    if (conn.Share.GivenUp()) co_return Incoming::Refused(bhttp::status::service_unavailable);
    if (rec) co_return Incoming{};
    conn.LastReadAt = Clock::now();
    buffer.commit(got);
  }
  if (headEnd == 0 || headEnd > settings.MaxHeaderBytes) {
    co_return Incoming::Refused(bhttp::status::request_header_fields_too_large);
  }
  if (!HeadIsClean(bufferText(buffer).substr(0, headEnd))) {
    co_return Incoming::Refused(bhttp::status::bad_request);
  }
  // Parsed, the head is held twice for a moment: in the buffer and in the parser's fields.
  const std::size_t headHeld = headHolding(bufferText(buffer).substr(0, headEnd));
  if (!conn.Share.Resize(buffer.capacity() + headHeld) &&
      !co_await conn.MakeRoom(buffer.capacity() + headHeld)) {
    co_return Incoming::Refused(bhttp::status::service_unavailable);
  }
  std::optional<bhttp::status> refused;
  if (!parseHead(parser, buffer, refused)) {
    co_return refused ? Incoming::Refused(*refused) : Incoming{};
  }
  Incoming in;
  in.Result = Incoming::Outcome::request;
  in.WriteDeadline = Clock::now() + settings.WriteTimeout;
  in.ForHandler.ReceivedAt = conn.LastReadAt;  // the head was in by the end of the last read
  auto& req = parser.get();
  // The body as it grows (the parser reserves a Content-Length at once), beside the head.
  auto holding = [&](std::size_t bufferBytes) {
    return bufferBytes + headHeld + req.body().capacity();
  };
  if (!conn.Share.Resize(holding(buffer.capacity())) &&
      !co_await conn.MakeRoom(holding(buffer.capacity()))) {
    co_return Incoming::Refused(bhttp::status::service_unavailable);
  }
  if (auto refusal = CheckHead(req, in.ForHandler.Path)) co_return Incoming::Refused(*refusal);

  if (!parser.is_done() && expectsContinue(req)) {
    static constexpr std::string_view continue100 = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(conn.Stream, asio::buffer(continue100), useTuple);
    if (wec) co_return Incoming{};
  }
  error_code bec;
  while (!parser.is_done()) {
    if (buffer.size() > 0) {
      BodyStep step = feedBody(parser, buffer, bec);
      if (!conn.Share.Resize(holding(buffer.capacity())) &&
          !co_await conn.MakeRoom(holding(buffer.capacity()))) {
        co_return Incoming::Refused(bhttp::status::service_unavailable);
      }
      if (step == BodyStep::took) continue;
      if (step == BodyStep::failed) break;
    }
    if (buffer.size() >= buffer.max_size()) {
      bec = bhttp::error::buffer_overflow;
      break;
    }
    std::size_t room = readRoom(buffer);
    const std::size_t grown = holding(CapacityFor(buffer, room));
    if (!conn.Share.Resize(grown) && !co_await conn.MakeRoom(grown)) {
      co_return Incoming::Refused(bhttp::status::service_unavailable);
    }
    awaitInputUnlessThere(conn);
    auto [rec, got] = co_await conn.Stream.async_read_some(buffer.prepare(room), useTuple);
    if (conn.Share.GivenUp()) co_return Incoming::Refused(bhttp::status::service_unavailable);
    if (rec) {
      bec = rec;
      break;
    }
    buffer.commit(got);
  }
  if (bec) {
    if (auto refusal = RefusalFor(bec, ReadStage::body, {})) co_return Incoming::Refused(*refusal);
    co_return Incoming{};
  }
  in.Holding = headHeld + req.body().capacity();
  in.Message = parser.release();
  co_return in;
}

}  // namespace api::http
