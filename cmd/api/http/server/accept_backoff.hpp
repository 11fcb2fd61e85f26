#pragma once

// The pause between accept attempts while they fail for want of descriptors or memory: 5 ms,
// doubling up to 1 s while the failures last, back to 5 ms once an accept goes through. The
// listener's one accept loop holds it and logs each pause.

#include <chrono>
#include <string>
#include <string_view>

namespace api::http {

class AcceptBackoff {
 public:
  // An accept failed for want of resources: how long to wait before the next one.
  std::chrono::milliseconds Failed();
  // An accept went through: the next failure starts over.
  void Succeeded() { delay = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds delay{0};  // 0 while accepts go through
};

// The line a pause logs: "http: Accept error: <error>; retrying in 5ms" ("... in 1s").
std::string AcceptRetryLine(std::string_view error, std::chrono::milliseconds delay);

}  // namespace api::http
