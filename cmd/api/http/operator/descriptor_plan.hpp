#pragma once

// How the descriptors the process may open (RLIMIT_NOFILE, soft) are shared between its two
// listeners, so that neither can take the other's: connections of the service's port stop short
// of the limit by the operator listener's cap and a reserve for the process's own files (the
// /proc reads of a scrape, the listeners, the threads' event descriptors); the operator listener
// has a cap of its own.

#include <cstddef>

namespace api::http {

// Descriptors kept for the process's own files, beside the operator listener's connections.
inline constexpr std::size_t ownFilesReserve = 64;
// The most connections the operator listener holds: enough for every prober and scraper of a
// fleet, an eighth of the limit where that is less.
inline constexpr std::size_t operatorConnectionsMax = 1024;

struct DescriptorPlan {
  std::size_t OperatorConnections = 0;  // 0 without an operator listener
  std::size_t ServiceConnections = 0;   // 0: no cap (an unlimited soft limit)
};

// softLimit: the soft limit, 0 for none; openNow: descriptors open before the listeners start.
// The service gets at least one connection, however small the limit.
DescriptorPlan PlanDescriptors(std::size_t softLimit, std::size_t openNow, bool withOperator);

// The soft limit on descriptors (0 for none) and the descriptors open now, of this process.
std::size_t DescriptorSoftLimit();
std::size_t OpenDescriptors();

}  // namespace api::http
