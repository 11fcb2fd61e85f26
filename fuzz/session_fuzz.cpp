// Fuzzes one connection's input through the real session code, router, stages and limiter.
//
// Each input is the byte stream a client sends on one connection. It goes in through one end of
// a socket pair whose other end the server serves as if it had accepted it; the harness then
// half-closes and reads the answers until the server closes. It aborts (so that libFuzzer keeps
// the input) when:
//   - the connection does not end: no byte moves either way for a few seconds, or it lasts longer
//     than libFuzzer's usual time-out allows;
//   - after the connection has ended, the server keeps its descriptor open, or a limiter the
//     input used still holds tokens or counts waiters (a leaked token or a lost waiter);
//   - the server wrote anything on standard error other than the barrier's line for a handler
//     failure that the input asked for (POST /limit with a limit of 0 or below).
//
// Output: the request log on standard output goes to /dev/null. Standard error is captured per
// input for the check above; libFuzzer and the sanitizers keep the real one. That needs
// libFuzzer's -close_fd_mask=2, which this harness adds when the command line has no
// -close_fd_mask; pass -close_fd_mask=0 to see the server's standard error instead (the check is
// then off).

#include "cmd/api/http/http.hpp"
#include "cmd/api/http/limiter.hpp"
#include "cmd/api/http/server/log.hpp"
#include "cmd/api/http/server/mux.hpp"
#include "cmd/api/http/server/serve.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = api::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::int64_t startLimit = 3;
// No byte moved either way for this long: the connection hangs.
constexpr auto quietBound = 3s;
// The whole exchange; below the -timeout=10 that fuzz/run.sh passes, so that this harness, not
// libFuzzer's alarm, reports a slow connection, with its details.
constexpr auto totalBound = 8s;
// How long the limiters and the server threads may take to settle after the connection ended.
constexpr auto settleBound = 3s;

int realStderr = 2;       // the standard error libFuzzer started with, for this harness's messages
int serverStderr = -1;    // what the server writes on fd 2 during an input, when captured
bool serverWrote = true;  // the last input left something in serverStderr to clear
bool captureDecided = false;

std::string ErrnoText(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

[[noreturn]] void Die(std::string_view what, std::string_view detail = {}) {
  std::string m = "session_fuzz: ";
  m += what;
  m += '\n';
  if (!detail.empty()) {
    m += detail;
    if (m.back() != '\n') m += '\n';
  }
  http::WriteAll(realStderr, m);
  std::abort();
}

std::shared_ptr<http::RateLimiter> NewLimiter(const asio::any_io_executor& ex) {
  auto rl = http::NewMaxConcurrencyRateLimiter(ex, startLimit);
  if (!rl) Die("cannot make a limiter", rl.error().message());
  return std::move(*rl);
}

http::ServiceSettings fuzzSettings() {
  http::ServiceSettings s;
  s.MaxDataDelay = std::chrono::milliseconds(1);  // GET /data draws 0 ms: answers at once
  s.Http.ReadTimeout = 1s;
  // Small enough that inputs of -max_len=65536 reach the 431 and 413 answers.
  s.Http.MaxHeaderBytes = 8 << 10;
  s.Http.MaxBodyBytes = 16 << 10;
  return s;
}

// Made once and never destroyed: the process ends with its threads still parked.
struct Fixture {
  asio::io_context LimiterContext{1};  // where the limiters' manager loops continue
  asio::executor_work_guard<asio::io_context::executor_type> LimiterWork =
      asio::make_work_guard(LimiterContext);
  std::thread LimiterThread{[this] { LimiterContext.run(); }};
  http::IoContextPool Pool{1};
  http::ServiceSettings Settings = fuzzSettings();
  http::Server Server{NewLimiter(LimiterContext.get_executor()), Pool,
                      LimiterContext.get_executor(), Settings};
  std::shared_ptr<http::Mux> Routes = Server.BuildRoutes();
  http::HttpServer Http{Pool, Routes->AsHandler(), Settings.Http};
};
Fixture* fixture = nullptr;

http::Manager& AsManager(const std::shared_ptr<http::RateLimiter>& rl) {
  return static_cast<http::Manager&>(*rl);
}

bool Settled(const std::shared_ptr<http::RateLimiter>& rl) {
  auto& m = AsManager(rl);
  return m.ActiveCount() == 0 && m.NeedToken() == 0;
}

// Waits until everything queued on ctx so far, and what that queues in turn, has run. The
// hand-over lives on this thread's stack and the handlers own nothing: when this returns, nothing
// of it is left to be freed on the other thread, so an input frees what it allocated (libFuzzer
// runs an input again, and may look for leaks, when it did not).
void AwaitQueued(asio::io_context& ctx, const char* name) {
  struct HandOver {
    std::mutex Mutex;
    std::condition_variable Ran;
    bool Done = false;
  } handOver;
  asio::post(ctx, [&ctx, &handOver] {
    asio::post(ctx, [&handOver] {
      std::lock_guard lock(handOver.Mutex);
      handOver.Done = true;
      handOver.Ran.notify_one();  // under the lock: handOver may go as soon as it is released
    });
  });
  std::unique_lock lock(handOver.Mutex);
  if (!handOver.Ran.wait_for(lock, settleBound, [&] { return handOver.Done; })) {
    Die(std::string("the ") + name + " thread did not get to a posted task");
  }
}

std::string Quote(std::string_view bytes, std::size_t max = 512) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (bytes.size() > max) out += "...";
  return out;
}

// Writes the input, half-closes, and reads until the server closes its end.
void Exchange(int fd, const std::uint8_t* data, std::size_t size, std::string& received) {
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) Die(ErrnoText("fcntl"));
  std::size_t sent = 0;
  bool writing = true;
  auto finishWriting = [&] {
    writing = false;
    ::shutdown(fd, SHUT_WR);
  };
  if (size == 0) finishWriting();
  const auto start = Clock::now();
  auto lastProgress = start;
  char buf[16384];
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 20) < 0 && errno != EINTR) Die(ErrnoText("poll"));
    bool progress = false;
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        progress = true;
        if (sent == size) finishWriting();
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        writing = false;  // the server has closed: what it did not read is lost, as on TCP
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        if (received.size() < (1 << 20)) received.append(buf, static_cast<std::size_t>(n));
        progress = true;
      } else if (n == 0 || errno == ECONNRESET) {
        return;  // closed; a reset means the server closed with input of ours unread
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        Die(ErrnoText("recv"));
      }
    }
    const auto now = Clock::now();
    if (progress) lastProgress = now;
    if (now - lastProgress >= quietBound || now - start >= totalBound) {
      Die(now - start >= totalBound ? "the connection did not end in time"
                                     : "the connection hangs: no byte moved either way",
          "sent " + std::to_string(sent) + " of " + std::to_string(size) + " bytes, received " +
              std::to_string(received.size()) + ", answers so far: \"" + Quote(received) + "\"");
    }
  }
}

bool IsDevNull(int fd) {
  struct stat a{}, b{};
  if (fstat(fd, &a) != 0 || stat("/dev/null", &b) != 0) return false;
  return S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

// From here to EndCapture, what the server writes on standard error is kept for the check.
void BeginCapture() {
  if (!captureDecided) {
    captureDecided = true;
    // libFuzzer has by now moved its own output and the sanitizers' off fd 2 (-close_fd_mask=2).
    if (IsDevNull(2)) {
      serverStderr = memfd_create("server-stderr", MFD_CLOEXEC);
      if (serverStderr < 0 || dup2(serverStderr, 2) < 0) Die(ErrnoText("memfd_create/dup2"));
    } else {
      http::WriteAll(realStderr,
                     "session_fuzz: standard error is not captured, so the server's failure lines "
                     "are shown but not checked (run with -close_fd_mask=2 to check them)\n");
    }
  }
  if (serverStderr >= 0 && serverWrote) {
    if (ftruncate(serverStderr, 0) != 0) Die(ErrnoText("ftruncate"));
    lseek(serverStderr, 0, SEEK_SET);
  }
}

// "2006/01/02 15:04:05 ", the prefix of the server's standard error lines (d: a digit).
constexpr std::string_view timestampShape = "dddd/dd/dd dd:dd:dd ";

bool StartsWithTimestamp(std::string_view line) {
  constexpr std::string_view shape = timestampShape;
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Every message must be the barrier's line for an invalid limit; its stack trace follows it on
// lines of their own.
void EndCapture(const std::uint8_t* data, std::size_t size) {
  if (serverStderr < 0) return;
  struct stat st{};
  if (fstat(serverStderr, &st) != 0) Die(ErrnoText("fstat"));
  // Nearly every input writes nothing there: no read, and nothing to clear for the next one.
  serverWrote = st.st_size > 0;
  if (!serverWrote) return;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  ssize_t n = pread(serverStderr, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  std::string_view rest(text);
  while (!rest.empty()) {
    auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    if (!StartsWithTimestamp(line)) continue;  // a stack frame of the message before
    line.remove_prefix(timestampShape.size());
    if (line.starts_with("http: panic serving ") && line.ends_with(": invalid rate limit")) {
      continue;
    }
    Die("the server reported an unexpected failure on standard error",
        text + "input: \"" + Quote({reinterpret_cast<const char*>(data), size}) + "\"");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  realStderr = fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (realStderr < 0) realStderr = 2;
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0 || dup2(devNull, 1) < 0) Die(ErrnoText("/dev/null over standard output"));
  close(devNull);

  bool maskGiven = false;
  for (int i = 1; i < *argc; ++i) {
    if (std::string_view((*argv)[i]).starts_with("-close_fd_mask=")) maskGiven = true;
  }
  if (!maskGiven) {
    static std::string mask = "-close_fd_mask=2";
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    args.push_back(mask.data());
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
  }

  fixture = new Fixture;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = *fixture;
  BeginCapture();
  std::weak_ptr<http::RateLimiter> initial = f.Server.RateLimiter.load();

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) Die(ErrnoText("socketpair"));
  struct stat served{};
  if (fstat(pair[0], &served) != 0) Die(ErrnoText("fstat"));
  {
    http::Socket socket(f.Pool.At(0));
    boost::system::error_code ec;
    socket.assign(asio::ip::tcp::v4(), pair[0], ec);
    if (ec) Die("cannot assign the socket", ec.message());
    f.Http.ServeConnection(std::move(socket));
  }
  std::string received;
  Exchange(pair[1], data, size, received);
  close(pair[1]);

  // The connection has ended on our side. The server closes its descriptor (after draining
  // for at most half a second), and the limiters see the tokens' releases shortly after.
  std::shared_ptr<http::RateLimiter> current = f.Server.RateLimiter.load();
  const auto deadline = Clock::now() + settleBound;
  for (;;) {
    struct stat now{};
    bool closed = fstat(pair[0], &now) != 0 || now.st_ino != served.st_ino;
    auto first = initial.lock();
    bool settled = Settled(current) && (!first || Settled(first));
    if (closed && settled) break;
    if (Clock::now() >= deadline) {
      auto describe = [](const std::shared_ptr<http::RateLimiter>& rl) {
        auto& m = AsManager(rl);
        return std::to_string(m.ActiveCount()) + " active, " + std::to_string(m.NeedToken()) +
               " waiting: " + m.Describe();
      };
      std::string detail = "server's descriptor " + std::string(closed ? "closed" : "still open") +
                           "\ncurrent limiter: " + describe(current);
      if (first && first != current) detail += "\nreplaced limiter: " + describe(first);
      Die(closed ? "a limiter did not settle after the connection ended"
                 : "the server did not close the connection's descriptor",
          detail + "\ninput: \"" + Quote({reinterpret_cast<const char*>(data), size}) + "\"");
    }
    // The close and the releases are queued on the two threads: wait for what they have
    // queued to run, then look again.
    AwaitQueued(f.Pool.At(0), "connection");
    AwaitQueued(f.LimiterContext, "limiter");
  }
  // Let the session finish and the limiter loops run what they queued, so that what they write
  // on standard error belongs to this input.
  AwaitQueued(f.Pool.At(0), "connection");
  AwaitQueued(f.LimiterContext, "limiter");
  EndCapture(data, size);

  // Inputs do not influence each other: one that replaced the limiter leaves a fresh one.
  if (current != initial.lock()) {
    f.Server.RateLimiter.store(NewLimiter(f.LimiterContext.get_executor()));
  }
  return 0;
}
