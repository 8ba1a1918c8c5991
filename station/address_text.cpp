#include "station/address_text.h"

#include <cstdio>

#include "platform/byte_escape.h"
#include "setup/dotted_quad.h"

namespace krt::station {
namespace {

// Whether the text is all ones in the parser's own form: four octets of at
// most three digits each, every one of value 255.
bool AllOnes(std::string_view text) {
  int octets = 0;
  std::size_t i = 0;
  for (;;) {
    unsigned value = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 3 || value != 255) return false;
    if (++octets == 4) return i == text.size();
    if (i >= text.size() || text[i] != '.') return false;
    ++i;
  }
}

}  // namespace

std::optional<std::uint32_t> ParseAddress(std::string_view text) {
  // The parser reads a C string: a NUL inside would cut the text short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::int32_t value = ParseDottedQuad(std::string(text));
  if (value != -1) return static_cast<std::uint32_t>(value);
  if (AllOnes(text)) return 0xFFFFFFFFu;
  return std::nullopt;
}

std::string FormatAddress(std::uint32_t a) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                a & 0xFF);
  return text;
}

std::string EscapeSerial(std::string_view serial) { return EscapeBytes(serial); }

std::optional<std::string> UnescapeSerial(std::string_view text) { return UnescapeBytes(text); }

}  // namespace krt::station
