// What the simulator's pieces share: the monotonic clock, line time, error
// texts, the stop signal of the line thread and the line's counters. Private
// to sim/.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "sim/simulator.h"

namespace krt::sim {

inline std::int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Line time of `bytes` bytes at `rate`: 10 bits a byte (start, 8 data, stop).
inline std::int64_t LineNs(std::size_t bytes, std::uint32_t rate) {
  return static_cast<std::int64_t>(bytes) * 10'000'000'000 / static_cast<std::int64_t>(rate);
}

inline bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

inline std::string SystemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// How the controlling calls stop the line thread: a flag, and an event
// descriptor that every wait of the line thread polls, so that stopping ends
// a wait at once. Open and Close belong to the controlling calls, while the
// line thread is not running; Raise may come at any time.
class StopSignal {
 public:
  StopSignal() = default;
  ~StopSignal() { Close(); }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // A new descriptor, the flag cleared. False with `error` set when the
  // descriptor cannot be made.
  bool Open(std::string* error);
  // Sets the flag and wakes whatever waits on the descriptor.
  void Raise();
  void Close();

  bool Raised() const { return raised_.load(); }
  int fd() const { return fd_; }

 private:
  std::atomic<bool> raised_{false};
  int fd_ = -1;
};

// The line's counters as the line's pieces update them from the line thread:
// under the simulator's one lock, the one that also guards the model, the
// logs and the faults.
class LineCounters {
 public:
  LineCounters(std::mutex& mu, LineStats& stats) : mu_(mu), stats_(stats) {}

  template <typename Update>
  void Count(Update&& update) const {
    std::lock_guard<std::mutex> lock(mu_);
    update(stats_);
  }

 private:
  std::mutex& mu_;
  LineStats& stats_;
};

}  // namespace krt::sim
