#pragma once

#include <string>

namespace api::http {

// The data document, serialised once: [{"Item1":"books","Item2":"hotdogs","Item3":"trinkets"}]
const std::string& DataDocument();

}  // namespace api::http
