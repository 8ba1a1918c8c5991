// The plan of the ProgramFlash requests that write a decoded image: one
// request a data record, or, where it is safe, one request for a run of
// records that continue each other. Plain data in, plain data out, so that
// every flow that programs firmware (the Update command, a production
// station) plans alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace krt {

// The most data bytes a merged request may be asked to carry: the largest
// multiple of 4 a ProgramFlash request holds.
inline constexpr std::uint16_t kMaxMergedWrite = 1488;
// What `--merge-records` without a value asks for.
inline constexpr std::uint16_t kDefaultMergedWrite = 1024;

// One data record of an image as decoded, in file order.
struct PlannedRecord {
  std::uint32_t address = 0;
  std::uint16_t length = 0;  // its data bytes, as the record carries them (1 to 252)
};

// A flash range the flow has erased: merged writes stay inside one.
struct ErasedRange {
  std::uint32_t start = 0;
  std::uint32_t size = 0;
};

// One ProgramFlash request: records [first, first + count) of the image,
// their data one after the other, padded with 0xFF to `length` (the next
// multiple of 4) only at the end.
struct PlannedWrite {
  std::uint32_t address = 0;
  std::uint16_t length = 0;  // with the padding
  std::size_t first = 0;
  std::size_t count = 0;
};

// Whether `n` is a size `--merge-records=N` may ask for: a multiple of 4
// from 4 to kMaxMergedWrite.
bool ValidMergedWriteSize(unsigned long n);

// The requests that write `records`, in file order. With `max_bytes` 0 every
// record is its own request, exactly as the record-by-record flow sends it.
// Otherwise consecutive records are merged into one request when each starts
// exactly where the one before it ended, the whole request (padding included)
// lies inside one of `erased`, its data stays within `max_bytes`, and no byte
// of it was written by an earlier record of the image. A record that overlaps
// an earlier one, goes backwards, leaves the erased ranges or has no
// neighbour to merge with is a request of its own, as without merging.
std::vector<PlannedWrite> PlanWrites(const std::vector<PlannedRecord>& records,
                                     const std::vector<ErasedRange>& erased,
                                     std::uint16_t max_bytes);

}  // namespace krt
