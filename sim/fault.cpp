/*
 * Parses, prints and matches simulator fault specs of the form kind:key=value,…. A table of kinds
 * says which request codes each kind acts on, whether it also acts on link-level messages, and
 * which keys it takes. ParseFault looks the kind up there and checks each key through ApplyValue,
 * and FormatFault writes a Fault back in the same form. FaultCounts decides from the code, row and
 * length whether a message is one the fault counts.
 */
#include "sim/fault.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/probe_model.h"

namespace krt::sim {
namespace {

// What each kind applies to and which values it takes.
struct KindInfo {
  FaultKind kind;
  const char* name;
  std::array<int, 2> codes;  // the requests it can act on; {0, 0}: every request
  bool link;                 // also the link-level messages (with code=probe / code=speed)
  bool ms;                   // takes ms=
  bool row;                  // takes row=
  int pos_limit;             // takes pos= below this; 0: no pos=
};

// Which keys a kind takes comes from these rows: only delay takes ms=, only the two reading kinds
// take row=, and pos= must stay below the row's pos_limit.
constexpr KindInfo kKinds[] = {
    {FaultKind::kDrop, "drop", {0, 0}, true, false, false, 0},
    {FaultKind::kCorrupt, "corrupt", {0, 0}, true, false, false, 0},
    {FaultKind::kDelay, "delay", {0, 0}, true, true, false, 0},
    {FaultKind::kSilent, "silent", {0, 0}, true, false, false, 0},
    {FaultKind::kHangup, "hangup", {0, 0}, true, false, false, 0},
    {FaultKind::kLength, "length", {0, 0}, true, false, false, 0},
    {FaultKind::kCode, "code", {0, 0}, false, false, false, 0},
    {FaultKind::kShort, "short", {0, 0}, true, false, false, 0},
    {FaultKind::kStatus, "status", {103, 104}, false, false, false, 0},
    {FaultKind::kEcho114, "echo114", {114, 114}, false, false, false, 0},
    {FaultKind::kFirstReading, "first-reading", {107, 107}, false, false, true, kLogicRowFuses},
    {FaultKind::kSecondReading, "second-reading", {107, 107}, false, false, true, kLogicRowFuses},
    {FaultKind::kUes, "ues", {109, 109}, false, false, false, kLogicUesBits},
    {FaultKind::kReadback, "readback", {101, 101}, false, false, false, 1491},
    {FaultKind::kLeave, "leave", {0, 0}, true, false, false, 0},
    {FaultKind::kMisstore, "misstore", {104, 104}, false, false, false, 1491},
};

const KindInfo& Info(FaultKind kind) {
  for (const KindInfo& k : kKinds) {
    if (k.kind == kind) return k;
  }
  // A kind missing from the table falls back to the first row, drop.
  return kKinds[0];
}

bool IsLinkCode(int code) { return code == kSpeedProbeCode || code == kSpeedChangeCode; }

bool InCodes(const KindInfo& info, int code) {
  // A {0, 0} row admits every code except the two link-level ones, which only an explicit code=
  // can reach.
  if (info.codes[0] == 0) return !IsLinkCode(code);
  return code == info.codes[0] || code == info.codes[1];
}

bool ParseNumber(const std::string& text, long max, long& value) {
  // Signs are refused here because strtol would accept them. A 0x or 0X prefix switches to base
  // 16, so "0x1F" gives 31. Overflow (errno set), trailing characters and values above max fail.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const bool hex = text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const long v = std::strtol(text.c_str(), &end, hex ? 16 : 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  value = v;
  return true;
}

// Returns false so that callers can write return Fail(...); the message is stored only when error
// is non-null.
bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

// Applies one key=value to `f`.
bool ApplyValue(Fault& f, const KindInfo& info, const std::string& key, const std::string& value,
                std::string* error) {
  long v = 0;
  const std::string bad = "bad value for " + key + ": '" + value + "'";
  if (key == "at") {
    // at must be at least 1, while times accepts 0.
    if (!ParseNumber(value, 1000000000, v) || v < 1) return Fail(error, bad);
    f.at = static_cast<int>(v);
  } else if (key == "times") {
    if (!ParseNumber(value, 1000000000, v)) return Fail(error, bad);
    f.times = static_cast<int>(v);
  } else if (key == "code") {
    if (value == "probe") {
      f.code = kSpeedProbeCode;
    } else if (value == "speed") {
      f.code = kSpeedChangeCode;
    } else if (ParseNumber(value, 255, v)) {
      f.code = static_cast<int>(v);
    } else {
      return Fail(error, bad);
    }
    // A link code needs a kind with link set, and any other code must be among the kind's own, so
    // code:code=probe fails because the code kind has no link flag.
    if (IsLinkCode(*f.code) ? !info.link : !InCodes(info, *f.code)) {
      return Fail(error, std::string(info.name) + " does not apply to code=" + value);
    }
  } else if (key == "ms" && info.ms) {
    if (!ParseNumber(value, 600000, v)) return Fail(error, bad);
    f.ms = static_cast<std::uint32_t>(v);
  } else if (key == "row" && info.row) {
    if (!ParseNumber(value, kLogicRows - 1, v)) return Fail(error, bad);
    f.row = static_cast<int>(v);
  } else if (key == "pos" && info.pos_limit > 0) {
    if (!ParseNumber(value, info.pos_limit - 1, v)) return Fail(error, bad);
    f.pos = static_cast<int>(v);
  } else if (key == "longer" && InCodes(info, 104)) {
    if (!ParseNumber(value, 1491, v)) return Fail(error, bad);
    f.longer = static_cast<int>(v);
  } else {
    // This branch catches any other key, and any key the kind does not take, such as ms= on drop.
    return Fail(error, std::string(info.name) + " takes no " + key + "=");
  }
  return true;
}

}  // namespace

const char* FaultKindName(FaultKind kind) { return Info(kind).name; }

bool FaultCounts(const Fault& fault, const MessageKey& message) {
  if (fault.code) {
    // An explicit code must match exactly, even a link-level one; without it, the kind's own codes
    // decide.
    if (*fault.code != message.code) return false;
  } else if (!InCodes(Info(fault.kind), message.code)) {
    return false;
  }
  // With row= set, a message that has no row never counts.
  if (fault.row && message.row != fault.row) return false;
  // Only program requests whose length is strictly above longer count: longer=1024 counts a length
  // of 1025 but not one of 1024.
  if (fault.longer &&
      (message.code != 104 || !message.length || *message.length <= *fault.longer)) {
    return false;
  }
  return true;
}

std::optional<Fault> ParseFault(const std::string& text, std::string* error) {
  const std::size_t colon = text.find(':');
  // Without a colon, substr takes the whole text as the name, and the kind is returned with no
  // values applied.
  const std::string name = text.substr(0, colon);
  const KindInfo* info = nullptr;
  for (const KindInfo& k : kKinds) {
    if (name == k.name) info = &k;
  }
  if (info == nullptr) {
    Fail(error, "unknown fault kind '" + name + "'");
    return std::nullopt;
  }
  Fault f;
  f.kind = info->kind;
  if (colon == std::string::npos) return f;
  std::size_t start = colon + 1;
  for (;;) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, comma - start);
    const std::size_t eq = item.find('=');
    // An empty item, as from "drop:" or a trailing comma, also fails here, as does an item that
    // starts with '='.
    if (eq == std::string::npos || eq == 0) {
      Fail(error, "expected key=value, got '" + item + "'");
      return std::nullopt;
    }
    if (!ApplyValue(f, *info, item.substr(0, eq), item.substr(eq + 1), error)) return std::nullopt;
    if (comma == text.size()) break;
    start = comma + 1;
  }
  // This is checked after all items, so the result does not depend on whether code= or longer=
  // came first.
  if (f.longer && f.code && *f.code != 104) {
    Fail(error, "longer= counts program requests (code=104) only");
    return std::nullopt;
  }
  return f;
}

std::string FormatFault(const Fault& f) {
  std::string out = FaultKindName(f.kind);
  std::string values;
  auto add = [&values](const std::string& item) { values += (values.empty() ? "" : ",") + item; };
  // at and times of 1, ms and pos of 0, and unset optionals are left out, and the rest follow in a
  // fixed order. A delay with at and times 1, code=103 and ms=200 prints as delay:code=103,ms=200.
  if (f.at != 1) add("at=" + std::to_string(f.at));
  if (f.times != 1) add("times=" + std::to_string(f.times));
  if (f.code) {
    add(*f.code == kSpeedProbeCode    ? std::string("code=probe")
        : *f.code == kSpeedChangeCode ? std::string("code=speed")
                                      : "code=" + std::to_string(*f.code));
  }
  if (f.ms != 0) add("ms=" + std::to_string(f.ms));
  if (f.row) add("row=" + std::to_string(*f.row));
  if (f.pos != 0) add("pos=" + std::to_string(f.pos));
  if (f.longer) add("longer=" + std::to_string(*f.longer));
  return values.empty() ? out : out + ":" + values;
}

}  // namespace krt::sim
