#pragma once

#include <chrono>
#include <string>

namespace api::http {

// The delay of one GET /data: a whole number of milliseconds drawn uniformly from [0, below) by
// the process's one generator (random.hpp), so that a seed fixes the delays of a run.
std::chrono::milliseconds DrawDataDelay(std::chrono::milliseconds below);

// The data document, serialised once: [{"Item1":"books","Item2":"hotdogs","Item3":"trinkets"}]
const std::string& DataDocument();

}  // namespace api::http
