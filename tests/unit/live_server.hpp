#pragma once

// A whole Server on an ephemeral loopback port and a blocking client that talks to it byte for
// byte, for the tests that drive the service over real connections. Every wait is bounded, so a
// fault ends in a failed assertion, not a hung run.

#include "cmd/api/http/http.hpp"
#include "cmd/api/http/limiter.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/unit/test_support.hpp"

namespace api::http::testing::live {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view dataDocument =
    R"([{"Item1":"books","Item2":"hotdogs","Item3":"trinkets"}])";
inline constexpr std::string_view applicationError = "application error\n";

// How long a client waits for something that should come; far beyond what any answer needs.
inline constexpr auto answerWait = 5s;

[[noreturn]] inline void Fatal(const char* what) {
  std::fprintf(stderr, "server_test: %s\n", what);
  std::abort();
}

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class Pred>
bool Eventually(Pred pred, Clock::duration wait = answerWait) {
  const auto deadline = Clock::now() + wait;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// ---- Client side -------------------------------------------------------------------------------

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One answer as it came over the wire.
struct Answer {
  std::string Version;  // "HTTP/1.1"
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Fields;  // names in lower case
  std::string Body;

  std::size_t Count(std::string_view name) const {
    std::string n = Lower(name);
    return static_cast<std::size_t>(
        std::count_if(Fields.begin(), Fields.end(), [&](const auto& f) { return f.first == n; }));
  }
  // The first value of the field, "" when absent.
  std::string Get(std::string_view name) const {
    std::string n = Lower(name);
    for (const auto& f : Fields) {
      if (f.first == n) return f.second;
    }
    return {};
  }
};

inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
  os << a.Version << " " << a.Status;
  for (const auto& [name, value] : a.Fields) os << " | " << name << ": " << value;
  return os << " | body " << ::testing::PrintToString(a.Body);
}

class Client {
 public:
  explicit Client(unsigned short port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      connectError = errno;
      ::close(fd);
      fd = -1;
      return;
    }
    // Sends that cannot proceed give up instead of blocking the test.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (fd >= 0) ::close(fd);
  }

  bool Connected() const { return fd >= 0; }
  int ConnectError() const { return connectError; }
  unsigned short LocalPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one answer; nullopt, with the reason in Problem(), when the connection closes or no
  // whole answer arrives in time. head: the answer to a HEAD request, which has no body.
  std::optional<Answer> Read(bool head = false, Clock::duration wait = answerWait) {
    const auto deadline = Clock::now() + wait;
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!fillOrExplain(deadline, "before the end of the answer's header")) return std::nullopt;
    }
    Answer a;
    std::istringstream lines(pending.substr(0, end + 2));
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream statusLine(line);
    statusLine >> a.Version >> a.Status;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      auto colon = line.find(':');
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t") + 1);
      a.Fields.emplace_back(Lower(line.substr(0, colon)), value);
    }
    pending.erase(0, end + 4);

    if (head || a.Status / 100 == 1 || a.Status == 204 || a.Status == 304) return a;
    if (a.Count("Transfer-Encoding") != 0) {
      problem = "chunked answers are not expected";
      return std::nullopt;
    }
    if (a.Count("Content-Length") != 0) {
      std::size_t length = std::stoul(a.Get("Content-Length"));
      while (pending.size() < length) {
        if (!fillOrExplain(deadline, "inside the answer's body")) return std::nullopt;
      }
      a.Body = pending.substr(0, length);
      pending.erase(0, length);
      return a;
    }
    // No length: the body runs to the end of the connection.
    for (;;) {
      int got = fill(deadline);
      if (got == 0) break;
      if (got < 0) {
        problem = "nothing ended an answer without length";
        return std::nullopt;
      }
    }
    a.Body = std::exchange(pending, {});
    return a;
  }

  enum class Next { closed, bytes, silent };
  // What the connection does next within wait: close (end of stream or reset), deliver bytes
  // (kept in got), or nothing.
  Next Await(Clock::duration wait, std::string* got = nullptr) {
    if (pending.empty()) {
      int r = fill(Clock::now() + wait);
      if (r == 0) return Next::closed;
      if (r < 0) return Next::silent;
    }
    if (got) *got = pending;
    return Next::bytes;
  }

  const std::string& Problem() const { return problem; }

 private:
  // Appends what arrives before the deadline: 1 when bytes came, 0 when the connection ended,
  // -1 when nothing came in time.
  int fill(Clock::time_point deadline) {
    char buf[65536];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return -1;
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return -1;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        pending.append(buf, static_cast<std::size_t>(n));
        return 1;
      }
      if (n == 0) return 0;
      if (errno == EINTR || errno == EAGAIN) continue;
      reset = errno == ECONNRESET;
      return 0;
    }
  }

  bool fillOrExplain(Clock::time_point deadline, const char* where) {
    int r = fill(deadline);
    if (r > 0) return true;
    problem = std::string(r == 0 ? (reset ? "connection reset " : "connection closed ")
                                 : "nothing more arrived ") +
              where + "; had " + ::testing::PrintToString(pending);
    return false;
  }

  int fd = -1;
  int connectError = 0;
  bool reset = false;
  std::string pending;
  std::string problem;
};

// An HTTP/1.1 request head with Host and the given extra fields (each ending in CRLF).
inline std::string RequestText(std::string_view method, std::string_view target,
                               std::string_view extraFields = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" +
         std::string(extraFields) + "\r\n";
}

inline std::string Get(std::string_view target, std::string_view extraFields = "") {
  return RequestText("GET", target, extraFields);
}

inline std::string PostLimit(std::string_view body) {
  return "POST /limit HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// Sends request on a fresh connection and reads the answer.
inline std::optional<Answer> Exchange(unsigned short port, std::string_view request) {
  Client c(port);
  if (!c.Connected()) {
    ADD_FAILURE() << "cannot connect: " << std::strerror(c.ConnectError());
    return std::nullopt;
  }
  if (!c.Send(request)) {
    ADD_FAILURE() << "cannot send " << ::testing::PrintToString(request);
    return std::nullopt;
  }
  auto a = c.Read();
  if (!a) ADD_FAILURE() << "no answer to " << ::testing::PrintToString(request) << ": "
                        << c.Problem();
  return a;
}

// ---- Server side -------------------------------------------------------------------------------

inline ServiceSettings LoopbackSettings() {
  ServiceSettings s;
  s.Http.Address = {"127.0.0.1", 0};
  return s;
}

// A token of a limiter taken by the test itself: requests behind it wait for as long as the test
// likes. Given back at the latest when it goes out of scope.
class HeldToken {
 public:
  HeldToken(std::shared_ptr<RateLimiter> limiter, TokenRef token)
      : limiter(std::move(limiter)), token(std::move(token)) {}
  HeldToken(HeldToken&&) = default;
  ~HeldToken() { Release(); }
  void Release() {
    if (token) limiter->Release(std::exchange(token, nullptr));
  }

 private:
  std::shared_ptr<RateLimiter> limiter;
  TokenRef token;
};

// A whole Server on an ephemeral loopback port: the limiter loops on a context and thread of
// their own, connections on a pool of two threads, as the service runs them.
class LiveServer {
 public:
  explicit LiveServer(std::int64_t limit = 10, ServiceSettings settings = LoopbackSettings())
      : work(asio::make_work_guard(loopContext)) {
    loopThread = std::thread([this] {
      loopContext.run();
      loopEnded.set_value();
    });
    pool = std::make_unique<IoContextPool>(2);
    auto rl = NewMaxConcurrencyRateLimiter(loopContext.get_executor(), limit);
    if (!rl) Fatal("no limiter for the server");
    server = std::make_unique<Server>(*rl, *pool, loopContext.get_executor(), settings);
    auto bound = listening.get_future();
    run = asio::co_spawn(loopContext,
                         server->Run([this](unsigned short p) { listening.set_value(p); }),
                         asio::use_future);
    for (int i = 0; i < 500 && port == 0; ++i) {
      if (bound.wait_for(10ms) == std::future_status::ready) port = bound.get();
      if (run.wait_for(0s) == std::future_status::ready) break;
    }
    if (port == 0) ADD_FAILURE() << "the server did not start listening";
  }
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  ~LiveServer() {
    if (!stopped) {
      auto [ec, took] = Shutdown(2s);
      if (ec) ADD_FAILURE() << "shutdown at the end of the test: " << ec.message();
    }
    // A test may have taken Run's result already.
    if (run.valid() && run.wait_for(answerWait) != std::future_status::ready) {
      Fatal("Run did not end");
    }
    pool->Stop();
    pool.reset();
    server.reset();
    // Once nothing refers to a limiter, its loop ends; the context then runs out of work.
    work.reset();
    if (loopEnded.get_future().wait_for(answerWait) != std::future_status::ready) {
      ADD_FAILURE() << "a limiter loop still runs after the server is gone";
      loopContext.stop();
    }
    loopThread.join();
  }

  unsigned short Port() const { return port; }
  Server& Record() { return *server; }
  // Writes out the request-log lines of the requests so far, for a test that reads standard
  // output: they are otherwise written a few milliseconds after their answers.
  void FlushLog() { server->FlushRequestLog(); }
  std::shared_ptr<RateLimiter> CurrentLimiter() { return server->RateLimiter.load(); }
  static RateLimiter& Of(const std::shared_ptr<RateLimiter>& rl) { return *rl; }

  // Whether every token of the current limiter is back and nobody waits, once its loop has
  // processed the releases.
  bool AllTokensBack() {
    auto rl = CurrentLimiter();
    return Eventually([&] { return Of(rl).ActiveCount() == 0 && Of(rl).NeedToken() == 0; });
  }

  struct Stopped {
    error_code Error;
    Clock::duration Took;
  };
  Stopped Shutdown(Clock::duration deadline) {
    const auto start = Clock::now();
    auto done = asio::co_spawn(loopContext, server->Shutdown(start + deadline), asio::use_future);
    if (done.wait_for(deadline + 10s) != std::future_status::ready) Fatal("Shutdown hangs");
    Stopped s{done.get(), Clock::now() - start};
    stopped = !s.Error;
    return s;
  }
  std::future<Error>& RunResult() { return run; }

  // Takes a token of the current limiter for the test.
  HeldToken Hold() {
    auto rl = CurrentLimiter();
    auto granted = asio::co_spawn(
        loopContext,
        [rl]() -> Awaitable<boost::system::result<TokenRef>> { co_return co_await rl->Acquire(); },
        asio::use_future);
    if (granted.wait_for(answerWait) != std::future_status::ready) Fatal("no token for the test");
    auto token = granted.get();
    if (!token) Fatal("the limiter failed the test's acquire");
    return HeldToken(rl, *token);
  }

 private:
  asio::io_context loopContext;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::promise<void> loopEnded;
  std::thread loopThread;
  std::unique_ptr<IoContextPool> pool;
  std::unique_ptr<Server> server;
  std::promise<unsigned short> listening;
  std::future<Error> run;
  unsigned short port = 0;
  bool stopped = false;
};

// Samples a limiter from a thread of its own until stopped: the most tokens active at once and
// the most acquirers waiting at once.
class Sampler {
 public:
  explicit Sampler(std::shared_ptr<RateLimiter> rl) : rl(std::move(rl)) {
    thread = std::thread([this] {
      RateLimiter& m = LiveServer::Of(this->rl);
      for (int i = 0; i < 200000 && !stop; ++i) {
        maxActive = std::max<std::size_t>(maxActive, m.ActiveCount());
        maxWaiting = std::max<std::int64_t>(maxWaiting, m.NeedToken());
        std::this_thread::sleep_for(100us);
      }
    });
  }
  ~Sampler() { Stop(); }
  void Stop() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  std::size_t MaxActive() const { return maxActive; }
  std::int64_t MaxWaiting() const { return maxWaiting; }

 private:
  std::shared_ptr<RateLimiter> rl;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> maxActive{0};
  std::atomic<std::int64_t> maxWaiting{0};
  std::thread thread;
};

// n clients that have each sent GET /data and wait in limiter's line; empty if they did not all
// get there.
inline std::vector<std::unique_ptr<Client>> WaitingClients(unsigned short port,
                                                           const std::shared_ptr<RateLimiter>& rl,
                                                           int n) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    if (!clients.back()->Send(Get("/data"))) return {};
  }
  if (!Eventually([&] { return rl->NeedToken() == n; })) return {};
  return clients;
}

// The request-log lines of GET /data (Host "test") in what standard output got.
inline std::size_t DataLines(const std::string& logged) {
  std::size_t lines = 0;
  for (const auto& l : Lines(logged)) {
    lines += l.find("\"GET http://test/data HTTP/1.1\" from ") != std::string::npos;
  }
  return lines;
}

// Sends each request on a connection of its own, all before reading any answer, so that the
// server has them all in hand at once; then reads the answers.
inline std::vector<std::optional<Answer>> Concurrently(unsigned short port,
                                                const std::vector<std::string>& requests) {
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    clients.push_back(std::make_unique<Client>(port));
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (clients[i]->Connected()) clients[i]->Send(requests[i]);
  }
  std::vector<std::optional<Answer>> answers;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    bool head = requests[i].starts_with("HEAD ");
    answers.push_back(clients[i]->Connected() ? clients[i]->Read(head) : std::nullopt);
    if (!answers.back()) {
      ADD_FAILURE() << "no answer to " << ::testing::PrintToString(requests[i]) << ": "
                    << clients[i]->Problem();
    }
  }
  return answers;
}

inline bool IsFaultAnswer(const Answer& a) {
  return a.Status == 500 && a.Body == applicationError &&
         a.Get("Content-Type") == "text/plain; charset=utf-8" &&
         a.Get("X-Content-Type-Options") == "nosniff";
}

}  // namespace api::http::testing::live
