// Pieces the simulator's source files share: the monotonic clock, line time,
// error texts and what the fault plan makes of one message. Private to sim/.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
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

// Replaces the check byte of an encoded frame with one that has bit 0
// flipped, escaping it as the line format wants (the corrupt fault).
void FlipCheck(Bytes& frame, const Bytes& data);

// What the faults make of one message.
struct Simulator::Plan {
  bool drop = false;
  bool corrupt = false;
  bool silent = false;
  bool hangup = false;
  bool length = false;
  bool code = false;
  bool shorten = false;
  bool status = false;
  bool echo114 = false;
  std::uint32_t delay_ms = 0;
  std::optional<int> first_reading;
  std::optional<int> second_reading;
  std::optional<int> ues_bit;
  std::optional<int> readback_byte;
};

}  // namespace krt::sim
