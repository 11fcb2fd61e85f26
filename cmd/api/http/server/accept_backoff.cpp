#include "cmd/api/http/server/accept_backoff.hpp"

#include <algorithm>

namespace api::http {

std::chrono::milliseconds AcceptBackoff::Failed() {
  delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                             : std::min(delay * 2, std::chrono::milliseconds(1000));
  return delay;
}

std::string AcceptRetryLine(std::string_view error, std::chrono::milliseconds delay) {
  std::string text = delay.count() < 1000 ? std::to_string(delay.count()) + "ms"
                                          : std::to_string(delay.count() / 1000) + "s";
  return "http: Accept error: " + std::string(error) + "; retrying in " + text;
}

}  // namespace api::http
