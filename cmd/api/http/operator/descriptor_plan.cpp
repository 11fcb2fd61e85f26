#include "cmd/api/http/operator/descriptor_plan.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace api::http {

DescriptorPlan PlanDescriptors(std::size_t softLimit, std::size_t openNow, bool withOperator) {
  DescriptorPlan plan;
  if (withOperator) {
    plan.OperatorConnections =
        softLimit == 0 ? operatorConnectionsMax
                       : std::clamp<std::size_t>(softLimit / 8, 1, operatorConnectionsMax);
  }
  if (softLimit == 0) return plan;
  std::size_t kept = openNow + ownFilesReserve + plan.OperatorConnections;
  plan.ServiceConnections = softLimit > kept ? softLimit - kept : 1;
  return plan;
}

std::size_t DescriptorSoftLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(rl.rlim_cur);
}

std::size_t OpenDescriptors() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

namespace {

// The table's size as the kernel reports it ("FDSize:" of /proc/self/status), 0 if unknown.
std::size_t descriptorTableSize() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("FDSize:")) return std::stoul(line.substr(7));
  }
  return 0;
}

}  // namespace

std::size_t ReserveDescriptorTable(std::size_t count) {
  std::size_t limit = DescriptorSoftLimit();
  count = std::min(count, descriptorTableReserveMax);
  if (limit != 0) count = std::min(count, limit);
  if (count > 1) {
    // A duplicate placed at the highest slot makes the kernel size the table for it; closed at
    // once, it leaves the table as large. Standard error, output or input, whichever is open.
    for (int fd : {2, 1, 0}) {
      int high = ::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(count - 1));
      if (high >= 0) {
        ::close(high);
        break;
      }
    }
  }
  return descriptorTableSize();
}

}  // namespace api::http
