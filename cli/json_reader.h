// Reads back the JSON Lines the tool writes: the parallel runner reads its
// children's lines, the tests read the tool's. Debian's nlohmann-json does the
// parsing (header-only); it is used without exceptions, so a line that is not
// JSON, or a member of an unexpected type, is an ordinary outcome here.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace krt::cli {

// A parsed JSON value. Members keep their order of appearance, so a reader can
// check the order the writer promises ("port" or "event" first).
using JsonValue = nlohmann::ordered_json;

// Parses one complete JSON text (surrounding white space allowed); nullopt
// when it is not valid JSON. The parser keeps its own stack, so deep nesting
// in a hostile line costs memory in proportion to the line, never the call
// stack.
inline std::optional<JsonValue> ParseJson(std::string_view text) {
  JsonValue v = JsonValue::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// The string member `key` of `object`, or "" when `object` is not an object or
// the member is missing or not a string. Never throws.
inline std::string StringAt(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace krt::cli
