// The station's address pool: the range it takes and refuses, and the lowest
// free address.
#include "station/ip_pool.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "station/address_text.h"

namespace krt::station {
namespace {

TEST(IpPoolTest, TakesARangeWithinOneSlash16) {
  struct Case {
    const char* text;
    std::uint32_t first, last;
  };
  const std::vector<Case> cases = {
      {"192.168.7.20-192.168.7.99", 0xC0A80714, 0xC0A80763},
      {"10.1.0.0-10.1.255.255", 0x0A010000, 0x0A01FFFF},
      {"10.1.2.3-10.1.2.3", 0x0A010203, 0x0A010203},  // one address
      {"010.001.002.003-10.1.2.4", 0x0A010203, 0x0A010204},
      {"0.0.0.1-0.0.0.9", 1, 9},
      {"255.255.0.0-255.255.255.254", 0xFFFF0000, 0xFFFFFFFE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const IpPoolResult r = ParseIpPool(c.text);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.pool.first, c.first);
    EXPECT_EQ(r.pool.last, c.last);
    // Size counts both ends: 0xC0A80763 - 0xC0A80714 + 1 = 99 - 20 + 1 = 80 addresses, and a range
    // of one address has size 1.
    EXPECT_EQ(r.pool.Size(), c.last - c.first + 1);
  }
}

// The error text is compared in full: a text without exactly one '-' gets the form message, and
// otherwise the side that fails is quoted alone, with control bytes escaped as \xNN.
TEST(IpPoolTest, RefusesMalformedReversedWideAndSpecialRanges) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string form = "expected FIRST-LAST, two dotted-decimal addresses joined by '-'";
  // The text with a NUL is built with an explicit length of 18 so the NUL stays in it and shows up
  // in the message as \x00.
  const std::vector<Case> cases = {
      {"", form},
      {"10.0.0.1", form},
      {"10.0.0.1-10.0.0.2-10.0.0.3", form},
      {"10.0.0.1--10.0.0.2", form},
      {"-10.0.0.2", "'' is not a dotted-decimal address"},
      {"10.0.0.1-", "'' is not a dotted-decimal address"},
      {"10.0.0.1 - 10.0.0.9", "'10.0.0.1 ' is not a dotted-decimal address"},
      {"10.0.0-10.0.0.9", "'10.0.0' is not a dotted-decimal address"},
      {"10.0.0.1-10.0.0.256", "'10.0.0.256' is not a dotted-decimal address"},
      {"10.0.0.1/24-10.0.0.9", "'10.0.0.1/24' is not a dotted-decimal address"},
      {std::string("10.0.0.1\0-10.0.0.9", 18), "'10.0.0.1\\x00' is not a dotted-decimal address"},
      {"\x1b[31m-10.0.0.9", "'\\x1b[31m' is not a dotted-decimal address"},
      {"10.0.0.9-10.0.0.1", "the range is reversed: 10.0.0.9 comes after 10.0.0.1"},
      {"10.0.255.1-10.1.0.5",
       "the range spans more than one /16 (10.0.255.1 and 10.1.0.5 differ in their first two "
       "octets)"},
      {"10.0.0.1-11.0.0.1",
       "the range spans more than one /16 (10.0.0.1 and 11.0.0.1 differ in their first two "
       "octets)"},
      {"0.0.0.0-0.0.0.9", "the range holds 0.0.0.0"},
      {"0.0.0.0-0.0.0.0", "the range holds 0.0.0.0"},
      {"255.255.255.0-255.255.255.255", "the range holds 255.255.255.255"},
      {"255.255.255.255-255.255.255.255", "the range holds 255.255.255.255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const IpPoolResult r = ParseIpPool(c.text);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(IpPoolTest, GivesTheLowestFreeAddressUntilExhausted) {
  const IpPool pool = ParseIpPool("10.0.0.10-10.0.0.13").pool;
  std::set<std::uint32_t> taken;
  EXPECT_EQ(LowestFreeAddress(pool, taken), 0x0A00000Au);
  // Addresses outside the pool do not count.
  taken = {0x0A000009, 0x0A00000E, 0x0A00000A, 0x0A00000C};
  // Of the taken set, .9 and .14 lie outside the pool and .10 and .12 inside, so .11 is the lowest
  // free one.
  EXPECT_EQ(LowestFreeAddress(pool, taken), 0x0A00000Bu);
  taken.insert(0x0A00000B);
  EXPECT_EQ(LowestFreeAddress(pool, taken), 0x0A00000Du);
  taken.insert(0x0A00000D);
  // Now .10 to .13 are all taken, so the pool is exhausted and no address comes back.
  EXPECT_EQ(LowestFreeAddress(pool, taken), std::nullopt);
  // A freed address in the middle is given again.
  taken.erase(0x0A00000B);
  EXPECT_EQ(LowestFreeAddress(pool, taken), 0x0A00000Bu);
  // The pool's top: no overflow past it.
  const IpPool top = ParseIpPool("255.255.255.253-255.255.255.254").pool;
  // The pool ends at 0xFFFFFFFE; with both addresses taken the search stops there instead of
  // wrapping round to 0.
  EXPECT_EQ(LowestFreeAddress(top, {0xFFFFFFFD, 0xFFFFFFFE}), std::nullopt);
  EXPECT_EQ(LowestFreeAddress(top, {0xFFFFFFFD}), 0xFFFFFFFEu);
}

TEST(AddressTextTest, ParsesFormatsAndEscapes) {
  EXPECT_EQ(ParseAddress("255.255.255.255"), 0xFFFFFFFFu);
  // An octet of four digits is refused even when its value is below 256.
  EXPECT_EQ(ParseAddress("255.255.255.0255"), std::nullopt);
  EXPECT_EQ(ParseAddress("255.255.255"), std::nullopt);
  EXPECT_EQ(ParseAddress("255.255.255.255."), std::nullopt);
  EXPECT_EQ(ParseAddress("1..3.4"), 0x01000304u);  // the dialog's parser: an empty octet is 0
  // The length of 9 keeps the NUL and the '5' after a valid address, and any such trailing bytes
  // make the text fail.
  EXPECT_EQ(ParseAddress(std::string("1.2.3.4\0"
                                     "5",
                                     9)),
            std::nullopt);
  EXPECT_EQ(FormatAddress(0x0A000001), "10.0.0.1");
  EXPECT_EQ(FormatAddress(0xFFFFFFFF), "255.255.255.255");
  // Escaping doubles each backslash and writes 0x00, 0x7F and 0xFF as \x with two lowercase hex
  // digits, keeping letters and the space.
  EXPECT_EQ(EscapeSerial(std::string("A\\\x00\x7f\xff z", 7)), "A\\\\\\x00\\x7f\\xff z");
  // Unescaping takes hex digits in either case, so \x7F gives 0x7F back.
  EXPECT_EQ(UnescapeSerial("A\\\\\\x00\\x7F\\xffz"), std::string("A\\\x00\x7f\xffz", 6));
  // A \x must be followed by exactly two hex digits, and a lone trailing backslash fails as well.
  EXPECT_EQ(UnescapeSerial("\\x4"), std::nullopt);
  EXPECT_EQ(UnescapeSerial("\\xg0"), std::nullopt);
  EXPECT_EQ(UnescapeSerial("abc\\"), std::nullopt);
}

}  // namespace
}  // namespace krt::station
