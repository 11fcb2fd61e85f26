#include "cmd/api/http/request_log.hpp"

#include "cmd/api/http/server/log.hpp"

#include <charconv>
#include <cstdint>
#include <exception>
#include <utility>

namespace api::http {
namespace {

constexpr std::string_view cyan = "\x1b[36m";
constexpr std::string_view green = "\x1b[32m";
constexpr std::string_view yellow = "\x1b[33m";
constexpr std::string_view red = "\x1b[31m";
constexpr std::string_view brightMagenta = "\x1b[35;1m";
constexpr std::string_view brightBlue = "\x1b[34;1m";
constexpr std::string_view brightGreen = "\x1b[32;1m";
constexpr std::string_view brightCyan = "\x1b[36;1m";
constexpr std::string_view brightYellow = "\x1b[33;1m";
constexpr std::string_view brightRed = "\x1b[31;1m";
constexpr std::string_view reset = "\x1b[0m";

void appendUnsigned(std::string& out, std::uint64_t v) {
  char buf[20];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Appends v / 10^prec as a decimal whose fraction drops its trailing zeros, and its point too when
// nothing remains.
void appendDecimal(std::string& out, std::uint64_t v, int prec) {
  char digits[9];
  bool any = false;
  int end = prec;
  for (int i = prec - 1; i >= 0; --i) {
    int digit = static_cast<int>(v % 10);
    v /= 10;
    digits[i] = static_cast<char>('0' + digit);
    if (!any && digit == 0) {
      end = i;
    } else {
      any = true;
    }
  }
  appendUnsigned(out, v);
  if (any) {
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(end));
  }
}

void appendElapsed(std::string& out, std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) {
    out.append("0s");
    return;
  }
  // Negated as unsigned, which is defined even for the most negative count.
  std::uint64_t u = static_cast<std::uint64_t>(ns);
  if (ns < 0) {
    out.push_back('-');
    u = 0 - u;
  }
  constexpr std::uint64_t micro = 1000;
  constexpr std::uint64_t milli = 1000 * micro;
  constexpr std::uint64_t second = 1000 * milli;
  if (u < micro) {
    appendUnsigned(out, u);
    out.append("ns");
  } else if (u < milli) {
    appendDecimal(out, u, 3);
    out.append("\xc2\xb5s");  // U+00B5 MICRO SIGN
  } else if (u < second) {
    appendDecimal(out, u, 6);
    out.append("ms");
  } else {
    std::uint64_t totalSeconds = u / second;
    std::uint64_t minutes = totalSeconds / 60;
    std::uint64_t hours = minutes / 60;
    if (hours > 0) {
      appendUnsigned(out, hours);
      out.push_back('h');
    }
    if (minutes > 0) {
      appendUnsigned(out, minutes % 60);
      out.push_back('m');
    }
    appendDecimal(out, (totalSeconds % 60) * second + u % second, 9);
    out.push_back('s');
  }
}

// The status always has three digits, so "000" marks a handler that answered nothing.
void appendStatus(std::string& out, int status) {
  if (status >= 0 && status < 1000) {
    out.push_back(static_cast<char>('0' + status / 100));
    out.push_back(static_cast<char>('0' + status / 10 % 10));
    out.push_back(static_cast<char>('0' + status % 10));
    return;
  }
  char buf[12];
  auto res = std::to_chars(buf, buf + sizeof buf, status);
  out.append(buf, res.ptr);
}

std::string_view statusColour(int status) {
  if (status < 200) return brightBlue;
  if (status < 300) return brightGreen;
  if (status < 400) return brightCyan;
  if (status < 500) return brightYellow;
  return brightRed;
}

std::string_view elapsedColour(std::chrono::nanoseconds d) {
  using namespace std::chrono_literals;
  if (d < 500ms) return green;
  if (d < 5s) return yellow;
  return red;
}

// Passes everything through, but lets only the first status reach the real writer and notes it
// together with the body size, which is what the log line reports.
class StatusRecorder final : public ResponseWriter {
 public:
  explicit StatusRecorder(ResponseWriter& inner) : inner(inner) {}

  Fields& Header() override { return inner.Header(); }
  void WriteHeader(int statusCode) override {
    if (status != 0) {
      return;
    }
    status = statusCode;
    inner.WriteHeader(statusCode);
  }
  void Write(std::string_view data) override {
    if (status == 0) {
      WriteHeader(200);
    }
    bytes += data.size();
    inner.Write(data);
  }

  int Status() const { return status; }
  std::size_t Bytes() const { return bytes; }

 private:
  ResponseWriter& inner;
  int status = 0;
  std::size_t bytes = 0;
};

void logRequest(const Request& r, const StatusRecorder& recorder,
                std::chrono::steady_clock::duration elapsed, bool colour, LineWriter& log) {
  RequestLogEntry entry;
  entry.Method = r.Method;
  entry.Host = r.Host;
  entry.Target = r.Target;
  entry.Version = r.Version;
  entry.RemoteAddr = r.RemoteAddr;
  entry.Status = recorder.Status();
  entry.Bytes = recorder.Bytes();
  entry.Elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  log.Append(FormatRequestLogLine(entry, colour));
}

// The handler owning next and log is kept by the router for as long as it serves, so holding
// them by reference across the suspension is safe and saves copying them per request. The line is
// made in a plain function, so that a waiting request's frame holds only what the wait needs.
Awaitable<void> serveLogged(const Handler& next, bool colour, LineWriter& log, ResponseWriter& w,
                            Request& r) {
  StatusRecorder recorder(w);
  auto start = std::chrono::steady_clock::now();
  std::exception_ptr failure;
  try {
    co_await next(recorder, r);
  } catch (...) {
    failure = std::current_exception();
  }
  logRequest(r, recorder, std::chrono::steady_clock::now() - start, colour, log);
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace

Middleware RequestLogger(std::shared_ptr<LineWriter> log) {
  // Decided once: whether standard output is a terminal does not change while serving.
  bool colour = StdoutIsCharDevice();
  return [colour, log = std::move(log)](Handler next) -> Handler {
    return [colour, log, next = std::move(next)](ResponseWriter& w, Request& r) {
      return serveLogged(next, colour, *log, w, r);
    };
  };
}

std::string FormatRequestLogLine(const RequestLogEntry& e, bool colour) {
  std::string out;
  auto startColour = [&](std::string_view code) {
    if (colour) out.append(code);
  };
  auto endColour = [&] {
    if (colour) out.append(reset);
  };

  // Escapes, numbers and fixed words never exceed this; only the request's own strings vary.
  out.reserve(160 + e.Method.size() + e.Host.size() + e.Target.size() + e.RemoteAddr.size());

  startColour(cyan);
  out.push_back('"');
  endColour();

  startColour(brightMagenta);
  out.append(e.Method);
  out.push_back(' ');
  endColour();

  startColour(cyan);
  out.append("http://");
  out.append(e.Host);
  out.append(e.Target);
  out.append(" HTTP/");
  appendUnsigned(out, e.Version / 10);
  out.push_back('.');
  appendUnsigned(out, e.Version % 10);
  out.append("\" ");
  endColour();

  out.append("from ");
  out.append(e.RemoteAddr);
  out.append(" - ");

  startColour(statusColour(e.Status));
  appendStatus(out, e.Status);
  endColour();

  startColour(brightBlue);  // the piece begins with its space
  out.push_back(' ');
  appendUnsigned(out, e.Bytes);
  out.push_back('B');
  endColour();

  out.append(" in ");
  startColour(elapsedColour(e.Elapsed));
  appendElapsed(out, e.Elapsed);
  endColour();
  return out;
}

std::string FormatElapsed(std::chrono::nanoseconds d) {
  std::string out;
  appendElapsed(out, d);
  return out;
}

}  // namespace api::http
