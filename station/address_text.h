// Texts the station shares: IPv4 addresses in dotted-decimal form, and serial
// numbers as people read them and as a plan writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace krt::station {

// An address as setup/'s ParseDottedQuad reads it, with 255.255.255.255 (which
// that parser cannot tell from a refusal) taken too. Nothing for a text the
// parser refuses.
std::optional<std::uint32_t> ParseAddress(std::string_view text);

// a.b.c.d, each octet in decimal without leading zeros.
std::string FormatAddress(std::uint32_t address);

// The bytes of a serial number for a line people read: printable ASCII as it
// is, a backslash doubled, every other byte as \xNN (lower-case digits).
std::string EscapeSerial(std::string_view serial);

// A serial number as a plan writes it: `\xNN` (two hexadecimal digits) is any
// byte, `\\` a backslash, every other character itself. Nothing for another
// backslash sequence or a cut one.
std::optional<std::string> UnescapeSerial(std::string_view text);

}  // namespace krt::station
