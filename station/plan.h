// The station's plan (`krt700 station --plan FILE`): which network setup
// each probe gets, by its serial number, from a CSV table.
//
// The file: comma-separated values after RFC 4180, a header line first, then
// one line a probe. The header names the columns, in any order: `serial` and
// `ip`, and optionally `mask` and `gateway` (names without regard to case,
// spaces around them ignored); any other name, or a name twice, is refused.
//
//   serial,ip,mask,gateway
//   K7000001,192.168.7.21,255.255.255.0,192.168.7.1
//   "K7000002",192.168.7.22,,
//   K70\x01\x02AB,192.168.7.23,255.255.0.0,
//
// - A field may be quoted ("..."), a quote inside written as two (""); spaces
//   around an unquoted field are dropped, those inside quotes kept. Line
//   breaks end a record even inside quotes (no value of a plan spans lines),
//   and an open quote at a line's end is refused. Lines may end in CR LF; a
//   UTF-8 byte-order mark before the header is skipped; blank lines are
//   skipped.
// - Every byte of the file must be printable ASCII (besides the line ends):
//   a serial number's other bytes are written as `\xNN` (two hexadecimal
//   digits), a backslash as `\\`, in quoted and unquoted fields alike. A
//   serial number is 6 to 64 bytes: the probe's network setup holds a MAC
//   address made of its first six characters, so a shorter one could never
//   be written.
// - `ip` is checked as the dialog checks its IP address box (at most 15
//   characters, an address setup/'s dotted-decimal parser takes); `mask` and
//   `gateway`, when the cell is not empty, as the dialog checks their boxes
//   (at most 15 characters) and besides must be dotted-decimal addresses
//   (255.255.255.255 included): the dialog would store a text it cannot read
//   as 255.255.255.255, which in a plan is a typing error, not a wish. An
//   empty cell, or no such column, leaves the value to the station's
//   `--mask`/`--gateway` or the stored "Subnet"/"Gateway".
// - No serial number twice, no IP address twice (as addresses: "10.0.0.1"
//   and "010.0.0.1" are the same).
//
// Every address of a plan is given in its plain form ("10.0.0.1").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krt::station {

// One probe's line of a plan.
struct PlanRow {
  std::string serial_number;  // the exact bytes, escapes resolved
  std::string ip_address;     // plain dotted decimal
  std::uint32_t ip_value = 0;
  std::optional<std::string> subnet_mask;  // plain dotted decimal; nothing: not in the plan
  std::optional<std::string> gateway;      // plain dotted decimal; nothing: not in the plan
  int line = 0;                            // its line in the file, 1-based
};

struct Plan {
  std::vector<PlanRow> rows;  // in the file's order
  // The row of a serial number, or nullptr: a probe not in the plan.
  const PlanRow* Find(std::string_view serial_number) const;
};

// A plan, or why there is none: "<file>, line <n>: <problem>" for a bad line,
// "<file>: <problem>" for the file as a whole.
struct PlanResult {
  bool ok = false;
  Plan plan;
  std::string error;
};

// The largest plan file taken.
inline constexpr std::size_t kPlanFileLimit = 16u << 20;
// The longest serial number a plan takes.
inline constexpr std::size_t kPlanSerialLimit = 64;

// The plan in `text`; `file_name` only names it in the errors.
PlanResult ParsePlan(std::string_view text, const std::string& file_name);

// The plan in the file at `path` (a regular file of at most kPlanFileLimit
// bytes).
PlanResult LoadPlan(const std::string& path);

}  // namespace krt::station
