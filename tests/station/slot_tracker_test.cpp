// A slot's tracking of the probe on its line, and the decision for a probe
// found, as scripts of events.
#include "station/slot_tracker.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace krt::station {
namespace {

// One event of a script and what must follow from it.
struct Event {
  // Each kind drives exactly one SlotTracker call in Play.
  enum Kind { kAnswer, kSilent, kPortProblem, kWork, kPass, kFail, kSkip, kRetry, kStop } kind;
  std::string text;  // kAnswer: the serial number; kPortProblem, kFail: the cause
  SlotPhase phase;   // after it
  // The expected probe_found of the step the event returns.
  bool found = false;
  // The expected probe_left: the probe on the line was taken to have gone.
  bool left = false;
  // The serial number of the probe that left; empty when none did.
  std::string left_serial = "";
};

// Runs a script; the phase, the step and the shown outcome after each event.
void Play(SlotTracker& slot, const std::vector<Event>& script) {
  int i = 0;
  for (const Event& e : script) {
    SCOPED_TRACE("event " + std::to_string(i++));
    // Events that return no step (work, finish, stop) leave it default, so their expected found,
    // left and serial must stay false, false and empty.
    SlotStep step;
    switch (e.kind) {
      case Event::kAnswer:
        step = slot.OnAnswer(e.text);
        break;
      case Event::kSilent:
        step = slot.OnSilent();
        break;
      case Event::kPortProblem:
        step = slot.OnPortProblem(e.text);
        break;
      case Event::kWork:
        slot.BeginWork();
        break;
      case Event::kPass:
        slot.Finish(ProbeResult::kPassed);
        break;
      case Event::kFail:
        slot.Finish(ProbeResult::kFailed, e.text);
        break;
      case Event::kSkip:
        slot.Finish(ProbeResult::kSkipped);
        break;
      case Event::kRetry:
        // Retry only returns whether the probe is taken again, carried here as probe_found.
        step.probe_found = slot.Retry();
        break;
      case Event::kStop:
        slot.StopTaking();
        break;
    }
    // The phase and step are checked after every event, not only at the script's end.
    EXPECT_EQ(slot.phase(), e.phase);
    EXPECT_EQ(step.probe_found, e.found);
    EXPECT_EQ(step.probe_left, e.left);
    EXPECT_EQ(step.left_serial, e.left_serial);
  }
}

using P = SlotPhase;
using E = Event;

// The 2 given is how many polls in a row, silent or failing at the port, mark a probe in
// kAwaitingLeave as gone; an answer between them starts the count again.
TEST(SlotTrackerTest, APassedProbeLeavesWhenItsLoaderFallsSilentAndItsOutcomeStays) {
  SlotTracker slot(2);
  Play(slot, {
                 {E::kSilent, "", P::kWaiting},
                 {E::kSilent, "", P::kWaiting},
                 {E::kAnswer, "K7000001", P::kFound, true},
                 {E::kWork, "", P::kWorking},
                 {E::kAnswer, "K7000001", P::kWorking},  // no polls in work: ignored
                 {E::kPass, "", P::kAwaitingLeave},
                 {E::kSilent, "", P::kAwaitingLeave},  // one silent poll is not a departure
                 {E::kAnswer, "K7000001", P::kAwaitingLeave},
                 {E::kSilent, "", P::kAwaitingLeave},  // counted afresh after the answer
                 {E::kSilent, "", P::kWaiting, false, true, "K7000001"},
                 {E::kSilent, "", P::kWaiting},
             });
  // The outcome stays on the row after the probe left...
  EXPECT_EQ(slot.shown_result(), ProbeResult::kPassed);
  // The serial number is cleared once the probe left, while its result stays shown.
  EXPECT_EQ(slot.serial_number(), "");
  // ... until the next probe is found; the same serial number coming back is
  // a new probe on the line.
  Play(slot, {{E::kAnswer, "K7000001", P::kFound, true}});
  // Finding a probe clears the shown result, even when its serial number is the one that just
  // left.
  EXPECT_EQ(slot.shown_result(), std::nullopt);
  EXPECT_EQ(slot.serial_number(), "K7000001");
}

// In kAwaitingLeave an answer with another serial number reports the old probe left and the new
// one found in the same step, with no silent poll between.
TEST(SlotTrackerTest, AnotherSerialNumberMeansTheProbeWasSwappedBetweenPolls) {
  SlotTracker slot(3);
  // The length 4 is given because the string starts with a NUL.
  const std::string odd("\x00K7\x1b", 4);
  Play(slot, {
                 {E::kAnswer, "K7000001", P::kFound, true},
                 {E::kSkip, "", P::kAwaitingLeave},  // done before: no work
                 {E::kAnswer, odd, P::kFound, true, true, "K7000001"},
                 {E::kWork, "", P::kWorking},
                 {E::kFail, "Firmware update failed!", P::kAwaitingLeave},
                 {E::kAnswer, "", P::kFound, true, true, odd},  // an empty serial number is one too
             });
}

// With 1, a single silent poll or port problem is enough for a departure.
TEST(SlotTrackerTest, AFailedProbeStaysUntilTakenOffAndCanBeRetried) {
  SlotTracker slot(1);
  Play(slot, {
                 {E::kAnswer, "K7000002", P::kFound, true},
                 {E::kRetry, "", P::kFound},  // nothing to retry yet
                 {E::kWork, "", P::kWorking},
                 {E::kFail, "Logic: Verify failed!", P::kAwaitingLeave},
                 {E::kAnswer, "K7000002", P::kAwaitingLeave},
                 {E::kAnswer, "K7000002", P::kAwaitingLeave},
             });
  EXPECT_EQ(slot.shown_result(), ProbeResult::kFailed);
  EXPECT_EQ(slot.shown_cause(), "Logic: Verify failed!");
  // A failed probe still on the line can be retried: Retry returns true and takes it back to
  // kFound.
  Play(slot, {
                 {E::kRetry, "", P::kFound, true},
                 {E::kWork, "", P::kWorking},
                 {E::kPass, "", P::kAwaitingLeave},
                 {E::kRetry, "", P::kAwaitingLeave},  // a passed probe is not retried
                 {E::kSilent, "", P::kWaiting, false, true, "K7000002"},
                 {E::kRetry, "", P::kWaiting},
             });
  // The passed result replaces the earlier failure, and its cause is cleared with it.
  EXPECT_EQ(slot.shown_result(), ProbeResult::kPassed);
  EXPECT_EQ(slot.shown_cause(), "");
}

TEST(SlotTrackerTest, APortProblemIsShownUntilTheLineIsReachedAndTakesTheProbeAway) {
  SlotTracker slot(2);
  // A port problem while waiting changes no phase; it is only held for showing.
  Play(slot, {{E::kPortProblem, "COM3: no such device", P::kWaiting}});
  EXPECT_EQ(slot.port_problem(), "COM3: no such device");
  Play(slot, {{E::kSilent, "", P::kWaiting}});
  // One silent poll means the line was reached, so the problem is cleared.
  EXPECT_EQ(slot.port_problem(), "");
  Play(slot, {
                 {E::kAnswer, "K7000003", P::kFound, true},
                 {E::kWork, "", P::kWorking},
                 {E::kPortProblem, "gone", P::kWorking},  // the work itself fails with its cause
                 {E::kFail, "the device has gone", P::kAwaitingLeave},
                 {E::kPortProblem, "gone", P::kAwaitingLeave},
                 {E::kPortProblem, "gone", P::kWaiting, false, true, "K7000003"},
             });
  // The port problem that took the probe away is still shown next to its failed result.
  EXPECT_EQ(slot.port_problem(), "gone");
  EXPECT_EQ(slot.shown_result(), ProbeResult::kFailed);
  Play(slot, {{E::kAnswer, "K7000004", P::kFound, true}});
  // Finding a new probe clears the port problem.
  EXPECT_EQ(slot.port_problem(), "");
}

// After StopTaking, a probe in work still finishes and can leave, but Retry and a new answer take
// nothing.
TEST(SlotTrackerTest, OnceStoppedNoProbeIsTakenButTheOneInWorkFinishes) {
  SlotTracker slot(1);
  Play(slot, {
                 {E::kAnswer, "K7000001", P::kFound, true},
                 {E::kWork, "", P::kWorking},
                 {E::kStop, "", P::kWorking},
                 {E::kFail, "cause", P::kAwaitingLeave},
                 {E::kRetry, "", P::kAwaitingLeave},
                 {E::kAnswer, "K7000009", P::kWaiting, false, true, "K7000001"},
                 {E::kAnswer, "K7000009", P::kWaiting},
             });
  // Idle holds here: taking is stopped and the line's probe has left.
  EXPECT_TRUE(slot.Idle());
}

// The baseline below gives kAlreadyDone; each case changes one fact, which shows the order in
// which DecideProbe's conditions win.
TEST(DecideProbeTest, NotInPlanThenDoneBeforeThenPoolThenWork) {
  const NetworkSetup setup{"10.0.0.5", "255.255.255.0", "10.0.0.1"};
  ProbeFacts done;
  done.with_plan = true;
  done.in_plan = true;
  done.wanted_setup = setup;
  done.newest_versions = true;
  done.firmware_sha256 = "f1";
  done.logic_sha256 = "l1";
  // The record matches the current image hashes and the wanted setup, which is what makes the
  // baseline done before.
  done.passed = ProbeFacts::PassedRecord{"f1", "l1", setup};

  struct Case {
    const char* name;
    // A plain function pointer: captureless lambdas convert to it.
    void (*change)(ProbeFacts&);
    ProbeAction action;
  };
  const std::vector<Case> cases = {
      {"done before", [](ProbeFacts&) {}, ProbeAction::kAlreadyDone},
      {"forced", [](ProbeFacts& f) { f.force = true; }, ProbeAction::kWork},
      {"not in plan", [](ProbeFacts& f) { f.in_plan = false; }, ProbeAction::kNotInPlan},
      {"not in plan, forced",
       [](ProbeFacts& f) {
         // Not being in the plan wins over force.
         f.in_plan = false;
         f.force = true;
       },
       ProbeAction::kNotInPlan},
      {"no record", [](ProbeFacts& f) { f.passed.reset(); }, ProbeAction::kWork},
      {"older versions", [](ProbeFacts& f) { f.newest_versions = false; }, ProbeAction::kWork},
      {"other firmware image", [](ProbeFacts& f) { f.firmware_sha256 = "f2"; }, ProbeAction::kWork},
      {"other logic image", [](ProbeFacts& f) { f.passed->logic_sha256 = "l0"; },
       ProbeAction::kWork},
      {"other address", [](ProbeFacts& f) { f.wanted_setup->ip_address = "10.0.0.6"; },
       ProbeAction::kWork},
      {"other gateway", [](ProbeFacts& f) { f.passed->setup->gateway = "10.0.0.254"; },
       ProbeAction::kWork},
      {"record without setup", [](ProbeFacts& f) { f.passed->setup.reset(); }, ProbeAction::kWork},
      {"neither plan nor pool",
       [](ProbeFacts& f) {
         // With neither a plan nor a pool no setup is compared, so a record without one still
         // counts as done.
         f.with_plan = false;
         f.wanted_setup.reset();
         f.passed->setup.reset();
       },
       ProbeAction::kAlreadyDone},
      {"pool, its own address",
       [](ProbeFacts& f) {
         // With a pool, a probe that already holds its own pool address is done before.
         f.with_plan = false;
         f.with_pool = true;
         f.pool_address = true;
       },
       ProbeAction::kAlreadyDone},
      {"pool exhausted",
       [](ProbeFacts& f) {
         // Under a pool, no wanted setup means no address is left for this probe.
         f.with_plan = false;
         f.with_pool = true;
         f.wanted_setup.reset();
       },
       ProbeAction::kPoolExhausted},
      {"pool exhausted, forced",
       [](ProbeFacts& f) {
         // The wanted setup is still set and force is given, yet without its own pool address the
         // probe is reported as pool exhausted.
         f.with_plan = false;
         f.with_pool = true;
         f.force = true;
       },
       ProbeAction::kPoolExhausted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so changes never carry over to the next one.
    ProbeFacts f = done;
    c.change(f);
    EXPECT_EQ(DecideProbe(f), c.action);
  }
}

}  // namespace
}  // namespace krt::station
