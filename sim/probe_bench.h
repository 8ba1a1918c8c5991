// A bench of probes that take turns on the simulator's line (`--probes
// FILE`): each runs its loader until it starts its firmware, its leave time
// has passed or a leave fault takes it off, then the line is silent for the
// swap time and the next one answers. The file's form and the bench's
// behaviour are described in sim/README.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/fault.h"

namespace krt::sim {

// One probe of the bench, one line of the file.
struct BenchProbe {
  std::string serial_number;              // the exact bytes, escapes resolved
  std::uint8_t firmware_version = 0;      // 0: no firmware programmed
  std::uint16_t logic_version = 0;        // 0: no logic programmed
  std::optional<std::uint32_t> leave_ms;  // taken off this long after it first answered
  std::vector<Fault> faults;              // counted from when it comes on the line
  int line = 0;                           // its line in the file
};

// The longest serial number the simulated loader reports.
inline constexpr std::size_t kBenchSerialLimit = 64;

// The probes of a file's text, in order. False with `error` set to
// "line N: <problem>" for the first bad line, or to a problem of the whole
// text (no probes at all).
bool ParseProbes(const std::string& text, std::vector<BenchProbe>& probes, std::string* error);

// The same for a file; a file that cannot be read, or is over 1 MiB, is an
// error too. The error does not name the file; the caller does.
bool LoadProbesFile(const std::string& path, std::vector<BenchProbe>& probes, std::string* error);

// A serial-number field: `""` is the empty serial number; otherwise `\xNN`
// (two hexadecimal digits) stands for any byte and `\\` for a backslash, and
// every other character stands for itself. Nothing for a bad escape.
std::optional<std::string> UnescapeSerialField(const std::string& field);

// The serial number as the simulator's log shows it: printable ASCII as it
// is, a backslash doubled, every other byte as \xNN.
std::string EscapeSerial(const std::string& serial);

}  // namespace krt::sim
