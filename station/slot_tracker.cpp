/*
 * Drives a slot's phases by events. OnAnswer, OnSilent and OnPortProblem return a SlotStep that
 * tells the owner whether a probe left, was found, or both, using the shared helpers Found and
 * Left. BeginWork, Finish and Retry are the owner's own transitions, each ignored in the wrong
 * phase. DecideProbe checks the probe's facts in a fixed order.
 */
#include "station/slot_tracker.h"

namespace krt::station {

// Values below 1 are raised to 1, so at least one silent poll is needed before a leave.
SlotTracker::SlotTracker(int silent_polls_to_leave)
    : silent_polls_to_leave_(silent_polls_to_leave < 1 ? 1 : silent_polls_to_leave) {}

SlotStep SlotTracker::Found(const std::string& serial_number, SlotStep step) {
  // When no longer taking, the step comes back unchanged. In a swap, Left's report still goes out,
  // but the phase stays kWaiting.
  if (!taking_) return step;
  phase_ = SlotPhase::kFound;
  serial_ = serial_number;
  shown_.reset();
  shown_cause_.clear();
  silent_polls_ = 0;
  step.probe_found = true;
  return step;
}

SlotStep SlotTracker::Left(SlotStep step) {
  step.probe_left = true;
  // The serial number is copied into the step before serial_ is cleared below.
  step.left_serial = serial_;
  phase_ = SlotPhase::kWaiting;
  serial_.clear();
  silent_polls_ = 0;
  return step;
}

SlotStep SlotTracker::OnAnswer(const std::string& serial_number) {
  port_problem_.clear();
  switch (phase_) {
    case SlotPhase::kWaiting:
      return Found(serial_number, {});
    case SlotPhase::kAwaitingLeave:
      if (serial_number == serial_) {
        silent_polls_ = 0;
        return {};
      }
      // Another probe took its place between two polls.
      return Found(serial_number, Left({}));
    case SlotPhase::kFound:
    case SlotPhase::kWorking:
      return {};  // the owner does not poll while it has a probe in hand
  }
  return {};
}

SlotStep SlotTracker::OnSilent() {
  port_problem_.clear();
  if (phase_ != SlotPhase::kAwaitingLeave) return {};
  // With the default of 2, the first silent poll counts to 1 and changes nothing; the second
  // leaves. An answer from the same serial number resets the count.
  if (++silent_polls_ < silent_polls_to_leave_) return {};
  return Left({});
}

SlotStep SlotTracker::OnPortProblem(const std::string& cause) {
  port_problem_ = cause;
  if (phase_ != SlotPhase::kAwaitingLeave) return {};
  if (++silent_polls_ < silent_polls_to_leave_) return {};
  return Left({});
}

void SlotTracker::BeginWork() {
  if (phase_ == SlotPhase::kFound) phase_ = SlotPhase::kWorking;
}

void SlotTracker::Finish(ProbeResult result, const std::string& cause) {
  if (phase_ != SlotPhase::kFound && phase_ != SlotPhase::kWorking) return;
  phase_ = SlotPhase::kAwaitingLeave;
  shown_ = result;
  shown_cause_ = cause;
  silent_polls_ = 0;
}

bool SlotTracker::Retry() {
  if (phase_ != SlotPhase::kAwaitingLeave || shown_ != ProbeResult::kFailed || !taking_) {
    return false;
  }
  Found(serial_, {});
  return true;
}

ProbeAction DecideProbe(const ProbeFacts& f) {
  if (f.with_plan && !f.in_plan) return ProbeAction::kNotInPlan;
  // The optionals are compared whole, so a record without a setup matches a mode that writes none.
  if (!f.force && f.passed && f.newest_versions && f.passed->firmware_sha256 == f.firmware_sha256 &&
      f.passed->logic_sha256 == f.logic_sha256 && f.passed->setup == f.wanted_setup) {
    return ProbeAction::kAlreadyDone;
  }
  // This is checked after the done-before test, so a probe already done is skipped even when the
  // pool is empty.
  if (f.with_pool && !f.pool_address) return ProbeAction::kPoolExhausted;
  return ProbeAction::kWork;
}

}  // namespace krt::station
