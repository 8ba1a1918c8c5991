// The fault plan: which armed faults a message meets, and what they make of
// its answer.
#include "sim/fault_plan.h"

#include "link/frame_codec.h"

namespace krt::sim {
namespace {

// Gives '1' for '0' and '0' for anything else, so a fuse character that is neither digit becomes
// '0' when flipped.
char OtherFuse(char c) { return c == '0' ? '1' : '0'; }

}  // namespace

// Assumes the frame ends with the XOR of all data bytes as its check byte, written twice when it
// equals kDle; that check (one byte, or two when escaped) is removed before the flipped value is
// appended.
void FlipCheck(Bytes& frame, const Bytes& data) {
  std::uint8_t check = 0;
  for (std::uint8_t b : data) check ^= b;
  frame.resize(frame.size() - (check == kDle ? 2 : 1));
  const std::uint8_t flipped = check ^ 0x01;
  frame.push_back(flipped);
  // The flipped check is escaped again, so the frame length can grow, shrink or stay the same: for
  // a check of kDle ^ 0x01 the frame gains a byte.
  if (flipped == kDle) frame.push_back(kDle);
}

FaultPlan::FaultPlan(const std::vector<Fault>& faults) { Set(faults); }

// Clearing silent_ here is what ends a silence; Add leaves it alone.
void FaultPlan::Set(const std::vector<Fault>& faults) {
  faults_.clear();
  for (const Fault& f : faults) faults_.push_back(Armed{f, 0});
  silent_ = false;
}

void FaultPlan::Add(const Fault& fault) { faults_.push_back(Armed{fault, 0}); }

std::vector<Fault> FaultPlan::Faults() const {
  std::vector<Fault> out;
  for (const Armed& a : faults_) out.push_back(a.fault);
  return out;
}

FaultEffects FaultPlan::Arm(int code, std::optional<int> row, std::optional<int> length) {
  FaultEffects plan;
  if (silent_) return plan;
  const MessageKey key{code, row, length};
  for (Armed& armed : faults_) {
    const Fault& f = armed.fault;
    if (!FaultCounts(f, key)) continue;
    ++armed.seen;
    // Every counted message advances seen, whether or not it hits. The fault hits while at <= seen
    // < at + times; for example, at=2,times=3 hits seen 2, 3 and 4 and skips 5 onward, while
    // times=0 hits from seen 2 on.
    if (armed.seen < f.at || (f.times != 0 && armed.seen >= f.at + f.times)) continue;
    switch (f.kind) {
      case FaultKind::kDrop:
        plan.drop = true;
        break;
      case FaultKind::kCorrupt:
        plan.corrupt = true;
        break;
      case FaultKind::kDelay:
        // Delays of several faults hit by one message add up; for the position fields below, a
        // later fault in the list overwrites an earlier one.
        plan.delay_ms += f.ms;
        break;
      case FaultKind::kSilent:
        plan.silent = true;
        break;
      case FaultKind::kLeave:
        plan.leave = true;
        plan.silent = true;
        break;
      case FaultKind::kHangup:
        plan.hangup = true;
        break;
      case FaultKind::kLength:
        plan.length = true;
        break;
      case FaultKind::kCode:
        plan.code = true;
        break;
      case FaultKind::kShort:
        plan.shorten = true;
        break;
      case FaultKind::kStatus:
        plan.status = true;
        break;
      case FaultKind::kEcho114:
        plan.echo114 = true;
        break;
      case FaultKind::kFirstReading:
        plan.first_reading = f.pos;
        break;
      case FaultKind::kSecondReading:
        plan.second_reading = f.pos;
        break;
      case FaultKind::kUes:
        plan.ues_bit = f.pos;
        break;
      case FaultKind::kReadback:
        plan.readback_byte = f.pos;
        break;
      case FaultKind::kMisstore:
        plan.misstore_byte = f.pos;
        break;
    }
  }
  // Silence is latched only after the loop, so the message that hits it still gets every effect of
  // this call; later calls return empty effects.
  if (plan.silent) silent_ = true;
  return plan;
}

void FaultPlan::Spoil(const FaultEffects& plan, int code, Bytes& answer) {
  // Flips character `pos` of the `count` fuse characters from `first`; a
  // position outside them (a fault made in-process, not parsed) changes
  // nothing.
  auto flip_fuse = [&answer](std::size_t first, std::size_t count, int pos) {
    if (pos < 0 || static_cast<std::size_t>(pos) >= count) return;
    const std::size_t at = first + static_cast<std::size_t>(pos);
    answer[at] = static_cast<std::uint8_t>(OtherFuse(static_cast<char>(answer[at])));
  };
  // Echo comes first and replaces the whole answer, so the code and shorten effects below act on
  // the one-byte {114}.
  if (plan.echo114 && code == 114) answer = Bytes{114};
  // A fuse answer counts only at its exact length: one leading byte, then two readings of
  // kLogicRowFuses characters each.
  if (code == 107 && answer.size() == 1 + 2 * kLogicRowFuses) {
    if (plan.first_reading) flip_fuse(1, kLogicRowFuses, *plan.first_reading);
    if (plan.second_reading) flip_fuse(1 + kLogicRowFuses, kLogicRowFuses, *plan.second_reading);
  }
  if (plan.ues_bit && code == 109 && answer.size() == 1 + kLogicUesBits) {
    flip_fuse(1, kLogicUesBits, *plan.ues_bit);
  }
  // Byte pos is taken at answer index 7 + pos: pos=0 inverts answer[7]. An index past the end or a
  // negative pos changes nothing.
  if (plan.readback_byte && code == 101 && *plan.readback_byte >= 0) {
    const std::size_t at = 7 + static_cast<std::size_t>(*plan.readback_byte);
    if (at < answer.size()) answer[at] ^= 0xFF;
  }
  if (plan.code) {
    if (answer.empty()) {
      // An empty answer gets one byte, so the tool still sees a wrong code: for code 104 (0x68)
      // that byte is 0x48.
      answer.push_back(static_cast<std::uint8_t>(code ^ 0x20));
    } else {
      answer[0] ^= 0x20;
    }
  }
  if (plan.shorten && !answer.empty()) answer.pop_back();
}

}  // namespace krt::sim
