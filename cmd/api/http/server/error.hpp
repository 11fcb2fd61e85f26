#pragma once

// The HTTP layer's error vocabulary: its own codes, and error values with the message to show.

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>
#include <type_traits>

namespace api::http {

enum class ServeErrc {
  serverClosed = 1,  // "http: Server closed"
  deadlineExceeded,  // "context deadline exceeded"
};
const boost::system::error_category& ServeCategory();
boost::system::error_code make_error_code(ServeErrc e);

// An error value: the code to test against and the message to show.
struct Error {
  boost::system::error_code Code;
  std::string Message;
  explicit operator bool() const { return static_cast<bool>(Code); }
};
// The code's own message, lower-case as this system writes error messages.
Error ErrorFrom(const boost::system::error_code& ec, std::string_view context = {});

}  // namespace api::http

namespace boost::system {
template <>
struct is_error_code_enum<api::http::ServeErrc> : std::true_type {};
}  // namespace boost::system
