#include "platform/byte_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace krt {
namespace {

using namespace std::string_literals;

// Every byte value survives the way out and back, and the written form is
// printable ASCII alone, so that it can be typed and shown safely.
TEST(ByteEscapeTest, EveryByteComesBackExactlyFromPrintableText) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string text = EscapeBytes(all);
  for (const char c : text) {
    EXPECT_TRUE(c >= 0x20 && c < 0x7F) << static_cast<int>(static_cast<unsigned char>(c));
  }
  EXPECT_EQ(UnescapeBytes(text), all);
}

TEST(ByteEscapeTest, WrittenForms) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"12345678", "12345678"},
      {"a\\b", "a\\\\b"},
      {"\x1b[2J", "\\x1b[2J"},
      {"\0\xff"s, "\\x00\\xff"},
      {"<script>", "<script>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeBytes(c.bytes), c.text);
    EXPECT_EQ(UnescapeBytes(c.text), c.bytes) << c.text;
  }
}

TEST(ByteEscapeTest, UnreadableEscapesAreRefused) {
  for (const char* text : {"\\", "a\\", "\\x", "\\x4", "\\xg0", "\\n", "\\X41", "ab\\x4"}) {
    EXPECT_FALSE(UnescapeBytes(text).has_value()) << text;
  }
  EXPECT_EQ(UnescapeBytes("\\x4A\\x4a"), "JJ");
}

}  // namespace
}  // namespace krt
