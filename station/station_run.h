// The station process: one long-lived slot process a port (station-slot),
// the decision for each probe found (plan, pool, "already done"), the records,
// and the counts. It owns the records store and the address pool and tells
// each slot what to write; the display is a StationView the caller gives
// (the command-line tool's terminal rows, plain lines or JSON Lines).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/records_store.h"
#include "records/yield.h"
#include "station/ip_pool.h"
#include "station/plan.h"
#include "station/slot_tracker.h"

namespace krt::station {

// The images of the run, read, checked and hashed once at the start.
struct StationImages {
  std::string firmware_path;
  std::string firmware_sha256;
  std::string firmware_version;  // "1.03"
  std::string logic_path;
  std::string logic_sha256;
  std::string logic_version;
};

struct StationSetup {
  std::vector<std::string> ports;     // as the user named them
  std::vector<std::string> adapters;  // each port's adapter description ("" unknown)
  std::string program;                // the krt700 started for each slot
  // The slot's arguments after "station-slot --port P".
  std::vector<std::string> slot_arguments;
  std::optional<Plan> plan;
  std::optional<IpPool> pool;
  // The mask and gateway of plan rows without their own, and of the pool.
  std::string mask;
  std::string gateway;
  std::string station;
  std::string operator_name;
  StationImages images;
  std::int64_t count = 0;  // end after this many finished probes; 0: no end
  bool force = false;
};

// What one slot's row shows.
struct SlotRow {
  std::string port;
  std::string adapter;
  std::string serial;  // exact bytes; empty while no probe
  bool has_probe = false;
  std::string step;  // the last status text
  bool in_progress = false;
  unsigned percent = 0;
  bool working = false;
  std::optional<ProbeResult> shown;  // the outcome, until the next probe
  std::string cause;
  std::string problem;  // a port problem, "" when the line is reached
  bool ended = false;   // the slot process has ended
};

struct StationState {
  std::vector<SlotRow> rows;
  records::YieldTracker yield;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::int64_t finished = 0;  // passed, failed or skipped
  std::int64_t interrupted = 0;
  std::int64_t record_failures = 0;
  bool stopping = false;
  // Probes an hour, from the probes finished and the time the station has run.
  double ProbesPerHour() const;
};

struct StationEvent {
  enum class Kind : std::uint8_t {
    kFound,        // record: the probe as found (serial, before)
    kStatus,       // text: a status text of the work
    kDone,         // record: the outcome, committed (or not: text holds why)
    kLeft,         // serial: the probe that left
    kPortProblem,  // text: the cause, "" when the line is reached again
    kSlotEnded,    // text: how the slot process ended
    kSlotOutput,   // text: a line the slot process wrote on its standard error
  };
  Kind kind = Kind::kStatus;
  std::size_t slot = 0;
  std::string text;
  std::string serial;
  records::ProbeRecord record;
  bool network = false;  // kDone: a network setup was asked for
};

enum class StationKey : std::uint8_t { kNone, kQuit, kRetry };

class StationView {
 public:
  virtual ~StationView() = default;
  virtual void Event(const StationEvent& event, const StationState& state) = 0;
  // Called about ten times a second and after events: a terminal redraws.
  virtual void Refresh(const StationState& state) { (void)state; }
  // A key the operator pressed, if any.
  virtual StationKey Key() { return StationKey::kNone; }
};

struct StationOutcome {
  StationState state;
  bool interrupted = false;
  bool any_failed = false;  // a probe failed, or a record was not written
};

// Runs the station until its count is reached, the shift ends (kQuit) or an
// interrupt; each interrupt is passed on to the slots, which finish the request
// on their line.
StationOutcome RunStation(const StationSetup& setup, records::RecordsStore& store,
                          StationView& view);

// A pool range as the records store keeps it.
records::PoolRange PoolRangeOf(const IpPool& pool, const std::string& mask,
                               const std::string& gateway);

}  // namespace krt::station
