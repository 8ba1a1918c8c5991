// The simulated loader's side of the line: frames in, answers out. Private to
// sim/.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "sim/fault_plan.h"
#include "sim/line_clock.h"
#include "sim/probe_model.h"
#include "sim/pty_line.h"
#include "sim/simulator_parts.h"

namespace krt::sim {

// Where a bench of probes stands.
struct BenchState {
  std::size_t index = 0;  // the probe on the line, or the last one that was
  bool on = false;
  std::int64_t first_answer_ns = 0;  // when the probe on the line first answered; 0: not yet
  std::int64_t off_ns = 0;           // when the last probe left the line
  // What each probe that left held, by serial number.
  std::map<std::string, ProbeModel::State> left;
};

// What the line thread and the simulator's calls share, all under `mu`.
struct SharedState {
  explicit SharedState(const SimulatorOptions& options)
      : model(options.model), faults(options.faults) {}

  mutable std::mutex mu;
  ProbeModel model;
  std::deque<LineMessage> messages;  // the newest, up to a payload limit
  std::size_t message_bytes = 0;     // the payload bytes in `messages`
  FaultPlan faults;
  LineStats stats;
  std::string last_error;  // a state file that could not be written after 113
  BenchState bench;

  LineCounters Counters() { return LineCounters(mu, stats); }
};

// The loader's side of the line, run on the line thread: reads the line,
// finds frames, logs and counts them, answers link-level messages and hands
// requests to the model, with the faults applied, and moves to the rate a
// speed change names, or back to the start rate after StartFirmware, once the
// answer has left.
class Dispatcher {
 public:
  Dispatcher(const SimulatorOptions& options, SharedState& shared, PtyLine& line, LineClock& clock,
             const StopSignal& stop);

  // The line thread's body: returns when the stop signal comes.
  void Run();

  // The rate the loader listens at; any thread.
  std::uint32_t ListeningRate() const { return listen_rate_.load(); }
  // Back to the start rate, as at power-up; not while the line thread runs.
  void ListenAtStartRate() { listen_rate_ = options_.rate; }
  // Puts the bench's first probe on the line, as at the simulator's start;
  // nothing without a bench. Not while the line thread runs.
  void StartBench();

 private:
  bool Bench() const { return !options_.probes.empty(); }
  // Under the lock: the probe `index` comes on the line, with what it held
  // when it left, or else with its start state, and its faults.
  void PutOnLocked(std::size_t index, std::vector<ProbeEvent>& events);
  // Under the lock: the probe on the line leaves it at `at_ns`.
  void TakeOffLocked(std::int64_t at_ns, const char* why, std::vector<ProbeEvent>& events);
  // Takes the probe off whose leave time has passed and puts the next on
  // whose swap time has passed; true when one came on.
  bool AdvanceBench(std::int64_t now_ns);
  // When the bench changes next without a message (0: not by time alone).
  std::int64_t BenchDeadline() const;
  void Report(const std::vector<ProbeEvent>& events) const;

  void HandleFrame(const std::uint8_t* data, std::size_t size, std::int64_t arrival_ns);
  std::uint32_t RateForSpeedChange(std::uint32_t asked) const;

  const SimulatorOptions& options_;
  SharedState& shared_;
  PtyLine& line_;
  LineClock& clock_;
  const StopSignal& stop_;
  std::atomic<std::uint32_t> listen_rate_;
  // When the last answer's last byte was written, until the tool sends again
  // (0 when no answer waits for the tool's turn).
  std::int64_t answer_written_ns_ = 0;
};

}  // namespace krt::sim
