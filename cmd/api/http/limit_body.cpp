#include "cmd/api/http/limit_body.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <optional>
#include <utility>

namespace api::http {

namespace {

// A SAX handler that keeps only what POST /limit needs, so duplicate keys are seen one by one.
class LimitBodyHandler {
 public:
  // NOLINTBEGIN(readability-identifier-naming): the names boost::json::basic_parser requires of
  // its handler, here and in the on_* block below.
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_key_size = -1;
  static constexpr std::size_t max_string_size = -1;

  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;
  // NOLINTEND(readability-identifier-naming)

  std::int64_t Limit = 0;
  std::optional<std::string> TypeError;  // the first value that could not be decoded

  // NOLINTBEGIN(readability-identifier-naming): boost::json::basic_parser's handler names.
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return container("object"); }
  bool on_object_end(std::size_t, error_code&) { return leave(); }
  bool on_array_begin(error_code&) { return container("array"); }
  bool on_array_end(std::size_t, error_code&) { return leave(); }
  bool on_key_part(string_view s, std::size_t, error_code&) { return keyPart(s); }
  bool on_key(string_view s, std::size_t, error_code&) {
    keyPart(s);
    valueIsLimit = depth == 1 && key == "limit";
    key.clear();
    keyTooLong = false;
    return true;
  }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) { return scalar("string"); }
  bool on_number_part(string_view s, error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, string_view, error_code&) {
    number.clear();
    if (takeValue("number")) Limit = i;
    return true;
  }
  bool on_uint64(std::uint64_t, string_view, error_code&) {
    number.clear();
    if (takeValue("number")) fail("limit: number out of range");
    return true;
  }
  bool on_double(double, string_view s, error_code&) {
    number.append(s.data(), s.size());
    bool integral = number.find_first_of(".eE") == std::string::npos;
    number.clear();
    if (takeValue("number")) {
      fail(integral ? "limit: number out of range" : "limit: number is not an integer");
    }
    return true;
  }
  bool on_bool(bool, error_code&) { return scalar("bool"); }
  bool on_null(error_code&) {
    // null decodes to nothing: the limit keeps what it had.
    if (depth == 0) return true;
    valueIsLimit = false;
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
  // NOLINTEND(readability-identifier-naming)

 private:
  // Whether the value that starts here is the limit; a top-level value other than an object
  // fails the body.
  bool takeValue(const char* kind) {
    if (depth == 0) {
      fail(std::string("body: ") + kind + " is not an object");
      return false;
    }
    bool isLimit = depth == 1 && valueIsLimit;
    valueIsLimit = false;
    return isLimit;
  }
  bool scalar(const char* kind) {
    if (takeValue(kind)) fail(std::string("limit: ") + kind + " is not an integer");
    return true;
  }
  bool container(const char* kind) {
    if (depth > 0 || std::string_view(kind) != "object") scalar(kind);
    ++depth;
    return true;
  }
  bool leave() {
    --depth;
    return true;
  }
  bool keyPart(string_view s) {
    // Only a five-letter key can match; longer ones need not be kept.
    if (keyTooLong || key.size() + s.size() > 5) {
      keyTooLong = true;
      key.clear();
      return true;
    }
    for (char c : s) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return true;
  }
  void fail(std::string message) {
    if (!TypeError) TypeError = std::move(message);
  }

  std::size_t depth = 0;
  bool valueIsLimit = false;
  std::string key;
  bool keyTooLong = false;
  std::string number;
};

}  // namespace

LimitBody DecodeLimitBody(std::string_view body) {
  boost::json::basic_parser<LimitBodyHandler> parser{boost::json::parse_options{}};
  boost::system::error_code ec;
  std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (ec == boost::json::error::incomplete) return {0, "unexpected end of input"};
  if (ec == boost::json::error::too_deep) {
    return {0, "nesting too deep at offset " + std::to_string(used)};
  }
  // The parser stops at the end of the document; only white space may follow it.
  if (!ec) {
    used = std::min(body.find_first_not_of(" \t\r\n", used), body.size());
    if (used != body.size()) ec = boost::json::error::extra_data;
  }
  if (ec) return {0, "syntax error at offset " + std::to_string(used)};
  if (parser.handler().TypeError) return {0, *parser.handler().TypeError};
  return {parser.handler().Limit, {}};
}

}  // namespace api::http
