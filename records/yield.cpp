/*
 * Counts probe outcomes and the first-pass yield, which is the share of first attempts that
 * passed. YieldTracker remembers each serial it has seen, so that only a serial's first
 * non-skipped result counts as its first attempt.
 */
#include "records/yield.h"

#include <cstdio>

namespace krt::records {

void CountAttempt(YieldCounts& counts, std::string_view result, bool first_attempt) {
  ++counts.probes;
  if (result == "skipped") {
    // A probe found done before is no attempt: it counts neither way.
    ++counts.skipped;
    return;
  }
  if (result == "passed") {
    ++counts.passed;
  } else if (result == "interrupted") {
    ++counts.interrupted;
  } else {
    ++counts.failed;
  }
  if (first_attempt) {
    ++counts.tried;
    if (result == "passed") ++counts.first_pass;
  }
}

std::optional<double> FirstPassYield(const YieldCounts& counts) {
  // With no first attempts there is nothing to divide by, so YieldText shows "-".
  if (counts.tried <= 0) return std::nullopt;
  return static_cast<double>(counts.first_pass) / static_cast<double>(counts.tried);
}

std::string YieldText(const YieldCounts& counts) {
  const std::optional<double> y = FirstPassYield(counts);
  if (!y) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %%", *y * 100.0);
  return text;
}

void YieldTracker::Add(const std::string& serial, std::string_view result) {
  // If serial A fails and then passes, tried is 1 and first_pass is 0, which gives a yield of 0.0
  // %.
  const bool first = result != "skipped" && tried_.insert(serial).second;
  CountAttempt(counts_, result, first);
}

}  // namespace krt::records
