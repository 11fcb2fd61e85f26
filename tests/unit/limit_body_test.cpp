#include "cmd/api/http/limit_body.hpp"

#include <gtest/gtest.h>

#include <string>

namespace api::http {
namespace {

struct LimitCase {
  std::string body;
  std::int64_t limit;  // expected when error is empty
  std::string error;   // the decoder's message, empty when the body decodes
};

class LimitBodyTest : public testing::TestWithParam<LimitCase> {};

TEST_P(LimitBodyTest, DecodesOrNamesWhatIsWrong) {
  const auto& c = GetParam();
  LimitBody got = DecodeLimitBody(c.body);
  EXPECT_EQ(got.Error, c.error) << "body: " << c.body;
  if (c.error.empty()) {
    EXPECT_EQ(got.Limit, c.limit) << "body: " << c.body;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, LimitBodyTest,
    testing::Values(
        // Accepted forms.
        LimitCase{R"({"limit":20})", 20, ""}, LimitCase{R"( {"limit" : 7 } )", 7, ""},
        LimitCase{"{\"limit\":3}\r\n\t ", 3, ""},
        LimitCase{R"({"Limit":4})", 4, ""}, LimitCase{R"({"LIMIT":5})", 5, ""},
        LimitCase{R"({"lImIt":6})", 6, ""},
        LimitCase{R"({"\u006cimit":8})", 8, ""},  // escapes are decoded before matching
        LimitCase{R"({"limit":1,"limit":9})", 9, ""},  // the last occurrence counts
        LimitCase{R"({"limit":1,"Limit":2,"LIMIT":3})", 3, ""},
        LimitCase{R"({"limit":-3})", -3, ""},
        LimitCase{R"({"limit":9223372036854775807})", 9223372036854775807, ""},
        LimitCase{R"({"limit":-9223372036854775808})", INT64_MIN, ""},
        // Nothing to set: the limit stays 0.
        LimitCase{"{}", 0, ""}, LimitCase{"null", 0, ""}, LimitCase{R"({"limit":null})", 0, ""},
        LimitCase{R"({"other":1})", 0, ""}, LimitCase{R"({"limits":1,"limi":2})", 0, ""},
        LimitCase{R"({"limit":5,"limit":null})", 5, ""},  // null decodes to nothing
        // Other keys are ignored whatever they hold, nested limits included.
        LimitCase{R"({"a":{"limit":"x"},"b":[{"limit":true}],"limit":11})", 11, ""},
        LimitCase{R"({"a":"limit","limit":12,"c":[1,2.5,"s",null,{}]})", 12, ""},
        // The value must be an integer in range.
        LimitCase{R"({"limit":"5"})", 0, "limit: string is not an integer"},
        LimitCase{R"({"limit":5.0})", 0, "limit: number is not an integer"},
        LimitCase{R"({"limit":5.5})", 0, "limit: number is not an integer"},
        LimitCase{R"({"limit":1e3})", 0, "limit: number is not an integer"},
        LimitCase{R"({"limit":1E3})", 0, "limit: number is not an integer"},
        LimitCase{R"({"limit":true})", 0, "limit: bool is not an integer"},
        LimitCase{R"({"limit":[]})", 0, "limit: array is not an integer"},
        LimitCase{R"({"limit":{}})", 0, "limit: object is not an integer"},
        LimitCase{R"({"limit":9223372036854775808})", 0, "limit: number out of range"},
        LimitCase{R"({"limit":-9223372036854775809})", 0, "limit: number out of range"},
        LimitCase{R"({"limit":99999999999999999999999})", 0, "limit: number out of range"},
        // One bad occurrence fails the body, wherever it stands.
        LimitCase{R"({"limit":"x","limit":5})", 0, "limit: string is not an integer"},
        LimitCase{R"({"limit":5,"LIMIT":"x"})", 0, "limit: string is not an integer"},
        // The top level must be an object or null.
        LimitCase{"[1]", 0, "body: array is not an object"},
        LimitCase{"5", 0, "body: number is not an object"},
        LimitCase{R"("limit")", 0, "body: string is not an object"},
        LimitCase{"true", 0, "body: bool is not an object"},
        // Malformed JSON.
        LimitCase{"", 0, "unexpected end of input"}, LimitCase{"   ", 0, "unexpected end of input"},
        LimitCase{R"({"limit":)", 0, "unexpected end of input"},
        LimitCase{"x", 0, "syntax error at offset 0"},
        LimitCase{R"({"limit":20} x)", 0, "syntax error at offset 13"},
        LimitCase{R"({"limit":20}{})", 0, "syntax error at offset 12"},
        LimitCase{R"({"limit":20,})", 0, "syntax error at offset 12"},
        LimitCase{R"({limit:20})", 0, "syntax error at offset 1"},
        LimitCase{"{\"limit\":\"\xff\"}", 0, "syntax error at offset 10"},
        // A syntax error wins over a value of the wrong kind before it.
        LimitCase{R"({"limit":"5",)", 0, "unexpected end of input"}));

TEST(LimitBody, DeepNestingIsRejectedNotACrash) {
  std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  LimitBody got = DecodeLimitBody(deep);
  EXPECT_EQ(got.Error.rfind("nesting too deep at offset ", 0), 0u) << got.Error;
}

}  // namespace
}  // namespace api::http
