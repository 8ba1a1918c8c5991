// Times as the records keep them: UTC texts "YYYY-MM-DDTHH:MM:SS.mmmZ", which
// sort as the times do in both back ends, and the local day a record counts
// for in the summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace krt::records {

using Clock = std::chrono::system_clock;

// `t` as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string UtcText(Clock::time_point t);
inline std::string NowUtcText() { return UtcText(Clock::now()); }

// A UTC text back to a time; nullopt when it does not parse.
std::optional<Clock::time_point> ParseUtcText(const std::string& text);

// The local day ("YYYY-MM-DD") of a UTC text, in this process's time zone;
// "" when it does not parse.
std::string LocalDayOf(const std::string& utc_text);

// A --since or --until value: "YYYY-MM-DD", "YYYY-MM-DDTHH:MM" or
// "YYYY-MM-DDTHH:MM:SS" (a space may stand for the T), local time unless it
// ends in "Z". Gives the instant as a UTC text; with `end_of_day`, a date
// alone stands for the start of the next day (so that --until DAY includes
// DAY). nullopt when it does not parse or names no real time.
std::optional<std::string> ParseTimeFilter(const std::string& text, bool end_of_day);
}  // namespace krt::records
