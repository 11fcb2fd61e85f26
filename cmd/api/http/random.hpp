#pragma once

#include <cstdint>

namespace api::http {

// The process-wide pseudo-random generator shared by the data handler and the fault stage. It is
// never seeded: every start begins from the same fixed state, so a run's sequence of delays and
// fault draws repeats for the same order of calls. Draws are serialised by one lock.
namespace random {

// A whole number drawn uniformly from [0, n); n must be positive.
std::int64_t IntN(std::int64_t n);
// A float drawn uniformly from [0, 1).
float Float32();

}  // namespace random
}  // namespace api::http
