// JSON for the tool's machine-readable output: a writer of one object per
// line. The lines are read back (by the parallel runner and the tests) with
// cli/json_reader.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace krt::cli {

// `text` as a JSON string, quotes included. Quotes, backslashes and control
// characters are escaped; valid UTF-8 passes as it is; every byte that is not
// part of a valid UTF-8 sequence becomes \u00XX (its value as a code point),
// so the output is always valid UTF-8 and valid JSON.
std::string JsonString(std::string_view text);

// Builds one JSON object, members in the order they are added.
class JsonObject {
 public:
  JsonObject& Add(std::string_view key, std::string_view value);
  JsonObject& Add(std::string_view key, const char* value) {
    return Add(key, std::string_view(value));
  }
  JsonObject& Add(std::string_view key, const std::string& value) {
    return Add(key, std::string_view(value));
  }
  JsonObject& Add(std::string_view key, std::int64_t value);
  JsonObject& Add(std::string_view key, int value) { return Add(key, std::int64_t{value}); }
  JsonObject& Add(std::string_view key, unsigned value) { return Add(key, std::int64_t{value}); }
  JsonObject& Add(std::string_view key, bool value);
  JsonObject& Add(std::string_view key, const JsonObject& value);
  // A member whose value is already JSON text.
  JsonObject& AddRaw(std::string_view key, std::string_view json);

  // The object's text, "{...}", on one line.
  std::string Text() const { return "{" + members_ + "}"; }

 private:
  void Key(std::string_view key);
  std::string members_;
};

}  // namespace krt::cli
