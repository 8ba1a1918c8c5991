// The pseudo-terminal the simulated probe sits on. Private to sim/.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "sim/simulator_parts.h"

namespace krt::sim {

// The simulator's side of a pseudo-terminal, and the symbolic link to the
// device side the tool opens.
//
// Open, Close, PointLink and RemoveLink belong to the controlling calls while
// the line thread is not running; HangUp, ToolRate, Write and fd() belong to
// the line thread while it runs. Path and HungUp may be asked from any thread.
class PtyLine {
 public:
  // `start_rate`: the rate the device side is set to before the tool sets its
  // own. `link_path`: the symbolic link to keep, none when empty.
  PtyLine(std::uint32_t start_rate, std::string link_path, const StopSignal& stop,
          LineCounters counters);
  ~PtyLine() { Close(); }
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  // A new pseudo-terminal, raw, its device side held open, at a path other
  // than `avoid_path` (the one just closed, so that a restarted line shows
  // the tool a new device). Clears a hang-up. False with `error` set, and
  // nothing left open, when no terminal could be made.
  bool Open(const std::string& avoid_path, std::string* error);
  // Closes both sides; the path stays what it was.
  void Close();
  // Points the link at the device path (replacing an older link at once);
  // false when a file other than a symbolic link is in the way.
  bool PointLink(std::string* error);
  // Removes the link when it still points at this line's device path.
  void RemoveLink();

  // The device path of the latest Open; empty before the first.
  std::string Path() const;

  // The rate the tool has set on the device side; 0 when none can be read.
  std::uint32_t ToolRate() const;

  // Writes an answer sent at `rate`. Bytes sent while the tool listens at
  // another rate are noise: counted as sent, not written. Waits at most a
  // second in all for room on the line; what finds none is lost, as is what a
  // closed line refuses. Every byte that leaves is counted in bytes_sent.
  // False only when the stop signal came.
  bool Write(const std::uint8_t* data, std::size_t size, std::uint32_t rate);

  // Closes the line as an unplugged probe would: the tool sees its device
  // gone. Marked before the line closes, so whoever sees the device gone also
  // sees HungUp().
  void HangUp();
  bool HungUp() const { return hung_up_.load(); }

  // The simulator's side, for the line thread to poll and read; -1 when closed.
  int fd() const { return master_fd_; }

 private:
  const std::uint32_t start_rate_;
  const std::string link_path_;
  const StopSignal& stop_;
  const LineCounters counters_;

  mutable std::mutex path_mu_;  // guards path_
  std::string path_;
  std::atomic<bool> hung_up_{false};
  int master_fd_ = -1;
  int slave_fd_ = -1;
};

}  // namespace krt::sim
