// The faults armed in a running simulator. Private to sim/.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/fault.h"
#include "sim/probe_model.h"

namespace krt::sim {

// What the faults make of one message.
struct FaultEffects {
  bool drop = false;
  bool corrupt = false;
  bool silent = false;
  bool leave = false;  // the probe leaves the line (and the line falls silent)
  bool hangup = false;
  bool length = false;
  bool code = false;
  bool shorten = false;
  bool status = false;
  bool echo114 = false;
  std::uint32_t delay_ms = 0;  // the sum of the delays hit
  std::optional<int> first_reading = std::nullopt;
  std::optional<int> second_reading = std::nullopt;
  std::optional<int> ues_bit = std::nullopt;
  std::optional<int> readback_byte = std::nullopt;
  std::optional<int> misstore_byte = std::nullopt;
};

// The armed faults, each with the count of the messages it has seen, and the
// silence a silent fault leaves behind. Not locked: the simulator calls it
// under its one lock.
class FaultPlan {
 public:
  explicit FaultPlan(const std::vector<Fault>& faults = {});

  // Replaces the faults: counting starts afresh and a silence ends.
  void Set(const std::vector<Fault>& faults);
  // Arms one more fault, counting from now; the others keep their counts.
  void Add(const Fault& fault);
  std::vector<Fault> Faults() const;

  // True once a silent fault has been hit, until Set.
  bool Silent() const { return silent_; }

  // Counts a message (request code or kSpeedProbeCode / kSpeedChangeCode; the
  // row a 107 reads; the data length a 104 names) against every fault that
  // counts it, and gives the effects of those whose turn it is. While silent,
  // nothing is counted and nothing is hit.
  FaultEffects Arm(int code, std::optional<int> row, std::optional<int> length = std::nullopt);

  // Applies the effects that change an answer's payload to the answer of a
  // message of `code`. Changes aimed past the end of the answer, or at an
  // answer not of the length they apply to, change nothing.
  static void Spoil(const FaultEffects& effects, int code, Bytes& answer);

 private:
  struct Armed {
    Fault fault;
    int seen = 0;
  };
  std::vector<Armed> faults_;
  bool silent_ = false;
};

// Replaces the check byte of an encoded frame of `data` with one that has
// bit 0 flipped, escaped as the line format wants (the corrupt fault).
void FlipCheck(Bytes& frame, const Bytes& data);

}  // namespace krt::sim
