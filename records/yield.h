// The counts of a day's probes and the first-pass yield: the one rule the
// station's header, `krt700 history --summary` and the page all use.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace krt::records {

struct YieldCounts {
  std::int64_t probes = 0;  // every record, skips included
  std::int64_t passed = 0;
  std::int64_t failed = 0;
  std::int64_t interrupted = 0;
  std::int64_t skipped = 0;
  std::int64_t tried = 0;       // serial numbers with an attempt that was not a skip
  std::int64_t first_pass = 0;  // of them, those whose first attempt passed
};

// Adds one record. `first_attempt`: this is the serial number's first
// attempt that was not a skip (in the day and station counted).
void CountAttempt(YieldCounts& counts, std::string_view result, bool first_attempt);

// first_pass / tried; nullopt while nothing was tried.
std::optional<double> FirstPassYield(const YieldCounts& counts);

// "97.5 %" or "-".
std::string YieldText(const YieldCounts& counts);

// Counts a run's records in memory, as the station's header shows them.
class YieldTracker {
 public:
  void Add(const std::string& serial, std::string_view result);
  const YieldCounts& Counts() const { return counts_; }

 private:
  YieldCounts counts_;
  std::set<std::string> tried_;
};

}  // namespace krt::records
