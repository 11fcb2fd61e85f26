#include "cmd/api/http/random.hpp"

#include <mutex>
#include <random>
#include <stdexcept>

namespace api::http::random {
namespace {

struct Generator {
  std::mutex Lock;
  std::mt19937_64 Engine;  // default state on purpose: runs repeat their draws
};

// Built on first use, so that draws made during static initialisation elsewhere are still safe.
Generator& generator() {
  static Generator g;
  return g;
}

}  // namespace

void Seed(std::uint64_t seed) {
  Generator& g = generator();
  std::lock_guard guard(g.Lock);
  g.Engine.seed(seed);
}

std::int64_t IntN(std::int64_t n) {
  if (n <= 0) {
    throw std::invalid_argument("random::IntN: n must be positive");
  }
  const auto bound = static_cast<std::uint64_t>(n);
  // Draws below 2^64 mod n are rejected: what remains is a whole number of copies of [0, n), so
  // the remainder is unbiased. The standard distributions are avoided because their algorithm
  // differs between library versions, and the sequence should not.
  const std::uint64_t reject = (0 - bound) % bound;
  Generator& g = generator();
  std::lock_guard guard(g.Lock);
  for (;;) {
    std::uint64_t x = g.Engine();
    if (x >= reject) {
      return static_cast<std::int64_t>(x % bound);
    }
  }
}

float Float32() {
  Generator& g = generator();
  std::uint64_t x;
  {
    std::lock_guard guard(g.Lock);
    x = g.Engine();
  }
  // A float holds 24 significant bits, so 24 bits scaled by 2^-24 are exact and never round up
  // to 1.
  return static_cast<float>(x >> 40) * 0x1p-24f;
}

}  // namespace api::http::random
