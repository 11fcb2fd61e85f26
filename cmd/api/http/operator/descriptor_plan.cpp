#include "cmd/api/http/operator/descriptor_plan.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <sys/resource.h>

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

}  // namespace api::http
