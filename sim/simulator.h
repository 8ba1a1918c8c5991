// The simulated probe on a pseudo-terminal: the tool opens DevicePath() as it
// would open a serial adapter; a line thread on the other side answers as the
// probe's loader does, at once or, with pacing, at the line rate. What it
// models (rates, link-level messages, pacing, faults) is described in
// sim/README.md.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/fault.h"
#include "sim/probe_bench.h"
#include "sim/probe_model.h"

namespace krt::sim {

enum class MessageKind : std::uint8_t {
  kRequest,      // header flag set: a loader command
  kSpeedProbe,   // 00 01 01
  kSpeedChange,  // 00 05 03 + rate
  kOtherLink,    // any other link-level message (not answered)
};

// One message the simulator received and accepted as a frame.
struct LineMessage {
  MessageKind kind = MessageKind::kRequest;
  std::uint8_t header = 0;  // header byte 0: sequence in bits 7-6, flag 0x10, length bits 10-8
  std::uint32_t rate = 0;   // the rate it came at
  Bytes payload;            // the bytes after the two-byte header
  int sequence() const { return header >> 6; }
};

// What crossed the line since Start (restarts included), and how closely the
// paced answers kept to the line clock.
struct LineStats {
  // Every byte read from the line: frames with their escapes, wake-up bytes,
  // noise and bytes that came at another rate.
  std::uint64_t bytes_received = 0;
  // Every answer byte put on the line, also those sent while the tool listened
  // at another rate (they cross the wire as noise).
  std::uint64_t bytes_sent = 0;
  std::uint64_t frames_received = 0;  // frames accepted, of any kind
  std::uint64_t speed_probes = 0;
  std::uint64_t speed_changes = 0;
  std::uint64_t requests = 0;
  std::uint64_t answers = 0;  // answer frames sent
  // Pacing: how late each paced chunk, and each answer's last chunk, was
  // written after the time its last byte would have crossed the wire.
  std::uint64_t paced_chunks = 0;
  std::int64_t chunk_late_ns_total = 0;
  std::int64_t chunk_late_ns_max = 0;
  std::uint64_t paced_answers = 0;
  std::int64_t answer_late_ns_total = 0;
  std::int64_t answer_late_ns_max = 0;
  // The tool's turnaround, one entry for each answer the tool answered in
  // turn: from the write of the answer's last byte to the arrival of the
  // first byte the tool sent next. The simulator's own lateness is not in it.
  std::vector<std::int64_t> turnaround_ns;
  // The paced line thread runs with real-time priority (when allowed).
  bool realtime = false;
};

// A probe of a bench coming on the line or leaving it.
struct ProbeEvent {
  enum class Kind : std::uint8_t { kOn, kOff };
  Kind kind = Kind::kOn;
  std::size_t index = 0;  // its place in the bench, 0-based
  std::string serial_number;
  std::string why;  // kOff: "firmware started", "leave-ms passed", "leave fault"
};

struct SimulatorOptions {
  ProbeModelOptions model;
  std::uint32_t rate = 9600;           // the start rate
  std::uint32_t answer_rate = 0;       // speed change: name and use this rate, whatever was asked
  std::uint32_t max_rate = 115200;     // the loader goes no higher; it names this rate instead
  bool pace = false;                   // bytes at the line rate
  std::uint32_t process_delay_ms = 0;  // before each answer
  std::vector<Fault> faults;
  std::string link_path;   // a symbolic link to the device path (replaced on restart)
  std::string state_path;  // the state file (loaded at start, written on stop and after 113)
  // Called on the line thread for every message received, outside the lock.
  std::function<void(const LineMessage&)> on_message;
  // A bench: these probes take turns on the line, `swap_ms` of silence
  // between one leaving and the next answering (sim/probe_bench.h). Their
  // serial numbers and versions replace those of `model`; `faults` apply to
  // each of them, counted afresh for each.
  std::vector<BenchProbe> probes;
  std::uint32_t swap_ms = 0;
  // Called when a probe of the bench comes on the line or leaves it, outside
  // the lock (on the line thread, or on the thread that calls Start).
  std::function<void(const ProbeEvent&)> on_probe;
};

// The spread of a set of durations: how many, the median, the 99th
// percentile (nearest rank), the largest and their sum; all 0 for none.
struct Spread {
  std::size_t count = 0;
  std::int64_t median = 0;
  std::int64_t p99 = 0;
  std::int64_t max = 0;
  std::int64_t total = 0;
};
Spread SpreadOf(std::vector<std::int64_t> samples);

class Simulator {
 public:
  explicit Simulator(SimulatorOptions options = {});
  ~Simulator();  // Stop()
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Loads the state file, opens the pseudo-terminal, makes the link and starts
  // the line thread. False with `error` set (and nothing left open) when the
  // state file is refused or the terminal or link cannot be made.
  bool Start(std::string* error = nullptr);
  // Stops the line thread, writes the state file, removes the link and closes
  // the terminal. False when the state could not be written; the rest is done
  // anyway. Harmless when not running.
  bool Stop(std::string* error = nullptr);
  // After a hang-up (or at any time): a new pseudo-terminal at a new path,
  // the link pointed at it; the model keeps its state.
  bool Restart(std::string* error = nullptr);

  bool Running() const;
  bool HungUp() const;
  std::string DevicePath() const;
  std::uint32_t ListeningRate() const;

  // The logs: every request the model received, and every message the line
  // accepted (link-level messages included). Both keep the newest entries up
  // to 64 MiB of payload.
  std::vector<RequestRecord> Requests() const;
  std::vector<LineMessage> Messages() const;
  void ClearLog();

  // The line's counters; ClearStats sets them to 0.
  LineStats Stats() const;
  void ClearStats();

  // The model's state.
  Bytes Flash(std::uint32_t address, std::size_t count) const;
  std::vector<std::string> FuseRows() const;
  std::string Ues() const;
  bool LogicAccess() const;
  std::uint32_t FirmwareStarts() const;
  ProbeModelOptions ModelOptions() const;
  // Replaces the reported values (see ProbeModel::SetOptions).
  void SetModelOptions(const ProbeModelOptions& options);

  // Faults; setting them restarts their counting and ends a silence.
  void SetFaults(std::vector<Fault> faults);
  void AddFault(const Fault& fault);
  std::vector<Fault> Faults() const;

  // With a bench: the place of the probe on the line, or nothing while the
  // line is silent between two probes and after the last one. Without one:
  // always 0.
  std::optional<std::size_t> ProbeOnLine() const;

  // The last error of the line thread (a state file that could not be
  // written after StartFirmware); empty when there was none.
  std::string LastError() const;

 private:
  // The line, its clock, the fault plan, the dispatcher on the line thread and
  // the state they share (simulator.cpp; sim/README.md names the pieces).
  struct Parts;

  bool StartThread(std::string* error);
  void StopThread();

  const SimulatorOptions options_;
  const std::unique_ptr<Parts> parts_;
};

}  // namespace krt::sim
