// One slot of the station as a plain state machine, driven by events, with
// no I/O: which probe is on the slot's line, when it was found and when it
// has left, and the outcome the slot's row shows. Its owner polls the line
// (identification at the loader's rates), runs the work, and feeds it the
// results:
//
//   kWaiting --answer(S)--> kFound(S) --BeginWork--> kWorking
//      ^                       |                        |
//      |                   Finish(skipped or            | Finish(outcome)
//      |                   failed before work)          v
//      +--- left (silent polls, ----------------- kAwaitingLeave(S)
//           or answer(T != S): found(T) at once)    |  ^  Retry (failed only)
//                                                   +--+--> kFound(S)
//
// - While waiting, silence is the usual state: it changes nothing and the
//   owner shows nothing for it.
// - After the outcome, the slot waits for the probe to leave: its loader
//   falls silent for `silent_polls_to_leave` polls in a row (one lost answer
//   on a noisy line is not a departure), or a loader with another serial
//   number answers (a swap quicker than the polls): that one is found at
//   once. The same serial number answering again only confirms it is still
//   there.
// - The outcome stays shown after the probe left, until the next probe is
//   found (a passed probe's loader falls silent as soon as its firmware
//   starts, so "until it leaves" would be a blink).
// - A failed probe stays in its loader; Retry takes it again as if found.
// - StopTaking (the shift ends, or the station has its count): a probe that
//   answers later is not taken; the one in work is finished as usual.
// - A port problem (device missing, cannot be opened) is shown until a poll
//   reaches the line again; it does not change the phase.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace krt::station {

enum class SlotPhase : std::uint8_t {
  kWaiting,        // no probe: polling quietly
  kFound,          // a probe answered; the owner decides what to do with it
  kWorking,        // the work runs
  kAwaitingLeave,  // the outcome is shown; waiting for the probe to leave
};

enum class ProbeResult : std::uint8_t { kPassed, kFailed, kSkipped, kInterrupted };

// What an event tells the owner to do, besides the phase it leads to.
struct SlotStep {
  bool probe_left = false;   // the probe that was there has left (record "probe-left")
  bool probe_found = false;  // a probe was found: decide and work (record "probe-found")
  std::string left_serial;   // probe_left: whose
};

class SlotTracker {
 public:
  explicit SlotTracker(int silent_polls_to_leave = 2);

  // A poll's result: a loader answered with this serial number (the exact
  // bytes), or none answered.
  SlotStep OnAnswer(const std::string& serial_number);
  SlotStep OnSilent();
  // The slot's device is missing or cannot be opened: `cause` is shown until
  // a poll reaches the line again. For a probe awaiting its leave this counts
  // as silence: an adapter pulled takes the probe with it.
  SlotStep OnPortProblem(const std::string& cause);

  // kFound -> kWorking.
  void BeginWork();
  // kFound or kWorking -> kAwaitingLeave, showing `result` (with its cause).
  void Finish(ProbeResult result, const std::string& cause = "");
  // kAwaitingLeave after a failure -> kFound, the same probe: true when taken.
  bool Retry();

  // No probe is taken from now on.
  void StopTaking() { taking_ = false; }
  bool Taking() const { return taking_; }

  SlotPhase phase() const { return phase_; }
  // The probe on the slot (kFound, kWorking, kAwaitingLeave), else empty.
  const std::string& serial_number() const { return serial_; }
  // The outcome the row shows: from Finish until the next probe is found.
  const std::optional<ProbeResult>& shown_result() const { return shown_; }
  const std::string& shown_cause() const { return shown_cause_; }
  // The port problem the row shows, empty when the line is reached.
  const std::string& port_problem() const { return port_problem_; }
  // Whether the slot is idle: waiting, or its probe has its outcome (a
  // station that ends its shift waits for none of them).
  bool Idle() const { return phase_ == SlotPhase::kWaiting || phase_ == SlotPhase::kAwaitingLeave; }

 private:
  SlotStep Found(const std::string& serial_number, SlotStep step);
  SlotStep Left(SlotStep step);

  const int silent_polls_to_leave_;
  SlotPhase phase_ = SlotPhase::kWaiting;
  std::string serial_;
  std::optional<ProbeResult> shown_;
  std::string shown_cause_;
  std::string port_problem_;
  int silent_polls_ = 0;
  bool taking_ = true;
};

// What the station does with a probe it has found.
enum class ProbeAction : std::uint8_t {
  kWork,           // update, verify, write the network setup, start it
  kAlreadyDone,    // nothing written: "done before", a skipped record
  kNotInPlan,      // fails before anything is written
  kPoolExhausted,  // fails before anything is written: "address pool exhausted"
};

// The probe's network setup as the station writes it (plain dotted decimal),
// or none when the station writes none (neither plan nor pool).
struct NetworkSetup {
  std::string ip_address;
  std::string subnet_mask;
  std::string gateway;
  bool operator==(const NetworkSetup&) const = default;
};

// What the decision is made from.
struct ProbeFacts {
  // The station's mode: a plan, a pool, or neither.
  bool with_plan = false;
  bool with_pool = false;
  bool in_plan = false;  // with a plan: the probe's serial number is in it
  // With a pool: an address could be had for it (its own from before, or a
  // free one); false: the pool is exhausted.
  bool pool_address = false;
  // What the probe would get written (with a plan or pool), or nothing.
  std::optional<NetworkSetup> wanted_setup;
  // The probe identifies with the newest firmware and logic versions.
  bool newest_versions = false;
  // The records store's newest passed record of this serial number, if any:
  // the image checksums it was done with and its network setup.
  struct PassedRecord {
    std::string firmware_sha256;
    std::string logic_sha256;
    std::optional<NetworkSetup> setup;
  };
  std::optional<PassedRecord> passed;
  // The images of this run.
  std::string firmware_sha256;
  std::string logic_sha256;
  bool force = false;  // --force: redo probes already done
};

// The decision, in order: a probe not in the plan fails; a probe already done
// (a passed record with the same image checksums and the same network setup,
// and the newest versions on the probe) is skipped unless forced; a pool
// without an address for it fails; otherwise the work runs.
ProbeAction DecideProbe(const ProbeFacts& facts);

}  // namespace krt::station
