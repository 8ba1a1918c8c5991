/*
 * Turns clock instants into fixed-width UTC texts and parses dates and times typed by a user or
 * read from records. Split checks a text's shape and calendar ranges and fills Fields, TmOf turns
 * Fields into a std::tm, and timegm (or _mkgmtime) or mktime turns that into seconds, depending on
 * whether the text ends in Z. LocalDayOf parses a UTC text and formats the same instant as a date
 * in this process's time zone.
 */
#include "records/time_text.h"

#include <cstdio>
#include <ctime>

namespace krt::records {
namespace {

std::tm UtcTm(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  return tm;
}

std::tm LocalTm(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

std::time_t FromUtcTm(std::tm tm) {
#ifdef _WIN32
  return _mkgmtime(&tm);
#else
  return timegm(&tm);
#endif
}

// Reads exactly `n` decimal digits starting at `at`; false when the text is too short or any of
// them is not a digit, in which case `value` may hold a partial number.
bool Digits(const std::string& s, std::size_t at, std::size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0;
  bool has_time = false;
  bool utc = false;
};

// "YYYY-MM-DD[(T| )HH:MM[:SS[.mmm]]][Z]".
std::optional<Fields> Split(const std::string& s) {
  Fields f;
  // Digits checks the length before any index is read, and the size check covers s[4] and s[7].
  if (!Digits(s, 0, 4, f.year) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, f.month) ||
      s[7] != '-' || !Digits(s, 8, 2, f.day)) {
    return std::nullopt;
  }
  std::size_t at = 10;
  if (at < s.size() && (s[at] == 'T' || s[at] == ' ')) {
    f.has_time = true;
    // The `at + 3 >= s.size()` test keeps s[at + 3] inside the text.
    if (!Digits(s, at + 1, 2, f.hour) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !Digits(s, at + 4, 2, f.minute)) {
      return std::nullopt;
    }
    at += 6;
    if (at < s.size() && s[at] == ':') {
      if (!Digits(s, at + 1, 2, f.second)) return std::nullopt;
      at += 3;
      if (at < s.size() && s[at] == '.') {
        if (!Digits(s, at + 1, 3, f.milli)) return std::nullopt;
        at += 4;
      }
    }
  }
  if (at < s.size() && s[at] == 'Z') {
    f.utc = true;
    ++at;
  }
  if (at != s.size()) return std::nullopt;
  // February is given 29 days here, and the leap test below rejects the 29th in other years:
  // 2100-02-29 fails because 2100 is divisible by 100 but not by 400.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > kDays[f.month - 1] ||
      (f.month == 2 && f.day == 29 && !leap) || f.hour > 23 || f.minute > 59 || f.second > 59) {
    return std::nullopt;
  }
  return f;
}

std::tm TmOf(const Fields& f) {
  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  // -1 lets mktime decide whether daylight saving time applies.
  tm.tm_isdst = -1;
  return tm;
}

}  // namespace

std::string UtcText(Clock::time_point t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Floors toward minus infinity so that the milliseconds stay in 0..999: ms = -1 gives secs = -1
  // and milli = 999, that is 1969-12-31T23:59:59.999Z.
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int milli = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
  const std::tm tm = UtcTm(secs);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
  return text;
}

std::optional<Clock::time_point> ParseUtcText(const std::string& text) {
  const std::optional<Fields> f = Split(text);
  if (!f || !f->utc) return std::nullopt;
  const std::time_t secs = FromUtcTm(TmOf(*f));
  return Clock::from_time_t(secs) + std::chrono::milliseconds(f->milli);
}

std::string LocalDayOf(const std::string& utc_text) {
  const std::optional<Clock::time_point> t = ParseUtcText(utc_text);
  if (!t) return "";
  const std::tm tm = LocalTm(Clock::to_time_t(*t));
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return text;
}

std::optional<std::string> ParseTimeFilter(const std::string& text, bool end_of_day) {
  const std::optional<Fields> f = Split(text);
  if (!f) return std::nullopt;
  std::tm tm = TmOf(*f);
  // The day may go past the month's end, as with 2024-12-31 becoming day 32; timegm and mktime
  // normalize this to 2025-01-01 at 00:00.
  if (!f->has_time && end_of_day) tm.tm_mday += 1;
  const std::time_t secs = f->utc ? FromUtcTm(tm) : std::mktime(&tm);
  if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
  return UtcText(Clock::from_time_t(secs) + std::chrono::milliseconds(f->milli));
}

}  // namespace krt::records
