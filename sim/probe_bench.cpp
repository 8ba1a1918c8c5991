/*
 * Reads a bench file of probes, one line each, for the simulator. LoadProbesFile reads at most 1
 * MiB of the file into memory and hands the text to ParseProbes. ParseProbes splits it into lines,
 * rejects control bytes, and skips blank lines and those starting with '#'. It passes the rest to
 * ParseLine, which takes a serial number, a firmware version and a logic version, then any
 * leave-ms= field and faults. The caller's vector is replaced only when every line parses and at
 * least one probe is found.
 */
#include "sim/probe_bench.h"
#include "platform/byte_escape.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace krt::sim {
namespace {

// A file of exactly this many bytes is accepted; the check runs after each chunk is appended.
constexpr std::size_t kFileLimit = 1u << 20;

// The error pointer may be null, in which case only false is returned.
bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

// A decimal or 0x-hexadecimal number no greater than `max`.
bool ParseNumber(const std::string& text, unsigned long max, unsigned long& value) {
  // strtoul would accept a sign and wrap a minus, so signs are refused before it is called.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const bool hex = text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const unsigned long v = std::strtoul(text.c_str(), &end, hex ? 16 : 10);
  // A bare "0x" is refused, while "0x1F" gives 31; errno catches values too large for unsigned
  // long.
  if (errno != 0 || *end != '\0' || v > max || (hex && text.size() == 2)) return false;
  value = v;
  return true;
}

// The fields of a line, split at spaces and tabs.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// One line of the file that holds a probe.
bool ParseLine(const std::vector<std::string>& fields, BenchProbe& p, std::string& why) {
  if (fields.size() < 3) {
    why = "expected a serial number, a firmware version and a logic version";
    return false;
  }
  // The field "" (two quote characters) stands for an empty serial number, since an empty field
  // cannot exist after splitting.
  const std::optional<std::string> serial = UnescapeSerialField(fields[0]);
  if (!serial) {
    why = "bad escape in serial number '" + fields[0] + "' (\\xNN, \\\\ or \"\" for none)";
    return false;
  }
  if (serial->size() > kBenchSerialLimit) {
    why = "serial number longer than " + std::to_string(kBenchSerialLimit) + " bytes";
    return false;
  }
  p.serial_number = *serial;
  unsigned long v = 0;
  if (!ParseNumber(fields[1], 255, v)) {
    why = "firmware version '" + fields[1] + "' is not a number from 0 to 255";
    return false;
  }
  p.firmware_version = static_cast<std::uint8_t>(v);
  if (!ParseNumber(fields[2], 999, v)) {
    why = "logic version '" + fields[2] + "' is not a number from 0 to 999";
    return false;
  }
  p.logic_version = static_cast<std::uint16_t>(v);
  for (std::size_t i = 3; i < fields.size(); ++i) {
    const std::string& f = fields[i];
    static const std::string kLeave = "leave-ms=";
    // Any field past the three fixed ones that does not start with leave-ms= is parsed as a fault,
    // and every fault on the line is kept in order.
    if (f.compare(0, kLeave.size(), kLeave) == 0) {
      if (p.leave_ms) {
        why = "leave-ms given twice";
        return false;
      }
      if (!ParseNumber(f.substr(kLeave.size()), 86'400'000, v)) {
        why = "bad value for leave-ms: '" + f.substr(kLeave.size()) + "'";
        return false;
      }
      p.leave_ms = static_cast<std::uint32_t>(v);
      continue;
    }
    std::string fault_why;
    const std::optional<Fault> fault = ParseFault(f, &fault_why);
    if (!fault) {
      why = "bad fault '" + f + "': " + fault_why;
      return false;
    }
    p.faults.push_back(*fault);
  }
  return true;
}

}  // namespace

// The two-character field "" maps to an empty string; every other field goes through the byte
// unescaping.
std::optional<std::string> UnescapeSerialField(const std::string& field) {
  if (field == "\"\"") return std::string();
  return UnescapeBytes(field);
}

std::string EscapeSerial(const std::string& serial) { return EscapeBytes(serial); }

bool ParseProbes(const std::string& text, std::vector<BenchProbe>& probes, std::string* error) {
  std::vector<BenchProbe> out;
  std::size_t start = 0;
  int number = 0;
  // A last line without a newline is still parsed; text ending in '\n' yields no extra empty line,
  // because start then equals the size.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    // A CR before the newline is dropped, so files with CRLF endings parse the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string where = "line " + std::to_string(number) + ": ";
    for (const char c : line) {
      const auto b = static_cast<unsigned char>(c);
      // Tab is the only control byte allowed, as a separator; any other byte below 0x20, or 0x7F,
      // fails the whole file with its line number.
      if ((b < 0x20 && b != '\t') || b == 0x7F) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", b);
        return Fail(error,
                    where + "control byte " + hex + " (write a serial number's bytes as \\xNN)");
      }
    }
    const std::vector<std::string> fields = Fields(line);
    // Fields are never empty, so fields[0][0] is always readable; a line whose first field starts
    // with '#' is a comment.
    if (fields.empty() || fields[0][0] == '#') continue;
    BenchProbe p;
    p.line = number;
    std::string why;
    if (!ParseLine(fields, p, why)) return Fail(error, where + why);
    out.push_back(std::move(p));
  }
  if (out.empty()) return Fail(error, "no probes in it");
  // Assigned only here, so on any failure the caller's probes are left untouched.
  probes = std::move(out);
  return true;
}

bool LoadProbesFile(const std::string& path, std::vector<BenchProbe>& probes, std::string* error) {
  std::error_code ec;
  // Checked first, because opening a directory as a stream may not fail.
  if (std::filesystem::is_directory(path, ec)) return Fail(error, "it is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(error, std::string("cannot read it: ") + std::strerror(errno));
  std::string text;
  char chunk[65536];
  // The last read is short and fails, but gcount still holds the bytes it got, so they are
  // appended before the loop ends.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kFileLimit) return Fail(error, "larger than 1 MiB");
  }
  // End of file is expected here; only a read error (bad) is reported.
  if (in.bad()) return Fail(error, "cannot read it in full");
  return ParseProbes(text, probes, error);
}

}  // namespace krt::sim
