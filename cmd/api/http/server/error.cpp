#include "cmd/api/http/server/error.hpp"

#include <cctype>

namespace api::http {

using boost::system::error_code;

namespace {

class ServeCategoryImpl : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "serve"; }
  std::string message(int ev) const override {
    switch (static_cast<ServeErrc>(ev)) {
      case ServeErrc::serverClosed:
        return "http: Server closed";
      case ServeErrc::deadlineExceeded:
        return "context deadline exceeded";
    }
    return "serve error";
  }
};

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

const boost::system::error_category& ServeCategory() {
  static const ServeCategoryImpl category;
  return category;
}

error_code make_error_code(ServeErrc e) { return {static_cast<int>(e), ServeCategory()}; }

Error ErrorFrom(const error_code& ec, std::string_view context) {
  std::string message = lowerFirst(ec.message());
  if (!context.empty()) message = std::string(context) + ": " + message;
  return Error{ec, std::move(message)};
}

}  // namespace api::http
