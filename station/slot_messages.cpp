/*
 * Turns serial numbers into lower-case hex and back, and wraps nlohmann::json for the
 * one-object-a-line messages. Messages are written as single compact lines, read back without
 * exceptions, and their string or number members are read with fallbacks when a member is missing
 * or has the wrong type.
 */
#include "station/slot_messages.h"

namespace krt::station {

std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // The high nibble comes first, so the byte 0xA7 becomes "a7" and each byte always gives two
    // characters.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

namespace {
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> FromHex(std::string_view hex) {
  // Odd lengths are refused. Nibble takes either case, so "A7" and "a7" both decode to 0xA7.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = Nibble(hex[i]);
    const int lo = Nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string MessageLine(const Message& message) {
  // An indent of -1 dumps without newlines, so one message stays one line of the stream.
  return message.dump(-1, ' ', false, Message::error_handler_t::replace);
}

std::optional<Message> ParseMessage(std::string_view line) {
  // With exceptions off, malformed text comes back as a discarded value rather than throwing.
  // Valid JSON that is not an object, such as an array or a number, is refused too.
  Message m = Message::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (m.is_discarded() || !m.is_object()) return std::nullopt;
  return m;
}

std::string TextOf(const Message& message, const char* key) {
  if (!message.is_object()) return {};
  const auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long NumberOf(const Message& message, const char* key, long long otherwise) {
  if (!message.is_object()) return otherwise;
  const auto it = message.find(key);
  if (it == message.end() || !it->is_number()) return otherwise;
  return it->get<long long>();
}

}  // namespace krt::station
