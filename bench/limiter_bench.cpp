// Acquire + release cycles per second through the real limiter (NewMaxConcurrencyRateLimiter).
//
// Many coroutine tasks contend for few tokens; each loops
//     auto t = co_await rl->Acquire(); rl->Release(*t);
// and every completed cycle is counted. The tasks are spread round-robin over an IoContextPool of
// N threads (one io_context per thread, as the service spreads connections). The limiter's loop
// executor (where its manager loop runs whenever it does not run on a sender's thread) is either
// an io_context of its own, run by one extra thread, as in the service, where it is the main
// thread's io_context ("dedicated"), or the pool's first io_context ("shared"); with one pool
// thread the shared variant puts everything on a single thread.
//
// This is a plain program rather than a Google Benchmark: each figure is one fixed-time run of a
// whole system of threads (start pool and tasks, warm up, count for a fixed time, wind down),
// which fits Google Benchmark's per-iteration timing loop badly.
//
// Usage: limiter_bench [--seconds S] [--warmup S] [--threads 1,4,15] [--case a|b|ab]
//                      [--loop dedicated|shared|both] [--repeat N]
// With --repeat N every configuration runs N times and the median is shown with the range.

#include "cmd/api/http/limiter.hpp"
#include "cmd/api/http/server/io_context_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace api::http;
using Clock = std::chrono::steady_clock;

namespace {

struct Case {
  char name;
  std::int64_t limit;
  int tasks;
  // Twice the cycles/s of the channel-based reference measured on this machine, at 1, 4 and
  // 15 threads.
  double target[3];
};

constexpr Case cases[] = {
    {'a', 10, 100, {490e3, 354e3, 334e3}},
    {'b', 100, 10000, {404e3, 260e3, 304e3}},
};

double TargetFor(const Case& c, std::size_t threads) {
  if (threads <= 1) return c.target[0];
  if (threads <= 4) return c.target[1];
  return c.target[2];
}

// One counter per pool thread, each on its own cache line, written by that thread's tasks.
struct alignas(64) Counter {
  std::atomic<std::uint64_t> cycles{0};
};

struct Shared {
  std::atomic<bool> stop{false};
  std::atomic<int> finished{0};
  std::atomic<int> failures{0};
  std::vector<Counter> counters;
  explicit Shared(std::size_t n) : counters(n) {}
  std::uint64_t Total() const {
    std::uint64_t sum = 0;
    for (const auto& c : counters) sum += c.cycles.load(std::memory_order_relaxed);
    return sum;
  }
};

Awaitable<void> Contend(std::shared_ptr<RateLimiter> rl, Shared& s, Counter& mine) {
  while (!s.stop.load(std::memory_order_relaxed)) {
    auto t = co_await rl->Acquire();
    if (!t) {
      s.failures.fetch_add(1);
      break;
    }
    rl->Release(*t);
    // Uncontended as long as the task resumes on its own thread; an atomic add keeps the count
    // right even if it does not.
    mine.cycles.fetch_add(1, std::memory_order_relaxed);
  }
  s.finished.fetch_add(1);
}

template <class Pred>
bool WaitFor(Pred pred, Clock::duration limit) {
  auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Outcome {
  double cyclesPerSec = 0;
  std::uint64_t cycles = 0;
  double seconds = 0;
  double drainSeconds = 0;
  std::string problem;  // empty when the run ended cleanly
};

Outcome RunOnce(const Case& c, std::size_t threads, bool sharedLoop, double warmupS,
                double measureS) {
  Outcome out;
  IoContextPool pool(threads);
  std::optional<asio::io_context> loopContext;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> loopWork;
  std::thread loopThread;
  asio::any_io_executor loopExecutor;
  if (sharedLoop) {
    loopExecutor = pool.At(0).get_executor();
  } else {
    loopContext.emplace(1);
    loopWork.emplace(loopContext->get_executor());
    loopExecutor = loopContext->get_executor();
    loopThread = std::thread([&] { loopContext->run(); });
  }

  Shared s(threads);
  auto made = NewMaxConcurrencyRateLimiter(loopExecutor, c.limit);
  if (!made) {
    out.problem = "limiter: " + made.error().message();
    std::fprintf(stderr, "%s\n", out.problem.c_str());
    std::_Exit(2);
  }
  std::shared_ptr<RateLimiter> rl = std::move(*made);
  auto* manager = dynamic_cast<Manager*>(rl.get());
  std::weak_ptr<Manager> alive = manager ? manager->weak_from_this() : std::weak_ptr<Manager>();

  for (int i = 0; i < c.tasks; ++i) {
    // Next() goes round-robin from 0, so task i runs on pool thread i % threads.
    auto ex = pool.Next();
    asio::co_spawn(ex, Contend(rl, s, s.counters[static_cast<std::size_t>(i) % threads]),
                   asio::detached);
  }

  std::this_thread::sleep_for(std::chrono::duration<double>(warmupS));
  auto c0 = s.Total();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(measureS));
  auto c1 = s.Total();
  auto t1 = Clock::now();
  out.cycles = c1 - c0;
  out.seconds = std::chrono::duration<double>(t1 - t0).count();
  out.cyclesPerSec = static_cast<double>(out.cycles) / out.seconds;

  // Wind down: every task finishes its cycle and leaves; the waiters get the tokens the leavers
  // give back, so all of them leave.
  s.stop = true;
  auto d0 = Clock::now();
  bool drained = WaitFor([&] { return s.finished.load() == c.tasks; }, std::chrono::seconds(20));
  out.drainSeconds = std::chrono::duration<double>(Clock::now() - d0).count();
  if (!drained) {
    std::fprintf(stderr, "case %c, %zu threads: only %d of %d tasks ended within 20 s\n", c.name,
                 threads, s.finished.load(), c.tasks);
    std::_Exit(3);  // tasks still parked in the limiter: tearing it down under them is unsafe
  }
  if (s.failures.load() != 0) out.problem += " acquire-failures=" + std::to_string(s.failures);
  if (manager) {
    // The releases are taken by the loop shortly after they are sent.
    bool settled = WaitFor([&] { return manager->ActiveCount() == 0 && manager->NeedToken() == 0; },
                           std::chrono::seconds(5));
    if (!settled) {
      out.problem += " left-active=" + std::to_string(manager->ActiveCount()) +
                     " left-waiting=" + std::to_string(manager->NeedToken());
    }
  }
  rl.reset();  // the last reference: the limiter is freed once its loop lets go of it
  if (!WaitFor([&] { return alive.expired(); }, std::chrono::seconds(5))) {
    out.problem += " limiter-not-freed";
  }
  if (loopThread.joinable()) {
    loopWork.reset();
    loopThread.join();  // run() returns once the loop's last handler is gone
  }
  pool.Stop();
  return out;
}

std::vector<std::size_t> ParseList(const char* s) {
  std::vector<std::size_t> v;
  for (const char* p = s; *p;) {
    char* end = nullptr;
    unsigned long n = std::strtoul(p, &end, 10);
    if (end == p) break;
    if (n > 0) v.push_back(n);
    p = *end ? end + 1 : end;
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  double measureS = 2.0;
  double warmupS = 0.3;
  int repeat = 1;
  std::size_t all = api::http::UsableCpuCount();
  std::vector<std::size_t> threadCounts = {1, 4, all};
  std::string whichCases = "ab";
  std::string loops = "both";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(64);
      }
      return argv[++i];
    };
    if (a == "--seconds") {
      measureS = std::atof(value());
    } else if (a == "--warmup") {
      warmupS = std::atof(value());
    } else if (a == "--threads") {
      threadCounts = ParseList(value());
    } else if (a == "--case") {
      whichCases = value();
    } else if (a == "--loop") {
      loops = value();
    } else if (a == "--repeat") {
      repeat = std::atoi(value());
    } else {
      std::fprintf(stderr,
                   "usage: %s [--seconds S] [--warmup S] [--threads 1,4,N] [--case a|b|ab] "
                   "[--loop dedicated|shared|both] [--repeat N]\n",
                   argv[0]);
      return 64;
    }
  }
  // Bounded: each run is at most warm-up + measurement + a bounded wind-down.
  if (measureS <= 0 || measureS > 60 || warmupS < 0 || warmupS > 10 || threadCounts.empty() ||
      repeat < 1 || repeat > 20) {
    std::fprintf(stderr,
                 "seconds must be in (0, 60], warm-up in [0, 10], repeat in [1, 20], threads "
                 "non-empty\n");
    return 64;
  }

  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("limiter acquire+release cycles/s; %.1f s measured after %.1f s warm-up, median of "
              "%d; nproc=%zu; load average at start: %s\n",
              measureS, warmupS, repeat, all, load.c_str());
  std::printf("loop: dedicated = limiter loop executor is an io_context of its own with one "
              "thread; shared = the pool's first io_context\n");
  std::printf("target = twice the channel-based reference (its 15-thread figure for > 4 "
              "threads)\n\n");
  std::printf("%-4s %5s %6s %7s %-9s %10s %10s %10s %10s %6s %8s  %s\n", "case", "limit", "tasks",
              "threads", "loop", "cycles/s", "min", "max", "target", "x", "drain-ms", "status");
  bool allClean = true;
  for (const auto& c : cases) {
    if (whichCases.find(c.name) == std::string::npos) continue;
    for (auto n : threadCounts) {
      for (int shared = 0; shared < 2; ++shared) {
        if (loops == "dedicated" && shared) continue;
        if (loops == "shared" && !shared) continue;
        std::vector<double> rates;
        double drainMs = 0;
        std::string problems;
        for (int r = 0; r < repeat; ++r) {
          auto o = RunOnce(c, n, shared != 0, warmupS, measureS);
          rates.push_back(o.cyclesPerSec);
          drainMs = std::max(drainMs, o.drainSeconds * 1e3);
          problems += o.problem;
        }
        std::sort(rates.begin(), rates.end());
        double median = rates.size() % 2 ? rates[rates.size() / 2]
                                         : (rates[rates.size() / 2 - 1] + rates[rates.size() / 2]) / 2;
        double target = TargetFor(c, n);
        allClean = allClean && problems.empty();
        std::printf("%-4c %5lld %6d %7zu %-9s %10.0f %10.0f %10.0f %10.0f %6.2f %8.1f  %s\n", c.name,
                    static_cast<long long>(c.limit), c.tasks, n, shared ? "shared" : "dedicated",
                    median, rates.front(), rates.back(), target, median / target, drainMs,
                    problems.empty() ? "clean" : problems.c_str());
        std::fflush(stdout);
      }
    }
  }
  return allClean ? 0 : 1;
}
