#include "cmd/api/http/server/request_checks.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <cctype>
#include <vector>

namespace api::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// A parse error of the request itself, as opposed to the peer going away or the deadline passing.
bool isMalformed(const error_code& ec) {
  static const auto& parseCategory = error_code(bhttp::error::end_of_stream).category();
  return ec.category() == parseCategory && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message;
}

// Adds the codings of one Transfer-Encoding value, read with the token_list that Beast's parser
// uses to decide whether the body is chunked, and says whether the list reached the value's end.
// A token_list stops quietly at the first byte that cannot continue a list of tokens (a parameter,
// a quote, a space inside a coding), and the parser takes "chunked;x=1" or "chunked gzip" as
// chunked that way: a value cut short must not pass for the codings before the cut.
bool appendCodings(std::string_view value, std::vector<std::string_view>& codings) {
  std::size_t readTo = 0;
  for (std::string_view coding : bhttp::token_list{value}) {
    codings.push_back(coding);
    readTo = static_cast<std::size_t>(coding.data() + coding.size() - value.data());
  }
  return value.find_first_not_of(", \t", readTo) == std::string_view::npos;
}

}  // namespace

bool RoutingPath(std::string_view target, std::string& path) {
  auto cut = target.find('?');
  std::string_view p = target.substr(0, cut);
  if (p.empty()) return false;
  if (p.front() == '/' || p == "*") {
    path.assign(p);
    return true;
  }
  auto scheme = p.find("://");
  if (scheme == std::string_view::npos) return false;
  for (char c : p.substr(0, scheme)) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  }
  auto slash = p.find('/', scheme + 3);
  path.assign(slash == std::string_view::npos ? std::string_view("/") : p.substr(slash));
  return true;
}

bool HeadIsClean(std::string_view head) {
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] != '\n') continue;
    if (i == 0 || head[i - 1] != '\r') return false;
    if (i + 1 < head.size() && (head[i + 1] == ' ' || head[i + 1] == '\t')) return false;
  }
  return true;
}

bool HasBareLineEnd(std::string_view data, std::size_t from) {
  for (std::size_t i = from; i < data.size(); ++i) {
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) return true;
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] != '\n') return true;
  }
  return false;
}

bool HasControlBytes(std::string_view bytes) {
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\r' && c != '\n' && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

bool IsValidHost(std::string_view host) {
  if (host.empty()) return true;
  std::string_view port;
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
    if (!rest.empty() && port.empty()) return false;
  } else {
    auto colon = host.rfind(':');
    std::string_view name = host.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (name.empty()) return false;
    static constexpr std::string_view allowed = "-._~!$&'()*+,;=%";
    for (char c : name) {
      bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0;
      if (!plain && allowed.find(c) == std::string_view::npos) {
        return false;
      }
    }
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

BodyFraming TransferFraming(const RequestHead& req) {
  auto [first, last] = req.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return BodyFraming::plain;
  if (req.version() < 11 || req.count(bhttp::field::content_length) != 0) {
    return BodyFraming::invalid;
  }
  std::vector<std::string_view> codings;
  for (auto it = first; it != last; ++it) {
    if (!appendCodings(it->value(), codings)) return BodyFraming::invalid;
  }
  if (codings.empty() || !beast::iequals(codings.back(), "chunked")) return BodyFraming::invalid;
  if (codings.size() == 1) return BodyFraming::chunked;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (beast::iequals(codings[i], "chunked")) return BodyFraming::invalid;
  }
  return BodyFraming::unimplemented;
}

namespace {

// The last word of the request line at the start of data, where it ends in a version; empty for
// a line that is not complete yet, nullopt for a complete one without a version.
std::optional<std::string_view> requestLineVersion(std::string_view data) {
  auto eol = data.find("\r\n");
  if (eol == std::string_view::npos) return std::string_view{};
  std::string_view line = data.substr(0, eol);
  auto sp = line.rfind(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view v = line.substr(sp + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (v.size() == 8 && v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' && digit(v[7])) {
    return v;
  }
  return std::nullopt;
}

}  // namespace

bool RequestLineLacksVersion(std::string_view data) { return !requestLineVersion(data); }

bool NamesOtherVersion(std::string_view data) {
  auto v = requestLineVersion(data);
  return v && !v->empty() && *v != "HTTP/1.0" && *v != "HTTP/1.1";
}

std::optional<bhttp::status> CheckHead(const RequestHead& head, std::string& path) {
  auto hosts = head.count(bhttp::field::host);
  if ((head.version() == 11 && hosts == 0) || hosts > 1 || !IsValidHost(head[bhttp::field::host]) ||
      !RoutingPath(head.target(), path)) {
    return bhttp::status::bad_request;
  }
  switch (TransferFraming(head)) {
    case BodyFraming::plain:
    case BodyFraming::chunked:
      return std::nullopt;
    case BodyFraming::unimplemented:
      return bhttp::status::not_implemented;
    case BodyFraming::invalid:
      break;
  }
  return bhttp::status::bad_request;
}

std::optional<bhttp::status> RefusalFor(const error_code& ec, ReadStage stage,
                                        std::string_view received) {
  if (stage == ReadStage::head &&
      (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)) {
    return bhttp::status::request_header_fields_too_large;
  }
  if (ec == bhttp::error::body_limit) return bhttp::status::payload_too_large;
  if (stage == ReadStage::head && ec == bhttp::error::bad_version && NamesOtherVersion(received)) {
    return bhttp::status::http_version_not_supported;
  }
  if (isMalformed(ec)) return bhttp::status::bad_request;
  return std::nullopt;
}

}  // namespace api::http
