#pragma once

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace api::http::testing {

// While it lives, standard output is a pipe whose reader has gone: every write fails with EPIPE,
// and SIGPIPE is ignored so that the failure comes back as a value.
class RefusingStdout {
 public:
  RefusingStdout() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    ::close(fds[0]);
    oldPipe = std::signal(SIGPIPE, SIG_IGN);
    std::fflush(stdout);
    saved = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
  }
  RefusingStdout(const RefusingStdout&) = delete;
  RefusingStdout& operator=(const RefusingStdout&) = delete;
  ~RefusingStdout() {
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::signal(SIGPIPE, oldPipe);
  }

 private:
  int saved = -1;
  void (*oldPipe)(int) = SIG_DFL;
};

}  // namespace api::http::testing
