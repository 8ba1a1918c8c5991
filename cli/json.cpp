/*
 * Turns text into JSON string literals and builds JSON objects one member at a time. JsonString
 * escapes quotes, backslashes and control bytes, copies each valid UTF-8 sequence whole after
 * Utf8Length checks it, and escapes any stray byte on its own. JsonObject collects "key":value
 * pairs in members_, where Key puts a comma before every member but the first, and Text wraps them
 * in braces.
 */
#include "cli/json.h"

#include <cstdio>

namespace krt::cli {
namespace {

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when the bytes there are
// not one (overlong forms, surrogates and code points above U+10FFFF count as
// invalid).
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned b0 = byte(i);
  std::size_t n = 0;
  unsigned min = 0;
  unsigned cp = 0;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text counts as invalid, so only its lead byte is
  // escaped and scanning resumes at the next byte.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Example: C0 80 decodes to 0, which is below the minimum 0x80, so it is overlong; ED A0 80
  // decodes to 0xD800, a surrogate.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char escape[8];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(escape, sizeof escape, "\\u%04X", c);
          out += escape;
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else if (const std::size_t n = Utf8Length(text, i); n != 0) {
          out.append(text.substr(i, n));
          i += n;
          // This skips the ++i below, because i has already moved past the whole sequence.
          continue;
        } else {
          std::snprintf(escape, sizeof escape, "\\u%04X", c);
          out += escape;
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

void JsonObject::Key(std::string_view key) {
  if (!members_.empty()) members_ += ',';
  members_ += JsonString(key);
  members_ += ':';
}

JsonObject& JsonObject::Add(std::string_view key, std::string_view value) {
  Key(key);
  members_ += JsonString(value);
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, std::int64_t value) {
  Key(key);
  members_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, bool value) {
  Key(key);
  members_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, const JsonObject& value) {
  Key(key);
  members_ += value.Text();
  return *this;
}

JsonObject& JsonObject::AddRaw(std::string_view key, std::string_view json) {
  Key(key);
  // The text is appended unchecked, so it must already be one complete JSON value.
  members_ += json;
  return *this;
}

}  // namespace krt::cli
