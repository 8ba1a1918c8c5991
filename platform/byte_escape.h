// Serial numbers are bytes, not text: a probe may hold any byte in one. Where
// a person writes one (a probes file, a plan, a --serial filter) or reads one
// back in a form that can be typed again, every byte that is not printable
// ASCII is written \xNN and a backslash \\, so that the text names exactly one
// byte string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace krt {

// Printable ASCII as it is, a backslash doubled, every other byte \xNN.
std::string EscapeBytes(std::string_view bytes);

// The bytes that EscapeBytes writes as `text`: \xNN (two hex digits, either
// case) is one byte, \\ a backslash; any other backslash makes the text
// unreadable (nullopt). Other bytes stand for themselves.
std::optional<std::string> UnescapeBytes(std::string_view text);

}  // namespace krt
