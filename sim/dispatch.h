// The simulated loader's side of the line: frames in, answers out. Private to
// sim/.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "sim/fault_plan.h"
#include "sim/line_clock.h"
#include "sim/probe_model.h"
#include "sim/pty_line.h"
#include "sim/simulator_parts.h"

namespace krt::sim {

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

 private:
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
