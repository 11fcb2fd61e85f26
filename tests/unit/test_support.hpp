#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace api::http {

// Runs every ready handler until none is left; returns how many ran.
inline std::size_t Drain(boost::asio::io_context& ctx) {
  ctx.restart();
  std::size_t n = 0;
  while (std::size_t k = ctx.poll()) n += k;
  return n;
}

// The lines of a text, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace api::http
