#include "cmd/api/http/limit_body.hpp"

#include <gtest/gtest.h>

#include <string>

namespace api::http {
namespace {

struct LimitCase {
  std::string name;  // the case's part of the test name
  std::string body;
  std::int64_t limit;  // expected when error is empty
  std::string error;   // the decoder's message, empty when the body decodes
};

// What a failure and `--gtest_list_tests` show of a case, rather than its bytes.
void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << testing::PrintToString(c.body) << " -> ";
  if (c.error.empty()) {
    *os << c.limit;
  } else {
    *os << "error " << testing::PrintToString(c.error);
  }
}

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
        LimitCase{"plain", R"({"limit":20})", 20, ""},
        LimitCase{"spaces_around", R"( {"limit" : 7 } )", 7, ""},
        LimitCase{"trailing_whitespace", "{\"limit\":3}\r\n\t ", 3, ""},
        LimitCase{"key_capitalised", R"({"Limit":4})", 4, ""},
        LimitCase{"key_upper_case", R"({"LIMIT":5})", 5, ""},
        LimitCase{"key_mixed_case", R"({"lImIt":6})", 6, ""},
        // Escapes are decoded before matching.
        LimitCase{"key_escaped", R"({"\u006cimit":8})", 8, ""},
        // The last occurrence counts.
        LimitCase{"repeated_key_last_wins", R"({"limit":1,"limit":9})", 9, ""},
        LimitCase{"repeated_key_any_case_last_wins", R"({"limit":1,"Limit":2,"LIMIT":3})", 3, ""},
        LimitCase{"negative", R"({"limit":-3})", -3, ""},
        LimitCase{"int64_max", R"({"limit":9223372036854775807})", 9223372036854775807, ""},
        LimitCase{"int64_min", R"({"limit":-9223372036854775808})", INT64_MIN, ""},
        // Nothing to set: the limit stays 0.
        LimitCase{"empty_object", "{}", 0, ""}, LimitCase{"top_level_null", "null", 0, ""},
        LimitCase{"null_limit", R"({"limit":null})", 0, ""},
        LimitCase{"other_key", R"({"other":1})", 0, ""},
        LimitCase{"near_miss_keys", R"({"limits":1,"limi":2})", 0, ""},
        // A null decodes to nothing.
        LimitCase{"null_after_a_value", R"({"limit":5,"limit":null})", 5, ""},
        // Other keys are ignored whatever they hold, nested limits included.
        LimitCase{"nested_limits_ignored", R"({"a":{"limit":"x"},"b":[{"limit":true}],"limit":11})",
                  11, ""},
        LimitCase{"other_values_ignored", R"({"a":"limit","limit":12,"c":[1,2.5,"s",null,{}]})", 12,
                  ""},
        // The value must be an integer in range.
        LimitCase{"string_value", R"({"limit":"5"})", 0, "limit: string is not an integer"},
        LimitCase{"float_with_zero_fraction", R"({"limit":5.0})", 0,
                  "limit: number is not an integer"},
        LimitCase{"float_value", R"({"limit":5.5})", 0, "limit: number is not an integer"},
        LimitCase{"exponent", R"({"limit":1e3})", 0, "limit: number is not an integer"},
        LimitCase{"exponent_upper_case", R"({"limit":1E3})", 0, "limit: number is not an integer"},
        LimitCase{"bool_value", R"({"limit":true})", 0, "limit: bool is not an integer"},
        LimitCase{"array_value", R"({"limit":[]})", 0, "limit: array is not an integer"},
        LimitCase{"object_value", R"({"limit":{}})", 0, "limit: object is not an integer"},
        LimitCase{"above_int64_max", R"({"limit":9223372036854775808})", 0,
                  "limit: number out of range"},
        LimitCase{"below_int64_min", R"({"limit":-9223372036854775809})", 0,
                  "limit: number out of range"},
        LimitCase{"far_out_of_range", R"({"limit":99999999999999999999999})", 0,
                  "limit: number out of range"},
        // One bad occurrence fails the body, wherever it stands.
        LimitCase{"bad_value_first", R"({"limit":"x","limit":5})", 0,
                  "limit: string is not an integer"},
        LimitCase{"bad_value_last", R"({"limit":5,"LIMIT":"x"})", 0,
                  "limit: string is not an integer"},
        // The top level must be an object or null.
        LimitCase{"top_level_array", "[1]", 0, "body: array is not an object"},
        LimitCase{"top_level_number", "5", 0, "body: number is not an object"},
        LimitCase{"top_level_string", R"("limit")", 0, "body: string is not an object"},
        LimitCase{"top_level_bool", "true", 0, "body: bool is not an object"},
        // Malformed JSON.
        LimitCase{"empty_body", "", 0, "unexpected end of input"},
        LimitCase{"blank_body", "   ", 0, "unexpected end of input"},
        LimitCase{"value_missing", R"({"limit":)", 0, "unexpected end of input"},
        LimitCase{"not_json", "x", 0, "syntax error at offset 0"},
        LimitCase{"trailing_text", R"({"limit":20} x)", 0, "syntax error at offset 13"},
        LimitCase{"two_objects", R"({"limit":20}{})", 0, "syntax error at offset 12"},
        LimitCase{"trailing_comma", R"({"limit":20,})", 0, "syntax error at offset 12"},
        LimitCase{"unquoted_key", R"({limit:20})", 0, "syntax error at offset 1"},
        LimitCase{"invalid_utf8", "{\"limit\":\"\xff\"}", 0, "syntax error at offset 10"},
        // A syntax error wins over a value of the wrong kind before it.
        LimitCase{"syntax_error_after_bad_value", R"({"limit":"5",)", 0,
                  "unexpected end of input"}),
    [](const testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

TEST(LimitBody, DeepNestingIsRejectedNotACrash) {
  std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  LimitBody got = DecodeLimitBody(deep);
  EXPECT_EQ(got.Error.rfind("nesting too deep at offset ", 0), 0u) << got.Error;
}

}  // namespace
}  // namespace api::http
