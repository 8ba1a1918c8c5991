// The JSON writer's escaping and the reader that reads the lines back.
#include "cli/json.h"
#include "cli/json_reader.h"

#include <gtest/gtest.h>

namespace krt::cli {
namespace {

// Checks JSON text both ways. A table of byte strings goes through JsonString, the output is
// compared with exact expected text, and then ParseJson must read each result back as a string.
// Other tests build an object with JsonObject's chained Add calls and read its members back, and
// check that the reader decodes escapes and literals. The last test feeds the reader malformed
// input, which must be refused, and very deep nesting, which must neither crash nor be wrongly
// accepted.
struct EscapeCase {
  const char* name;
  std::string input;
  std::string json;
};

class JsonEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscapeTest, WritesAndReadsBack) {
  const EscapeCase& c = GetParam();
  const std::string text = JsonString(c.input);
  EXPECT_EQ(text, c.json);
  // Whatever went in, the output is valid JSON that reads back as a string.
  const std::optional<JsonValue> v = ParseJson(text);
  ASSERT_TRUE(v.has_value()) << text;
  EXPECT_TRUE(v->is_string());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonEscapeTest,
    ::testing::Values(EscapeCase{"plain", "Updating firmware and logic passed!",
                                 "\"Updating firmware and logic passed!\""},
                      EscapeCase{"quote_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                      EscapeCase{"controls", std::string("\n\r\t\x01\x1f\x7f", 6),
                                 "\"\\n\\r\\t\\u0001\\u001F\\u007F\""},
                      EscapeCase{"nul", std::string("a\0b", 3), "\"a\\u0000b\""},
                      EscapeCase{"utf8_kept", "M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x98\x80",
                                 "\"M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x98\x80\""},
                      EscapeCase{"lone_byte",
                                 "12\xFF"
                                 "45",
                                 "\"12\\u00FF45\""},
                      EscapeCase{"truncated_sequence", "\xE2\x82", "\"\\u00E2\\u0082\""},
                      EscapeCase{"overlong", "\xC0\xAF", "\"\\u00C0\\u00AF\""},
                      EscapeCase{"surrogate", "\xED\xA0\x80", "\"\\u00ED\\u00A0\\u0080\""},
                      EscapeCase{"above_max", "\xF4\x90\x80\x80",
                                 "\"\\u00F4\\u0090\\u0080\\u0080\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Members come out in the order they were added, and the reader keeps that order, so begin() gives
// "event". A nested JsonObject is embedded as an object, and AddRaw inserts its text without
// quoting or escaping.
TEST(JsonObjectTest, MembersInOrderAndNested) {
  const std::string text = JsonObject()
                               .Add("event", "result")
                               .Add("percent", 42)
                               .Add("ok", true)
                               .Add("probe", JsonObject().Add("serial", "1\"2"))
                               .AddRaw("list", "[1,2]")
                               .Text();
  EXPECT_EQ(text,
            "{\"event\":\"result\",\"percent\":42,\"ok\":true,\"probe\":{\"serial\":\"1\\\"2\"},"
            "\"list\":[1,2]}");
  const std::optional<JsonValue> v = ParseJson(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(StringAt(*v, "event"), "result");
  EXPECT_EQ(v->begin().key(), "event");
  ASSERT_TRUE(v->contains("probe"));
  EXPECT_EQ(StringAt(v->at("probe"), "serial"), "1\"2");
  EXPECT_EQ(v->at("percent"), 42);
  EXPECT_EQ(v->at("list").size(), 2u);
  EXPECT_EQ(JsonObject().Text(), "{}");
}

TEST(JsonReaderTest, DecodesEscapes) {
  const std::optional<JsonValue> v =
      ParseJson(R"( {"s":"a\u00FF\ud83d\ude00\n\/","n":-1.5e2,"t":true,"f":false,"z":null} )");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(StringAt(*v, "s"), "a\xC3\xBF\xF0\x9F\x98\x80\n/");
  EXPECT_EQ(v->at("n"), -150);
  EXPECT_EQ(v->at("t"), true);
  EXPECT_TRUE(v->at("z").is_null());
  EXPECT_FALSE(v->contains("missing"));
  // Members of another type, or no object at all, read as "" rather than throw.
  EXPECT_EQ(StringAt(*v, "n"), "");
  EXPECT_EQ(StringAt(*v, "missing"), "");
  EXPECT_EQ(StringAt(v->at("s"), "s"), "");
}

// Refused: empty input, trailing commas, a missing colon, unquoted keys, raw control bytes or
// invalid UTF-8 inside strings, unknown escapes, unpaired surrogates, leading zeros, incomplete
// numbers or literals, and anything after the first value.
TEST(JsonReaderTest, RefusesWhatIsNotJson) {
  const char* const bad[] = {
      "",
      "{",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "[1 2]",
      "\"unterminated",
      "\"raw\ncontrol\"",
      "\"bad \\x escape\"",
      "\"\\ud800 lone\"",
      "\"\\udc00\"",
      "\"\xFF\"",
      "01",
      "1.",
      "-",
      "tru",
      "{} {}",
      "{\"a\":1} x",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(ParseJson(text).has_value()) << text;
  }
  // Deep nesting in a hostile line, finished or not, cannot exhaust the call
  // stack: neither reading nor freeing the value recurses.
  EXPECT_FALSE(ParseJson(std::string(100000, '[')).has_value());
  // Balanced nesting 100000 deep must still parse, so the reader does not refuse input just for
  // its depth.
  EXPECT_TRUE(ParseJson(std::string(100000, '[') + std::string(100000, ']')).has_value());
  EXPECT_TRUE(ParseJson(std::string(60, '[') + std::string(60, ']')).has_value());
}

}  // namespace
}  // namespace krt::cli
