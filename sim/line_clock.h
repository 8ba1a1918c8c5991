// The simulated line's clock. Private to sim/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/pty_line.h"
#include "sim/simulator_parts.h"

namespace krt::sim {

// The virtual clocks of the line's two directions, each the time the last
// byte that way has crossed the wire (or will have), and the answers sent by
// them. Times are of the monotonic clock (NowNs).
//
// Line thread only, apart from Reset, which the controlling calls use before
// the line thread starts.
class LineClock {
 public:
  // `pace`: answers leave at the line rate; otherwise each at once when due.
  LineClock(bool pace, const StopSignal& stop, PtyLine& line, LineCounters counters);

  // Both directions idle.
  void Reset();

  // `count` bytes seen at `now_ns` at `rate`: they cross the wire from then,
  // or from when the bytes before them have crossed. Gives the time the first
  // of them began to cross.
  std::int64_t Receive(std::int64_t now_ns, std::size_t count, std::uint32_t rate);

  // Waits until `deadline_ns`; false when the stop signal came first.
  // `precise`: to a few microseconds, sleeping to shortly before and spinning
  // the rest; otherwise as close as a sleep gets.
  bool WaitUntil(std::int64_t deadline_ns, bool precise = false);

  // Sends an answer frame, due at `due_ns`, at `rate`: paced, in chunks at
  // the line rate once the line is free, counting how late each chunk was
  // written; otherwise whole when due. Counts the answer. False when the
  // stop signal came.
  bool Transmit(const Bytes& frame, std::int64_t due_ns, std::uint32_t rate);

 private:
  void CountLateness(std::int64_t late_ns, bool last_chunk);

  const bool pace_;
  const StopSignal& stop_;
  PtyLine& line_;
  const LineCounters counters_;
  std::int64_t rx_clock_ns_ = 0;  // when the last byte received has crossed the wire
  std::int64_t tx_clock_ns_ = 0;  // when the last byte sent will have crossed the wire
};

}  // namespace krt::sim
