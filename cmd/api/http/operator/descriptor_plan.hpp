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

// The most descriptor slots reserved ahead: a table of this many costs the kernel half a MiB,
// where an unbounded or very high limit would cost it megabytes for connections that may never come.
inline constexpr std::size_t descriptorTableReserveMax = 1 << 16;

// Grows this process's descriptor table now to hold count descriptors (at most
// descriptorTableReserveMax, and below the soft limit). Called while the process has one thread:
// once the worker threads run, every doubling of the table makes the accept that needs it wait
// for an RCU grace period, 14-32 ms each, measured six times in the first half second of a burst
// of 10,000 connections. Returns the slots the table now has, from /proc/self/status (0 where
// that cannot be read).
std::size_t ReserveDescriptorTable(std::size_t count);

}  // namespace api::http
