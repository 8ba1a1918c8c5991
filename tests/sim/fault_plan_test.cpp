// The simulator's fault plan on its own: which messages a fault hits, the
// silence a silent fault leaves, and what the faults make of an answer.
#include "sim/fault_plan.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/frame_codec.h"

namespace krt::sim {
namespace {

Fault F(const std::string& text) {
  std::string error;
  const std::optional<Fault> f = ParseFault(text, &error);
  EXPECT_TRUE(f.has_value()) << text << ": " << error;
  return f.value_or(Fault{});
}

bool AnyHit(const FaultEffects& e) {
  return e.drop || e.corrupt || e.silent || e.hangup || e.length || e.code || e.shorten ||
         e.status || e.echo114 || e.delay_ms != 0 || e.first_reading || e.second_reading ||
         e.ues_bit || e.readback_byte;
}

struct Message {
  int code;
  std::optional<int> row = {};
};

// The 1-based positions of the messages in `messages` that `fault` hits.
std::vector<int> Hits(const std::string& fault, const std::vector<Message>& messages) {
  FaultPlan plan({F(fault)});
  std::vector<int> hits;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (AnyHit(plan.Arm(messages[i].code, messages[i].row)))
      hits.push_back(static_cast<int>(i) + 1);
  }
  return hits;
}

TEST(FaultPlanTest, EachFaultHitsItsOwnWindowOfTheMessagesItCounts) {
  const std::vector<Message> five_programs(5, Message{104});
  struct Case {
    const char* fault;
    std::vector<Message> messages;
    std::vector<int> hits;
  };
  const Case cases[] = {
      {"drop", five_programs, {1}},
      {"drop:at=3", five_programs, {3}},
      {"drop:at=2,times=2", five_programs, {2, 3}},
      {"drop:at=2,times=0", five_programs, {2, 3, 4, 5}},
      {"drop:at=5,times=3", five_programs, {5}},
      {"drop:at=6", five_programs, {}},
      // Messages a fault does not count do not move it on.
      {"status:at=2,code=104", {{104}, {103}, {103}, {104}, {104}}, {4}},
      {"status:at=2", {{100}, {103}, {101}, {104}, {103}}, {4}},
      {"first-reading:row=5,at=2", {{107, 5}, {107, 4}, {109}, {107, 5}, {107, 5}}, {4}},
      {"drop:code=speed,times=0",
       {{kSpeedProbeCode}, {kSpeedChangeCode}, {100}, {kSpeedChangeCode}},
       {2, 4}},
      {"corrupt:at=2", {{kSpeedProbeCode}, {100}, {kSpeedChangeCode}, {101}}, {4}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hits(c.fault, c.messages), c.hits) << c.fault;
  }

  // Faults hit at once act together; delays add up.
  FaultPlan plan({F("delay:ms=100"), F("delay:ms=250"), F("length"), F("drop:at=2")});
  const FaultEffects first = plan.Arm(101, {});
  EXPECT_EQ(first.delay_ms, 350u);
  EXPECT_TRUE(first.length);
  EXPECT_FALSE(first.drop);
  EXPECT_TRUE(plan.Arm(101, {}).drop);
}

TEST(FaultPlanTest, SilenceHoldsUntilTheFaultsAreSetAgain) {
  FaultPlan plan({F("silent:at=2"), F("drop:at=3")});
  EXPECT_FALSE(AnyHit(plan.Arm(100, {})));
  EXPECT_FALSE(plan.Silent());
  EXPECT_TRUE(plan.Arm(100, {}).silent);
  EXPECT_TRUE(plan.Silent());
  // Silent: nothing counts, not even the drop whose turn it would be, and a
  // fault added now does not end the silence.
  EXPECT_FALSE(AnyHit(plan.Arm(100, {})));
  plan.Add(F("corrupt"));
  EXPECT_FALSE(AnyHit(plan.Arm(kSpeedProbeCode, {})));
  EXPECT_TRUE(plan.Silent());
  EXPECT_EQ(plan.Faults().size(), 3u);

  // A probe taken off the line leaves it silent as well, until the next
  // probe's faults are set.
  plan.Set({F("leave:at=2,code=101")});
  EXPECT_FALSE(AnyHit(plan.Arm(100, {})));
  EXPECT_FALSE(AnyHit(plan.Arm(101, {})));
  const FaultEffects left = plan.Arm(101, {});
  EXPECT_TRUE(left.leave);
  EXPECT_TRUE(left.silent);
  EXPECT_TRUE(plan.Silent());

  // Setting the faults ends the silence and counts afresh.
  plan.Set({F("drop:at=2")});
  EXPECT_FALSE(plan.Silent());
  EXPECT_FALSE(AnyHit(plan.Arm(100, {})));
  EXPECT_TRUE(plan.Arm(100, {}).drop);

  // A fault added later counts from then on; the others keep their counts.
  FaultPlan counting({F("drop:at=2")});
  EXPECT_FALSE(AnyHit(counting.Arm(100, {})));
  counting.Add(F("corrupt:at=2"));
  const FaultEffects second = counting.Arm(100, {});
  EXPECT_TRUE(second.drop);
  EXPECT_FALSE(second.corrupt);
  EXPECT_TRUE(counting.Arm(100, {}).corrupt);
}

TEST(FaultPlanTest, SpoilChangesOnlyWhatItAimsAt) {
  // A fuse row read: 107, two readings of 240 characters.
  Bytes row_read(1 + 2 * kLogicRowFuses, '0');
  row_read[0] = 107;
  auto flipped = [](Bytes answer, std::size_t at) {
    answer[at] = answer[at] == '0' ? '1' : '0';
    return answer;
  };
  Bytes ues_read(1 + kLogicUesBits, '1');
  ues_read[0] = 109;
  const Bytes flash_read = {101, 1, 0, 0x80, 0, 0, 4, 0xA0, 0xA1, 0xA2, 0xA3};
  struct Case {
    const char* name;
    FaultEffects effects;
    int code;
    Bytes answer;
    Bytes spoiled;
  };
  const Case cases[] = {
      {"echo114", {.echo114 = true}, 114, {0x00}, {114}},
      {"echo114 on another code", {.echo114 = true}, 100, {100, 1}, {100, 1}},
      {"code", {.code = true}, 104, {104, 0, 1}, {104 ^ 0x20, 0, 1}},
      {"code on an empty answer", {.code = true}, 113, {}, {113 ^ 0x20}},
      {"short", {.shorten = true}, 106, {106, 19}, {106}},
      {"short on an empty answer", {.shorten = true}, 106, {}, {}},
      {"code and short", {.code = true, .shorten = true}, 106, {106, 19}, {106 ^ 0x20}},
      {"first reading", {.first_reading = 3}, 107, row_read, flipped(row_read, 1 + 3)},
      {"second reading, last character",
       {.second_reading = 239},
       107,
       row_read,
       flipped(row_read, 1 + 240 + 239)},
      {"first reading of a row past the last", {.first_reading = 3}, 107, {107}, {107}},
      {"first reading past the row", {.first_reading = 240}, 107, row_read, row_read},
      {"negative position", {.second_reading = -1}, 107, row_read, row_read},
      {"signature, last bit", {.ues_bit = 119}, 109, ues_read, flipped(ues_read, 1 + 119)},
      {"signature bit past the end", {.ues_bit = 120}, 109, ues_read, ues_read},
      {"signature fault on a fuse row", {.ues_bit = 0}, 107, row_read, row_read},
      {"readback",
       {.readback_byte = 2},
       101,
       flash_read,
       {101, 1, 0, 0x80, 0, 0, 4, 0xA0, 0xA1, 0x5D, 0xA3}},
      {"readback past the data", {.readback_byte = 4}, 101, flash_read, flash_read},
      {"readback of a refused read",
       {.readback_byte = 0},
       101,
       {101, 1, 0, 0x80, 0, 5, 0xDC},
       {101, 1, 0, 0x80, 0, 5, 0xDC}},
  };
  for (const Case& c : cases) {
    Bytes answer = c.answer;
    FaultPlan::Spoil(c.effects, c.code, answer);
    EXPECT_EQ(answer, c.spoiled) << c.name;
  }
}

TEST(FaultPlanTest, AFlippedCheckFailsTheCheckAndNothingElse) {
  // Check bytes that are DLE, or become DLE, must stay correctly escaped: the
  // tool must see a bad check, not a broken frame it waits out.
  const Bytes datas[] = {{0x01, 0x02}, {0x10}, {0x11}, {0x10, 0x10, 0x10}};
  for (const Bytes& data : datas) {
    Bytes frame(MaxFrameSize(data.size()));
    frame.resize(EncodeFrame(data.data(), data.size(), frame.data()));
    FlipCheck(frame, data);
    Bytes buffer(16);
    FrameDecoder decoder(buffer.data(), buffer.size());
    std::vector<FrameDecoder::Step> steps;
    for (std::uint8_t b : frame) {
      const FrameDecoder::Step step = decoder.Push(b);
      if (step != FrameDecoder::Step::kMore) steps.push_back(step);
    }
    EXPECT_EQ(steps, std::vector<FrameDecoder::Step>{FrameDecoder::Step::kBadCheck})
        << "data " << testing::PrintToString(data);
  }
}

}  // namespace
}  // namespace krt::sim
