#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace api::http {

// Lines are written whole with a single write(2) each, so that lines from different threads never
// interleave, whatever standard output or standard error is connected to.

// "2006/01/02 15:04:05 " in local time, the prefix of every timestamped line.
std::string TimestampPrefix(std::chrono::system_clock::time_point now);
// The prefix for the current second, from a cache of the calling thread's that is formatted again
// only when the second has changed; valid on this thread until its next call.
std::string_view CurrentTimestampPrefix();

// A plain line on standard output, without timestamp ("server listening on :8080").
void PrintLine(std::string_view text);
// A timestamped line on fd; false if it could not be written whole.
bool WriteTimestampedLine(int fd, std::string_view text);
// A timestamped diagnostic line on standard error.
void LogError(std::string_view text);
// LogError, given up on if standard error has had no room for wait: it may be the same pipe as a
// standard output that has stopped taking lines, and the writer that reports that must not stall
// on it too. False if the line was not written whole.
bool LogErrorWithin(std::string_view text, std::chrono::milliseconds wait);

// Writes text to a file descriptor whole, retrying short writes and EINTR; false if a write
// failed.
bool WriteAll(int fd, std::string_view text);

// Whether standard output is a character device (a terminal), which turns on colour.
bool StdoutIsCharDevice();

}  // namespace api::http
