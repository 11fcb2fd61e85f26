#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace api::http::testing {

// Points a file descriptor (standard output or error) somewhere readable until Finish, which puts
// it back and returns what was written. Assertions belong after Finish, or their messages would be
// captured too.
class FdCapture {
 public:
  enum class Into { file, terminal };

  // Throws when a terminal cannot be opened, so callers can skip.
  explicit FdCapture(int fd, Into into = Into::file) : fd(fd) {
    if (into == Into::file) {
      file = std::tmpfile();
      if (file == nullptr) throw std::runtime_error("tmpfile failed");
      target = ::dup(::fileno(file));
    } else {
      openTerminal();
    }
    std::fflush(nullptr);
    saved = ::dup(fd);
    ::dup2(target, fd);
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  ~FdCapture() {
    restore();
    if (target >= 0) ::close(target);
    if (master >= 0) ::close(master);
    if (file != nullptr) std::fclose(file);
  }

  std::string Finish() {
    restore();
    std::string out;
    char buf[4096];
    if (file != nullptr) {
      ::lseek(target, 0, SEEK_SET);
      for (ssize_t n; (n = ::read(target, buf, sizeof buf)) > 0;) out.append(buf, n);
      return out;
    }
    // A terminal keeps no end of file; what was written is already waiting.
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, 200) > 0 && (p.revents & POLLIN) != 0) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, n);
    }
    return out;
  }

 private:
  void openTerminal() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) {
      target = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    }
    if (target < 0) {
      // The destructor does not run for an object whose constructor throws.
      if (master >= 0) ::close(master);
      throw std::runtime_error("no pseudo-terminal");
    }
    // Raw, so that the bytes read back are the bytes written ("\n" is not turned into "\r\n").
    termios t{};
    ::tcgetattr(target, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(target, TCSANOW, &t);
  }

  void restore() {
    if (saved < 0) return;
    std::fflush(nullptr);
    ::dup2(saved, fd);
    ::close(saved);
    saved = -1;
  }

  int fd;
  int saved = -1;
  int target = -1;
  int master = -1;
  std::FILE* file = nullptr;
};

}  // namespace api::http::testing
