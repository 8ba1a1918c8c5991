#include "firmware/write_plan.h"

#include <iterator>
#include <map>

namespace krt {
namespace {

std::uint64_t PaddedLength(std::uint64_t n) { return (n + 3) / 4 * 4; }

// The bytes the image's records have written so far, as disjoint ranges
// [start, end) keyed by their start.
class WrittenBytes {
 public:
  bool Touches(std::uint64_t start, std::uint64_t end) const {
    if (start >= end) return false;
    auto it = ranges_.lower_bound(start);
    if (it != ranges_.end() && it->first < end) return true;
    if (it == ranges_.begin()) return false;
    return std::prev(it)->second > start;
  }

  void Add(std::uint64_t start, std::uint64_t end) {
    if (start >= end) return;
    // Joins every range that overlaps or touches [start, end).
    auto it = ranges_.lower_bound(start);
    if (it != ranges_.begin() && std::prev(it)->second >= start) --it;
    while (it != ranges_.end() && it->first <= end) {
      if (it->first < start) start = it->first;
      if (it->second > end) end = it->second;
      it = ranges_.erase(it);
    }
    ranges_.emplace(start, end);
  }

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;
};

// The erased range that holds all of [start, end), or nullptr.
const ErasedRange* RangeHolding(const std::vector<ErasedRange>& erased, std::uint64_t start,
                                std::uint64_t end) {
  for (const ErasedRange& r : erased) {
    if (start >= r.start && end <= std::uint64_t{r.start} + r.size) return &r;
  }
  return nullptr;
}

}  // namespace

bool ValidMergedWriteSize(unsigned long n) { return n >= 4 && n <= kMaxMergedWrite && n % 4 == 0; }

std::vector<PlannedWrite> PlanWrites(const std::vector<PlannedRecord>& records,
                                     const std::vector<ErasedRange>& erased,
                                     std::uint16_t max_bytes) {
  std::vector<PlannedWrite> plan;
  plan.reserve(records.size());
  auto alone = [&plan, &records](std::size_t i) {
    plan.push_back(PlannedWrite{records[i].address,
                                static_cast<std::uint16_t>(PaddedLength(records[i].length)), i, 1});
  };
  if (max_bytes == 0) {
    for (std::size_t i = 0; i < records.size(); ++i) alone(i);
    return plan;
  }

  WrittenBytes written;
  // The run being gathered: records [run_first, run_first + run_count), their
  // data bytes without padding, the erased range it lies in.
  bool open = false;
  std::size_t run_first = 0;
  std::size_t run_count = 0;
  std::uint64_t run_start = 0;
  std::uint64_t run_bytes = 0;
  const ErasedRange* run_range = nullptr;
  auto close = [&] {
    if (!open) return;
    plan.push_back(PlannedWrite{static_cast<std::uint32_t>(run_start),
                                static_cast<std::uint16_t>(PaddedLength(run_bytes)), run_first,
                                run_count});
    open = false;
  };

  std::uint64_t previous_end = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::uint64_t start = records[i].address;
    const std::uint64_t length = records[i].length;
    const std::uint64_t end = start + length;
    const bool backwards = i > 0 && start < previous_end;
    const bool overlaps = written.Touches(start, end);

    bool joined = false;
    if (open && !backwards && !overlaps && start == run_start + run_bytes &&
        run_bytes + length <= max_bytes) {
      // The longer run's padding must stay in its erased range and must not
      // fall on bytes an earlier record wrote: 0xFF there would not take.
      const std::uint64_t padded_end = run_start + PaddedLength(run_bytes + length);
      if (padded_end <= std::uint64_t{run_range->start} + run_range->size &&
          !written.Touches(end, padded_end)) {
        run_bytes += length;
        ++run_count;
        joined = true;
      }
    }
    if (!joined) {
      close();
      const ErasedRange* range = RangeHolding(erased, start, start + PaddedLength(length));
      if (!backwards && !overlaps && range != nullptr && length <= max_bytes) {
        open = true;
        run_first = i;
        run_count = 1;
        run_start = start;
        run_bytes = length;
        run_range = range;
      } else {
        alone(i);
      }
    }
    written.Add(start, end);
    previous_end = end;
  }
  close();
  return plan;
}

}  // namespace krt
