// The simulator's life cycle (start, stop, restart, the line thread) and the
// accessors the tests read and set its state through.
#include "sim/simulator.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include "link/termios_rates.h"
#include "sim/dispatch.h"
#include "sim/fault_plan.h"
#include "sim/line_clock.h"
#include "sim/pty_line.h"
#include "sim/simulator_parts.h"
#include "sim/state_file.h"

namespace krt::sim {

// The simulator's pieces. `shared` is guarded by its lock; the line, the
// clock, the dispatcher's line state and the stop signal belong to the line
// thread while it runs and to the controlling calls otherwise.
struct Simulator::Parts {
  // Members are built in declaration order, so `shared` and `stop` exist before `line`, `clock`
  // and `dispatch` take references to them. Moving a field below a piece that refers to it would
  // hand out a reference to an unconstructed member.
  explicit Parts(const SimulatorOptions& options)
      : shared(options),
        line(options.rate, options.link_path, stop, shared.Counters()),
        clock(options.pace, stop, line, shared.Counters()),
        dispatch(options, shared, line, clock, stop) {}

  SharedState shared;
  StopSignal stop;
  PtyLine line;
  LineClock clock;
  Dispatcher dispatch;
  // Running() reads this thread's joinable state: it is true from StartThread until StopThread has
  // joined.
  std::thread thread;
};

// Close comes first so that reopening between runs does not leak the previous descriptor. The flag
// is cleared only once the new descriptor exists.
bool StopSignal::Open(std::string* error) {
  Close();
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) return Fail(error, SystemError("cannot make an event descriptor"));
  raised_ = false;
  return true;
}

// The flag is set before the write, so a line thread woken by the descriptor already sees
// Raised(). Writing 1 adds to the eventfd counter, which makes the descriptor readable to poll.
void StopSignal::Raise() {
  raised_ = true;
  const std::uint64_t one = 1;
  if (write(fd_, &one, sizeof one) < 0) {
    // The counter cannot overflow with one write; the flag is set anyway.
  }
}

// Setting the descriptor to -1 makes a second Close, such as the one in the destructor, do
// nothing.
void StopSignal::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// Parts is built from the member `options_`, not from the parameter, because the parameter has
// already been moved from by then.
Simulator::Simulator(SimulatorOptions options)
    : options_(std::move(options)), parts_(std::make_unique<Parts>(options_)) {}

// A state file that cannot be written is not reported from the destructor, because the error
// pointer is null.
Simulator::~Simulator() { Stop(nullptr); }

bool Simulator::Running() const { return parts_->thread.joinable(); }

bool Simulator::HungUp() const { return parts_->line.HungUp(); }

std::string Simulator::DevicePath() const { return parts_->line.Path(); }

std::uint32_t Simulator::ListeningRate() const { return parts_->dispatch.ListeningRate(); }

// The order matters: first the checks and the state load, then the dispatcher reset, then the line
// and link, then the thread. Each failure before the line opens leaves nothing open.
bool Simulator::Start(std::string* error) {
  if (Running()) return Fail(error, "the simulator is running already");
  if (options_.rate == 0) return Fail(error, "no start rate");
  unsigned speed = 0;
  if (!TermiosSpeedForRate(options_.rate, speed)) {
    return Fail(error, "a start rate of " + std::to_string(options_.rate) + " bit/s");
  }
  // A missing state file leaves the model as it is, while a refused one ends Start before anything
  // is opened.
  if (!options_.state_path.empty()) {
    ProbeModel::State state;
    std::string why;
    switch (LoadState(options_.state_path, state, &why)) {
      case StateLoad::kLoaded: {
        // The lock is taken because, even though the line thread is not running, the accessors may
        // read the model from other threads.
        std::lock_guard<std::mutex> lock(parts_->shared.mu);
        parts_->shared.model.Restore(std::move(state));
        break;
      }
      case StateLoad::kMissing:
        break;
      case StateLoad::kRefused:
        return Fail(error, "state file refused: " + why);
    }
  }
  // These are reset before the line opens, so every Start begins at the start rate and with the
  // bench at its beginning. Restart skips this step.
  parts_->dispatch.ListenAtStartRate();
  parts_->dispatch.StartBench();
  // An empty avoid path lets Open choose any path. A failed Open leaves nothing open.
  if (!parts_->line.Open("", error)) return false;
  if (!parts_->line.PointLink(error) || !StartThread(error)) {
    parts_->line.RemoveLink();
    parts_->line.Close();
    return false;
  }
  return true;
}

// The thread is joined first so nothing still uses the line while the link is removed and the line
// closed. The state is saved last, from a snapshot taken under the lock.
bool Simulator::Stop(std::string* error) {
  if (!Running()) return true;
  StopThread();
  parts_->line.RemoveLink();
  parts_->line.Close();
  if (options_.state_path.empty()) return true;
  ProbeModel::State state;
  {
    std::lock_guard<std::mutex> lock(parts_->shared.mu);
    state = parts_->shared.model.Snapshot();
  }
  return SaveState(options_.state_path, state, error);
}

// The old path is passed as the one to avoid, so the tool sees a new device. The old link is not
// removed first, because PointLink replaces it. The model, the dispatcher's bench and the stats
// carry over.
bool Simulator::Restart(std::string* error) {
  if (!Running()) return Fail(error, "the simulator is not running");
  const std::string old_path = DevicePath();
  StopThread();
  parts_->line.Close();
  if (!parts_->line.Open(old_path, error)) return false;
  if (!parts_->line.PointLink(error) || !StartThread(error)) {
    parts_->line.Close();
    return false;
  }
  return true;
}

// A fresh stop signal is needed on each run, because StopThread closes it. The lambda captures `p`
// by reference; this works because Parts lives behind a unique_ptr, so its address stays fixed.
bool Simulator::StartThread(std::string* error) {
  Parts& p = *parts_;
  if (!p.stop.Open(error)) return false;
  p.clock.Reset();
  p.thread = std::thread([&p] { p.dispatch.Run(); });
  return true;
}

// The thread is joined before the signal closes, so it never polls a closed descriptor.
void Simulator::StopThread() {
  Parts& p = *parts_;
  if (!p.thread.joinable()) return;
  p.stop.Raise();
  p.thread.join();
  p.stop.Close();
}

// The copy is taken under the lock, so the caller gets a snapshot that the line thread cannot
// change while it is read.
std::vector<RequestRecord> Simulator::Requests() const {
  std::lock_guard<std::mutex> lock(parts_->shared.mu);
  return {parts_->shared.model.Requests().begin(), parts_->shared.model.Requests().end()};
}

std::vector<LineMessage> Simulator::Messages() const {
  std::lock_guard<std::mutex> lock(parts_->shared.mu);
  return {parts_->shared.messages.begin(), parts_->shared.messages.end()};
}

// `message_bytes` is zeroed along with the messages, so the payload count matches the emptied log.
void Simulator::ClearLog() {
  std::lock_guard<std::mutex> lock(parts_->shared.mu);
  parts_->shared.model.ClearRequests();
  parts_->shared.messages.clear();
  parts_->shared.message_bytes = 0;
}

LineStats Simulator::Stats() const {
  std::lock_guard<std::mutex> lock(parts_->shared.mu);
  return parts_->shared.stats;
}

// `realtime` is kept because it describes the thread's priority, not a count.
void Simulator::ClearStats() {
  std::lock_guard<std::mutex> lock(parts_->shared.mu);
  LineStats& stats = parts_->shared.stats;
  const bool realtime = stats.realtime;
  stats = LineStats{};
  stats.realtime = realtime;
}

Bytes Simulator::Flash(std::uint32_t address, std::size_t count) const {
  std::lock_guard<std::mutex> lock(parts_->shared.mu);
  return parts_->shared.model.ReadFlash(address, count);
}

std::vector<std::string> Simulator::FuseRows() const {
  std::lock_guard<std::mutex> lock(parts_->shared.mu);
  return parts_->shared.model.FuseRows();
}

std::string Simulator::Ues() const {
  std::lock_guard<std::mutex> lock(parts_->shared.mu);
  return parts_->shared.model.Ues();
}

bool Simulator::LogicAccess() const {
  std::lock_guard<std::mutex> lock(parts_->shared.mu);
  return parts_->shared.model.LogicAccess();
}

std::uint32_t Simulator::FirmwareStarts() const {
  std::lock_guard<std::mutex> lock(parts_->shared.mu);
  return parts_->shared.model.FirmwareStarts();
}

ProbeModelOptions Simulator::ModelOptions() const {
  std::lock_guard<std::mutex> lock(parts_->shared.mu);
  return parts_->shared.model.options();
}

void Simulator::SetModelOptions(const ProbeModelOptions& options) {
  std::lock_guard<std::mutex> lock(parts_->shared.mu);
  parts_->shared.model.SetOptions(options);
}

void Simulator::SetFaults(std::vector<Fault> faults) {
  std::lock_guard<std::mutex> lock(parts_->shared.mu);
  parts_->shared.faults.Set(faults);
}

void Simulator::AddFault(const Fault& fault) {
  std::lock_guard<std::mutex> lock(parts_->shared.mu);
  parts_->shared.faults.Add(fault);
}

std::vector<Fault> Simulator::Faults() const {
  std::lock_guard<std::mutex> lock(parts_->shared.mu);
  return parts_->shared.faults.Faults();
}

// `options_` is const, so reading it needs no lock. Only the bench state is guarded.
std::optional<std::size_t> Simulator::ProbeOnLine() const {
  std::lock_guard<std::mutex> lock(parts_->shared.mu);
  if (options_.probes.empty()) return 0;
  if (!parts_->shared.bench.on) return std::nullopt;
  return parts_->shared.bench.index;
}

std::string Simulator::LastError() const {
  std::lock_guard<std::mutex> lock(parts_->shared.mu);
  return parts_->shared.last_error;
}

}  // namespace krt::sim
