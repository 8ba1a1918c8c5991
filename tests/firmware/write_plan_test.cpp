// The plan of merged writes: which records go together in one ProgramFlash
// request, and which stay alone.
#include "firmware/write_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krt {
namespace {

constexpr std::uint32_t kBase = 0x01040000;
const std::vector<ErasedRange> kSectors = {{0x01040000, 0x40000}, {0x01080000, 0x40000}};

// The plan as text, one "address+length:first/count" a request, so that a
// failing case shows the whole plan.
std::string Describe(const std::vector<PlannedWrite>& plan) {
  std::string out;
  char item[64];
  for (const PlannedWrite& w : plan) {
    std::snprintf(item, sizeof item, "%s%X+%u:%zu/%zu", out.empty() ? "" : " ", w.address, w.length,
                  w.first, w.count);
    out += item;
  }
  return out;
}

struct PlanCase {
  const char* name;
  std::vector<PlannedRecord> records;
  std::uint16_t max_bytes;
  const char* plan;
};

class WritePlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(WritePlanTest, MergesOnlyWhatContinuesInsideOneErasedSector) {
  const PlanCase& c = GetParam();
  const std::vector<PlannedWrite> plan = PlanWrites(c.records, kSectors, c.max_bytes);
  EXPECT_EQ(Describe(plan), c.plan);
  // Every record is written once, in file order.
  std::size_t next = 0;
  for (const PlannedWrite& w : plan) {
    EXPECT_EQ(w.first, next);
    EXPECT_GE(w.count, 1u);
    EXPECT_EQ(w.length % 4, 0u);
    next = w.first + w.count;
  }
  EXPECT_EQ(next, c.records.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WritePlanTest,
    ::testing::Values(
        PlanCase{"contiguous_run",
                 {{kBase, 16}, {kBase + 16, 16}, {kBase + 32, 16}},
                 1024,
                 "1040000+48:0/3"},
        PlanCase{"record_by_record_without_merging",
                 {{kBase, 16}, {kBase + 16, 13}, {kBase + 29, 16}},
                 0,
                 "1040000+16:0/1 1040010+16:1/1 104001D+16:2/1"},
        // Odd lengths: the data follow each other, padding only at the end.
        PlanCase{"padding_only_at_the_end", {{kBase, 13}, {kBase + 13, 5}}, 1024, "1040000+20:0/2"},
        PlanCase{"a_gap_breaks_the_run",
                 {{kBase, 16}, {kBase + 20, 16}, {kBase + 36, 16}},
                 1024,
                 "1040000+16:0/1 1040014+32:1/2"},
        // Overlapping and backwards records stand alone; what follows them
        // starts afresh.
        PlanCase{"overlap_stands_alone",
                 {{kBase, 16}, {kBase + 8, 16}, {kBase + 24, 16}, {kBase + 40, 16}},
                 1024,
                 "1040000+16:0/1 1040008+16:1/1 1040018+32:2/2"},
        PlanCase{"backwards_stands_alone",
                 {{kBase + 64, 16}, {kBase + 80, 16}, {kBase, 16}, {kBase + 16, 16}},
                 1024,
                 "1040040+32:0/2 1040000+16:2/1 1040010+16:3/1"},
        // Written earlier in the file, not by the record before: still no merge.
        PlanCase{"overlap_with_an_earlier_record",
                 {{kBase + 32, 16},
                  {kBase + 100, 16},
                  {kBase + 116, 16},
                  {kBase + 132, 4},
                  {kBase, 16},
                  {kBase + 16, 20}},
                 1024,
                 "1040020+16:0/1 1040064+36:1/3 1040000+16:4/1 1040010+20:5/1"},
        // The padding of a longer run would fall on bytes written before.
        // Merged, the last two would be padded with 0xFF from 0x0104000E to
        // 0x01040010, over the byte the first record wrote.
        PlanCase{"padding_onto_written_bytes",
                 {{kBase + 15, 1}, {kBase, 1}, {kBase + 1, 3}, {kBase + 4, 10}},
                 1024,
                 "104000F+4:0/1 1040000+4:1/1 1040001+4:2/1 1040004+12:3/1"},
        PlanCase{"a_sector_end_breaks_the_run",
                 {{0x0107FFE0, 16}, {0x0107FFF0, 16}, {0x01080000, 16}, {0x01080010, 16}},
                 1024,
                 "107FFE0+32:0/2 1080000+32:2/2"},
        PlanCase{"outside_the_erased_sectors_stands_alone",
                 {{0x01010000, 16}, {0x01010010, 16}, {0x0100FFF8, 16}},
                 1024,
                 "1010000+16:0/1 1010010+16:1/1 100FFF8+16:2/1"},
        PlanCase{"a_record_across_a_sector_end",
                 {{0x0107FFF8, 16}, {0x01080008, 16}, {0x01080018, 16}},
                 1024,
                 "107FFF8+16:0/1 1080008+32:1/2"},
        // Runs stop at the size asked for, never splitting a record.
        PlanCase{
            "at_most_max_bytes",
            {{kBase, 16}, {kBase + 16, 16}, {kBase + 32, 16}, {kBase + 48, 16}, {kBase + 64, 16}},
            32,
            "1040000+32:0/2 1040020+32:2/2 1040040+16:4/1"},
        PlanCase{"a_record_longer_than_max_bytes",
                 {{kBase, 252}, {kBase + 252, 16}, {kBase + 268, 16}},
                 32,
                 "1040000+252:0/1 10400FC+32:1/2"},
        PlanCase{"nothing", {}, 1024, ""}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

TEST(WritePlan, A512KiBImageGoesInRequestsOfTheSizeAsked) {
  std::vector<PlannedRecord> records;
  for (std::uint32_t a = 0; a < 0x80000; a += 16) records.push_back({kBase + a, 16});
  for (std::uint16_t n : {std::uint16_t{1024}, kMaxMergedWrite, std::uint16_t{4}}) {
    const std::vector<PlannedWrite> plan = PlanWrites(records, kSectors, n);
    std::size_t bytes = 0;
    for (const PlannedWrite& w : plan) {
      EXPECT_LE(w.length, n < 16 ? 16 : n);
      bytes += w.length;
    }
    EXPECT_EQ(bytes, 0x80000u) << n;
    // Runs end at the sector end, and where the size is reached.
    const std::size_t per_request = n < 16 ? 16 : n / 16 * 16;
    const std::size_t per_sector = (0x40000 + per_request - 1) / per_request;
    EXPECT_EQ(plan.size(), 2 * per_sector) << n;
  }
}

TEST(WritePlan, SizesTheOptionTakes) {
  for (unsigned long n : {4ul, 8ul, 1024ul, 1488ul}) EXPECT_TRUE(ValidMergedWriteSize(n)) << n;
  for (unsigned long n : {0ul, 1ul, 2ul, 6ul, 1022ul, 1490ul, 1492ul, 65536ul}) {
    EXPECT_FALSE(ValidMergedWriteSize(n)) << n;
  }
}

}  // namespace
}  // namespace krt
