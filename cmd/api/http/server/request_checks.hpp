#pragma once

// The rules a request must meet before it is routed, apart from the reading that finds them out:
// what its head may contain, the Host and target it must carry, how its body may be framed, and
// which status refuses it when reading it failed. Each is a plain function of what was received,
// so the rules and their cases can be read side by side (request_checks_test.cpp).

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/error_code.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace api::http {

using RequestHead = boost::beast::http::request_header<>;

// Bytes that no request head may hold: controls other than CR, LF and HT, and DEL. Refused as
// soon as they arrive (a TLS handshake, binary garbage).
bool HasControlBytes(std::string_view bytes);

// What the request head, up to and including its empty line, must not contain: a line folded
// onto the previous one (obsolete, and a way to smuggle a second meaning past intermediaries) or a
// line ended by a bare LF. The parser would accept both. Chunk lines are held to the same rule.
bool HeadIsClean(std::string_view head);

// Whether the bytes of data from offset from on hold a line end that is not CRLF: an LF without a
// CR before it, or a CR followed by anything but LF. A CR that is the last byte of data is not
// decided yet. Checked as a head arrives, so that a head whose lines all end in bare LFs or bare
// CRs, and whose CRLF CRLF therefore never comes, is refused at once rather than waited on.
bool HasBareLineEnd(std::string_view data, std::size_t from = 0);

// A Host value: empty, or a registered name or IPv4 address, or a bracketed IPv6 literal, with an
// optional port.
bool IsValidHost(std::string_view host);

// The path to route: the target without its query; for an absolute-form target, its path.
// Returns false for a target that is neither.
bool RoutingPath(std::string_view target, std::string& path);

// How a request's Transfer-Encoding stands: absent, exactly one "chunked" (the only coding this
// server decodes), a coding it does not implement, or a framing it must refuse because it would
// let the request's end be read two ways. A list that is not a plain list of codings (one with a
// parameter, a quote or a space inside a coding) is refused whole: Beast's parser stops reading
// it at that byte and may have taken the body as chunked.
enum class BodyFraming { plain, chunked, unimplemented, invalid };
BodyFraming TransferFraming(const RequestHead& head);

// Whether the request line at the start of data is complete and does not end in a version
// ("GET /data", as HTTP/0.9 clients send it): such a request can never become valid, and its
// sender waits for an answer, not for the end of a head that it will not send.
bool RequestLineLacksVersion(std::string_view data);

// Whether the request line at the start of data ends in a well-formed version other than 1.0
// and 1.1 ("HTTP/2.0"), which the parser refuses like a malformed one.
bool NamesOtherVersion(std::string_view data);

// The checks of a parsed head: one Host (required in HTTP/1.1) with a valid value, a target to
// route (its path stored in path), and a framing this server reads. Returns the refusal's
// status, or nothing when the head passes.
std::optional<boost::beast::http::status> CheckHead(const RequestHead& head, std::string& path);

// The refusal for a failed read of the head or of the body, given what was received: 431 for a
// head over its limit, 413 for a body over its limit, 505 for another HTTP version, 400 for
// whatever else does not parse. Nothing when there is nobody to answer (the peer went away or
// stopped in the middle).
enum class ReadStage { head, body };
std::optional<boost::beast::http::status> RefusalFor(const boost::system::error_code& ec,
                                                     ReadStage stage, std::string_view received);

}  // namespace api::http
