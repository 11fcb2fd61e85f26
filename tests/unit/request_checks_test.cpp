#include "cmd/api/http/server/request_checks.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace api::http {
namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Status = std::optional<bhttp::status>;

TEST(RequestChecks, HostValues) {
  struct Case {
    std::string_view host;
    bool valid;
  };
  const Case cases[] = {
      {"", true},  // HTTP/1.1 requires the field, not a value
      {"example.com", true},
      {"example.com:8080", true},
      {"127.0.0.1", true},
      {"127.0.0.1:80", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[fe80::1%25eth0]", false},  // a zone is not a hex digit, colon or dot
      {"xn--bcher-kva.example", true},
      {"a.b-c_d~e!f$g&h'i(j)k*l+m,n;o=p%41", true},
      {"[::1", false},   // bracket never closed
      {"[]", false},     // nothing inside the brackets
      {"[::1]x", false},  // junk after the literal
      {"[::1]:", false},  // a colon without a port
      {"[::1]:8x", false},
      {"[g::1]", false},
      {":80", false},  // a port without a name
      {"a:", false},
      {"a:8x", false},
      {"a/b", false},
      {"a b", false},
      {"a@b", false},
      {"a:80:90", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidHost(c.host), c.valid) << c.host;
}

TEST(RequestChecks, RoutingPathOfEachTargetForm) {
  struct Case {
    std::string_view target;
    std::optional<std::string_view> path;  // nothing: refused
  };
  const Case cases[] = {
      {"/data", "/data"},
      {"/data?x=1&y", "/data"},
      {"/?", "/"},
      {"*", "*"},
      {"http://127.0.0.1:8080/data?x", "/data"},
      {"HTTP://host", "/"},  // absolute form without a path routes to /
      {"https://host/a/b", "/a/b"},
      {"", std::nullopt},
      {"?x", std::nullopt},
      {"data", std::nullopt},
      {"host:80/data", std::nullopt},  // neither origin form nor a scheme
      {"h1tp://host/", std::nullopt},   // a scheme is letters only
  };
  for (const auto& c : cases) {
    std::string path = "unchanged";
    bool routed = RoutingPath(c.target, path);
    EXPECT_EQ(routed, c.path.has_value()) << c.target;
    if (routed && c.path) {
      EXPECT_EQ(path, *c.path) << c.target;
    }
  }
}

TEST(RequestChecks, HeadBytes) {
  struct Case {
    std::string_view head;
    bool clean;     // HeadIsClean
    bool controls;  // HasControlBytes
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nUser-Agent: a\tb\r\n\r\n", true, false},  // HT is allowed
      {"\n", false, false},  // a bare LF at offset 0
      {"GET / HTTP/1.1\nHost: a\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nHost: a\r\n\n", false, false},
      {"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", false, false},   // folded with a space
      {"GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", false, false},  // folded with a tab
      {"GET / HTTP/1.1\r\nX: a\x01\r\n\r\n", true, true},
      {"GET / HTTP/1.1\r\nX: \x7f\r\n\r\n", true, true},  // DEL
      {"\x16\x03\x01\x02\x00"sv, true, true},               // a TLS handshake
      {"GET /\0 HTTP/1.1\r\n\r\n"sv, true, true},
      {"GET /\x80\xff HTTP/1.1\r\n\r\n", true, false},  // bytes above DEL are left to the parser
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HeadIsClean(c.head), c.clean) << testing::PrintToString(c.head);
    EXPECT_EQ(HasControlBytes(c.head), c.controls) << testing::PrintToString(c.head);
  }
}

// Checked on each read of a head: a head of bare LFs or bare CRs is refused when it arrives,
// and a CRLF split across two reads is not taken for a bare CR.
TEST(RequestChecks, BareLineEndsAsTheyArrive) {
  struct Case {
    std::string_view data;
    std::size_t from;
    bool bare;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, false},
      {"GET / HTTP/1.1\nHost: x\n\n", 0, true},    // LF line ends throughout
      {"GET / HTTP/1.1\rHost: x\r\r", 0, true},    // CR line ends throughout
      {"GET / HTTP/1.1\r", 0, false},                // the LF may be in the next read
      {"GET / HTTP/1.1\r\n", 14, false},            // ... and then it was
      {"GET / HTTP/1.1\rH", 13, true},               // ... or it was not
      {"\n", 0, true},                               // a bare LF at offset 0
      {"GET / HTTP/1.1\r\n", 15, false},            // the CR before from still counts
      {"GET / HTTP/1.1\nHost: a\r\n", 16, false},   // bytes before from are not checked
      {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", 0, true},  // a bare CR inside a value
      {"", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasBareLineEnd(c.data, c.from), c.bare)
        << testing::PrintToString(c.data) << " from " << c.from;
  }
}

// A complete request line that can never become a request; one still arriving is not judged.
TEST(RequestChecks, RequestLinesWithoutAVersion) {
  const struct {
    std::string_view received;
    bool lacks;
  } cases[] = {
      {"GET /data\r\n", true},
      {"GET\r\n", true},
      {"GET /data HTTP/1.1 \r\n", true},
      {"GET /data HTTP/1\r\n", true},
      {"GET /data", false},
      {"GET /data HTTP/1.1\r\n", false},
      {"GET /data HTTP/1.0\r\nHost: a\r\n", false},
      {"GET / HTTP/2.0\r\n", false},  // a version, if not one served: 505, not this
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RequestLineLacksVersion(c.received), c.lacks) << c.received;
  }
}

TEST(RequestChecks, OtherVersions) {
  struct Case {
    std::string_view received;
    bool other;
  };
  const Case cases[] = {
      {"GET / HTTP/2.0\r\n", true},
      {"GET / HTTP/1.2\r\n", true},
      {"GET / HTTP/0.9\r\n", true},
      {"GET / HTTP/1.1\r\n", false},
      {"GET / HTTP/1.0\r\n", false},
      {"GET / HTTP/11\r\n", false},  // malformed, not another version
      {"GET / HTTP/2.0", false},     // the line has not ended
      {"GET / HTTP/a.b\r\n", false},
      {"GET / http/2.0\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NamesOtherVersion(c.received), c.other) << c.received;
}

// A head with the given fields, each a name and a value; version 11 unless given.
RequestHead Head(std::vector<std::pair<std::string_view, std::string_view>> fields,
                 unsigned version = 11, std::string_view target = "/data") {
  RequestHead h;
  h.version(version);
  h.method(bhttp::verb::get);
  h.target(target);
  for (auto [name, value] : fields) h.insert(name, value);
  return h;
}

TEST(RequestChecks, TransferFraming) {
  struct Case {
    std::string_view name;
    RequestHead head;
    BodyFraming framing;
  };
  const std::string_view te = "Transfer-Encoding";
  const Case cases[] = {
      {"none", Head({{"Host", "a"}}), BodyFraming::plain},
      {"chunked", Head({{te, "chunked"}}), BodyFraming::chunked},
      {"Chunked, any case", Head({{te, "Chunked"}}), BodyFraming::chunked},
      {"padded", Head({{te, " \tchunked\t "}}), BodyFraming::chunked},
      {"gzip, chunked", Head({{te, "gzip, chunked"}}), BodyFraming::unimplemented},
      {"gzip and chunked in two fields", Head({{te, "gzip"}, {te, "chunked"}}),
       BodyFraming::unimplemented},
      {"chunked, gzip", Head({{te, "chunked, gzip"}}), BodyFraming::invalid},
      {"chunked twice", Head({{te, "chunked, chunked"}}), BodyFraming::invalid},
      {"gzip alone", Head({{te, "gzip"}}), BodyFraming::invalid},
      {"empty", Head({{te, ""}}), BodyFraming::invalid},
      {"only commas", Head({{te, " , ,"}}), BodyFraming::invalid},
      {"with Content-Length", Head({{te, "chunked"}, {"Content-Length", "5"}}),
       BodyFraming::invalid},
      {"in HTTP/1.0", Head({{te, "chunked"}}, 10), BodyFraming::invalid},
      // The list forms: spacing and empty elements change nothing, the case of a coding neither.
      {"no space after the comma", Head({{te, "gzip,chunked"}}), BodyFraming::unimplemented},
      {"empty elements around chunked", Head({{te, " ,, chunked ,"}}), BodyFraming::chunked},
      {"an empty field before chunked", Head({{te, ","}, {te, "chunked"}}), BodyFraming::chunked},
      {"codings in upper case", Head({{te, "GZIP, CHUNKED"}}), BodyFraming::unimplemented},
      {"a coding twice before chunked", Head({{te, "gzip, gzip, chunked"}}),
       BodyFraming::unimplemented},
      {"chunked not last across fields", Head({{te, "chunked"}, {te, "gzip"}}),
       BodyFraming::invalid},
      {"chunked in two fields", Head({{te, "chunked"}, {te, "chunked"}}), BodyFraming::invalid},
      {"chunked in the middle", Head({{te, "gzip, chunked, chunked"}}), BodyFraming::invalid},
      // What a token list cannot hold. Beast's parser reads the first three as chunked, stopping
      // at the byte after "chunked"; they must not reach the body reader as chunked.
      {"chunked with a parameter", Head({{te, "chunked;q=1"}}), BodyFraming::invalid},
      {"chunked and a word", Head({{te, "chunked gzip"}}), BodyFraming::invalid},
      {"chunked and a quote", Head({{te, "chunked\""}}), BodyFraming::invalid},
      {"chunked quoted", Head({{te, "\"chunked\""}}), BodyFraming::invalid},
      {"a quoted coding before chunked", Head({{te, "\"gzip\", chunked"}}), BodyFraming::invalid},
      {"a parameter before chunked", Head({{te, "gzip;q=1, chunked"}}), BodyFraming::invalid},
      {"a malformed field before chunked", Head({{te, "gz ip"}, {te, "chunked"}}),
       BodyFraming::invalid},
      {"a slash in a coding", Head({{te, "x/y, chunked"}}), BodyFraming::invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(TransferFraming(c.head)), static_cast<int>(c.framing)) << c.name;
  }
}

TEST(RequestChecks, HeadRefusals) {
  struct Case {
    std::string_view name;
    RequestHead head;
    Status refusal;
  };
  const Case cases[] = {
      {"Host and an origin-form target", Head({{"Host", "a"}}), std::nullopt},
      {"HTTP/1.1 without Host", Head({}), bhttp::status::bad_request},
      {"HTTP/1.0 without Host", Head({}, 10), std::nullopt},
      {"two Host fields", Head({{"Host", "a"}, {"Host", "a"}}), bhttp::status::bad_request},
      {"an invalid Host", Head({{"Host", "a/b"}}), bhttp::status::bad_request},
      {"a target that cannot be routed", Head({{"Host", "a"}}, 11, "data"),
       bhttp::status::bad_request},
      {"a coding not implemented", Head({{"Host", "a"}, {"Transfer-Encoding", "gzip, chunked"}}),
       bhttp::status::not_implemented},
      {"an ambiguous framing",
       Head({{"Host", "a"}, {"Transfer-Encoding", "chunked"}, {"Content-Length", "1"}}),
       bhttp::status::bad_request},
  };
  for (const auto& c : cases) {
    std::string path;
    EXPECT_EQ(CheckHead(c.head, path), c.refusal) << c.name;
  }
}

TEST(RequestChecks, ReadFailureRefusals) {
  struct Case {
    error_code ec;
    ReadStage stage;
    std::string_view received;
    Status refusal;
  };
  const Case cases[] = {
      {bhttp::error::header_limit, ReadStage::head, "",
       bhttp::status::request_header_fields_too_large},
      {bhttp::error::buffer_overflow, ReadStage::head, "",
       bhttp::status::request_header_fields_too_large},
      {bhttp::error::buffer_overflow, ReadStage::body, "", bhttp::status::bad_request},
      {bhttp::error::body_limit, ReadStage::head, "", bhttp::status::payload_too_large},
      {bhttp::error::body_limit, ReadStage::body, "", bhttp::status::payload_too_large},
      {bhttp::error::bad_version, ReadStage::head, "GET / HTTP/2.0\r\n",
       bhttp::status::http_version_not_supported},
      {bhttp::error::bad_version, ReadStage::head, "GET / HTTP/x\r\n", bhttp::status::bad_request},
      {bhttp::error::bad_method, ReadStage::head, "", bhttp::status::bad_request},
      {bhttp::error::bad_chunk, ReadStage::body, "", bhttp::status::bad_request},
      // Nobody left to answer.
      {bhttp::error::end_of_stream, ReadStage::head, "", std::nullopt},
      {bhttp::error::partial_message, ReadStage::body, "", std::nullopt},
      {boost::asio::error::operation_aborted, ReadStage::body, "", std::nullopt},
      {make_error_code(boost::system::errc::connection_reset), ReadStage::head, "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RefusalFor(c.ec, c.stage, c.received), c.refusal)
        << c.ec.message() << (c.stage == ReadStage::head ? " in the head" : " in the body");
  }
}

}  // namespace
}  // namespace api::http
