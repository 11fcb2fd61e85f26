#include "cmd/api/http/server/response_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/field.hpp>

#include <charconv>
#include <ctime>

namespace api::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

const std::string& HttpDate() {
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

void AppendResponse(std::string& out, unsigned version, unsigned status, const Fields& fields,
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
  out += HttpDate();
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

std::string ComposeResponse(unsigned version, unsigned status, const Fields& fields,
                            std::string_view body, bool keepAlive, bool headOnly) {
  std::string out;
  out.reserve(192 + body.size());
  AppendResponse(out, version, status, fields, body, keepAlive, headOnly);
  return out;
}

// An answer nearly always fits the socket's send buffer and is written at once, so the request
// ends here rather than after a completion queued behind the other connections of this thread.
// Whatever the socket does not take is written through the reactor.
Awaitable<bool> WriteAnswer(Connection& conn, std::string_view out) {
  error_code ec;
  std::size_t n = conn.Stream.write_some(asio::buffer(out), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    n = 0;
  } else if (ec) {
    co_return false;
  }
  if (n == out.size()) co_return true;
  auto [wec, wn] = co_await asio::async_write(conn.Stream, asio::buffer(out.substr(n)), useTuple);
  co_return !wec;
}

Awaitable<void> WriteRefusal(Connection& conn, bhttp::status status,
                             std::chrono::steady_clock::duration writeTimeout) {
  std::string body = std::to_string(static_cast<unsigned>(status)) + " " +
                     std::string(bhttp::obsolete_reason(status));
  Fields fields;
  fields.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  std::string out;
  AppendResponse(out, 11, static_cast<unsigned>(status), fields, body, false, false);
  conn.SetDeadline(std::chrono::steady_clock::now() + writeTimeout);
  co_await asio::async_write(conn.Stream, asio::buffer(out), useTuple);
}

}  // namespace api::http
