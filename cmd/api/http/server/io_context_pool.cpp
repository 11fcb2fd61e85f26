#include "cmd/api/http/server/io_context_pool.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

#include <pthread.h>
#include <sched.h>

namespace api::http {

namespace asio = boost::asio;

std::size_t UsableCpuCount() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (sched_getaffinity(0, sizeof usable, &usable) == 0 && CPU_COUNT(&usable) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&usable));
  }
  // More CPUs than a cpu_set_t holds, or no affinity to read: every online CPU.
  return std::max(1u, std::thread::hardware_concurrency());
}

IoContextPool::IoContextPool(std::size_t n) {
  if (n == 0) n = 1;
  for (std::size_t i = 0; i < n; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    // Each context's reactor needs descriptors of its own (epoll, eventfd, timerfd). Made now,
    // it cannot fail later, when the process may be out of descriptors and a connection is being
    // accepted onto the context for the first time.
    asio::steady_timer reactorNow(*contexts.back());
  }
  for (auto& ctx : contexts) {
    threads.emplace_back([c = ctx.get()] {
      ::pthread_setname_np(::pthread_self(), workerThreadName);
      auto work = asio::make_work_guard(*c);
      c->run();
    });
  }
}

IoContextPool::~IoContextPool() { Stop(); }

Executor IoContextPool::Next() {
  return contexts[next.fetch_add(1, std::memory_order_relaxed) % contexts.size()]->get_executor();
}

void IoContextPool::Stop() {
  for (auto& ctx : contexts) ctx->stop();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace api::http
