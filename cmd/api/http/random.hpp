#pragma once

#include <cstdint>

namespace api::http {

// The process-wide pseudo-random generator shared by the data handler and the fault stage. Unless
// told otherwise (--random-seed) every start begins from the same fixed state, so a run's
// sequence of delays and fault draws repeats for the same order of calls. Draws are serialised by
// one lock.
namespace random {

// Starts the generator over from the state that seed gives: runs started with different seeds
// draw independently of each other, runs with the same one repeat each other as unseeded runs do.
void Seed(std::uint64_t seed);

// A whole number drawn uniformly from [0, n); n must be positive.
std::int64_t IntN(std::int64_t n);
// A float drawn uniformly from [0, 1).
float Float32();

}  // namespace random
}  // namespace api::http
