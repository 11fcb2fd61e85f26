#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace api::http {

// Lines are written whole with a single write(2) each (up to PIPE_BUF bytes, longer ones in pieces
// of that size), so that lines from different threads never interleave, whatever standard output
// or standard error is connected to.

// "2006/01/02 15:04:05 " in local time, the prefix of every timestamped line.
std::string TimestampPrefix(std::chrono::system_clock::time_point now);
// The prefix for the current second, from a cache of the calling thread's that is formatted again
// only when the second has changed; valid on this thread until its next call.
std::string_view CurrentTimestampPrefix();

// A plain line on standard output, without timestamp ("server listening on :8080"); given up on if
// standard output has no room for it within 0.1 s (a reader that has stopped).
void PrintLine(std::string_view text);
// A timestamped line on fd, however long the stream takes; false if it could not be written whole.
bool WriteTimestampedLine(int fd, std::string_view text);
// A timestamped diagnostic line on standard error; given up on, as PrintLine, after 0.1 s without
// room: standard error may be a pipe whose reader has stopped, even the one standard output is.
void LogError(std::string_view text);
// LogError with a wait of the caller's; false if the line was not written whole.
bool LogErrorWithin(std::string_view text, std::chrono::milliseconds wait);

// Writes text to a file descriptor whole, retrying short writes and EINTR; false if a write
// failed.
bool WriteAll(int fd, std::string_view text);

// Whether standard output is a character device (a terminal), which turns on colour.
bool StdoutIsCharDevice();

}  // namespace api::http
