// The simulator's life cycle (start, stop, restart, the line thread) and the
// accessors the tests read and set its state through.
#include "sim/simulator.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "link/termios_rates.h"
#include "sim/simulator_parts.h"
#include "sim/state_file.h"

namespace krt::sim {

Simulator::Simulator(SimulatorOptions options)
    : options_(std::move(options)), model_(options_.model), listen_rate_(options_.rate) {
  for (const Fault& f : options_.faults) faults_.push_back(ArmedFault{f, 0});
}

Simulator::~Simulator() { Stop(nullptr); }

bool Simulator::Running() const { return line_.joinable(); }

std::string Simulator::DevicePath() const {
  std::lock_guard<std::mutex> lock(mu_);
  return device_path_;
}

bool Simulator::Start(std::string* error) {
  if (Running()) return Fail(error, "the simulator is running already");
  if (options_.rate == 0) return Fail(error, "no start rate");
  unsigned speed = 0;
  if (!TermiosSpeedForRate(options_.rate, speed)) {
    return Fail(error, "a start rate of " + std::to_string(options_.rate) + " bit/s");
  }
  if (!options_.state_path.empty()) {
    ProbeModel::State state;
    std::string why;
    switch (LoadState(options_.state_path, state, &why)) {
      case StateLoad::kLoaded: {
        std::lock_guard<std::mutex> lock(mu_);
        model_.Restore(std::move(state));
        break;
      }
      case StateLoad::kMissing:
        break;
      case StateLoad::kRefused:
        return Fail(error, "state file refused: " + why);
    }
  }
  listen_rate_ = options_.rate;
  hung_up_ = false;
  if (!OpenLine("", error)) return false;
  if (!PointLink(error) || !StartThread(error)) {
    RemoveLink();
    CloseLine();
    return false;
  }
  return true;
}

bool Simulator::Stop(std::string* error) {
  if (!Running()) return true;
  StopThread();
  RemoveLink();
  CloseLine();
  if (options_.state_path.empty()) return true;
  ProbeModel::State state;
  {
    std::lock_guard<std::mutex> lock(mu_);
    state = model_.Snapshot();
  }
  return SaveState(options_.state_path, state, error);
}

bool Simulator::Restart(std::string* error) {
  if (!Running()) return Fail(error, "the simulator is not running");
  const std::string old_path = DevicePath();
  StopThread();
  CloseLine();
  hung_up_ = false;
  if (!OpenLine(old_path, error)) return false;
  if (!PointLink(error) || !StartThread(error)) {
    CloseLine();
    return false;
  }
  return true;
}

bool Simulator::StartThread(std::string* error) {
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) return Fail(error, SystemError("cannot make an event descriptor"));
  stop_ = false;
  rx_clock_ns_ = tx_clock_ns_ = 0;
  line_ = std::thread([this] { Run(); });
  return true;
}

void Simulator::StopThread() {
  if (!line_.joinable()) return;
  stop_ = true;
  const std::uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof one) < 0) {
    // The counter cannot overflow with one write; the flag is set anyway.
  }
  line_.join();
  close(stop_fd_);
  stop_fd_ = -1;
}

std::vector<RequestRecord> Simulator::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {model_.Requests().begin(), model_.Requests().end()};
}

std::vector<LineMessage> Simulator::Messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {messages_.begin(), messages_.end()};
}

void Simulator::ClearLog() {
  std::lock_guard<std::mutex> lock(mu_);
  model_.ClearRequests();
  messages_.clear();
  message_bytes_ = 0;
}

LineStats Simulator::Stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stats_;
}

void Simulator::ClearStats() {
  std::lock_guard<std::mutex> lock(mu_);
  const bool realtime = stats_.realtime;
  stats_ = LineStats{};
  stats_.realtime = realtime;
}

Bytes Simulator::Flash(std::uint32_t address, std::size_t count) const {
  std::lock_guard<std::mutex> lock(mu_);
  return model_.ReadFlash(address, count);
}

std::vector<std::string> Simulator::FuseRows() const {
  std::lock_guard<std::mutex> lock(mu_);
  return model_.FuseRows();
}

std::string Simulator::Ues() const {
  std::lock_guard<std::mutex> lock(mu_);
  return model_.Ues();
}

bool Simulator::LogicAccess() const {
  std::lock_guard<std::mutex> lock(mu_);
  return model_.LogicAccess();
}

std::uint32_t Simulator::FirmwareStarts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return model_.FirmwareStarts();
}

ProbeModelOptions Simulator::ModelOptions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return model_.options();
}

void Simulator::SetModelOptions(const ProbeModelOptions& options) {
  std::lock_guard<std::mutex> lock(mu_);
  model_.SetOptions(options);
}

void Simulator::SetFaults(std::vector<Fault> faults) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
  for (const Fault& f : faults) faults_.push_back(ArmedFault{f, 0});
  silent_ = false;
}

void Simulator::AddFault(const Fault& fault) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(ArmedFault{fault, 0});
}

std::vector<Fault> Simulator::Faults() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Fault> out;
  for (const ArmedFault& a : faults_) out.push_back(a.fault);
  return out;
}

std::string Simulator::LastError() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_error_;
}

}  // namespace krt::sim
