/*
 * Builds one ProbeRecord in stages around a command's work. BeginRecord stamps the identity and
 * start time. SetBefore and SetAfter copy the dialog state's serial number, MAC and formatted
 * versions. SetImages adds the newest image names with their SHA-256, and FinishRecord sets the
 * outcome, end time and duration. HostName and LoginName give "unknown" whenever the platform
 * reports no name.
 */
#include "records/probe_record.h"

#include <cstdlib>

#include "firmware/catalogue.h"
#include "firmware/update_command.h"
#include "records/digest.h"
#include "records/time_text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#ifndef KRT_TOOL_VERSION
// Builds that define no version still compile, and their records carry "unknown".
#define KRT_TOOL_VERSION "unknown"
#endif

namespace krt::records {

std::string HostName() {
#ifdef _WIN32
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  // On success GetComputerNameA sets size to the characters written, without the terminator, so
  // the string takes exactly that length.
  if (GetComputerNameA(name, &size)) return std::string(name, size);
  return "unknown";
#else
  char name[256] = {};
  // Passing one byte less than the zeroed buffer keeps its last byte zero, so even a truncated
  // name stays terminated; an empty name also falls back to "unknown".
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
  return name;
#endif
}

std::string LoginName() {
#ifdef _WIN32
  const char* user = std::getenv("USERNAME");
  return user != nullptr ? user : "unknown";
#else
  // The password database entry of the real user id comes first; the USER variable is read only
  // when that lookup yields no name.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_name != nullptr) {
    return pw->pw_name;
  }
  const char* user = std::getenv("USER");
  return user != nullptr ? user : "unknown";
#endif
}

ProbeRecord BeginRecord(const std::string& command) {
  ProbeRecord r;
  r.uuid = RandomUuid();
  r.start_utc = NowUtcText();
  r.tool_version = KRT_TOOL_VERSION;
  r.station = HostName();
  r.operator_name = LoginName();
  r.command = command;
  return r;
}

void SetBefore(ProbeRecord& r, const DialogState& s) {
  r.serial = s.serial_number;
  r.mac = s.mac_address;
  r.loader_before = FormatVersion(s.loader_version);
  r.firmware_before = FormatVersion(s.current_firmware);
  r.logic_before = FormatVersion(s.current_logic);
}

void SetAfter(ProbeRecord& r, const DialogState& s) {
  // Serial and MAC are filled here only when SetBefore left them empty, for instance when the
  // probe answered only after the work; values taken before are kept.
  if (r.serial.empty()) r.serial = s.serial_number;
  if (r.mac.empty()) r.mac = s.mac_address;
  r.loader_after = FormatVersion(s.loader_version);
  r.firmware_after = FormatVersion(s.current_firmware);
  r.logic_after = FormatVersion(s.current_logic);
}

void SetImages(ProbeRecord& r, const DialogState& s, std::string& error) {
  // A newest version of 0 means no image of that kind, and the image and digest fields then stay
  // empty.
  if (s.newest_firmware != 0) {
    r.firmware_image = ImageFileName(kFirmwareBase, s.newest_firmware);
    r.firmware_sha256 = Sha256OfFile(r.firmware_image, error);
  }
  if (s.newest_logic != 0) {
    // The logic image's base name depends on the probe's serial number, so a record without a
    // serial may name a different file.
    r.logic_image = ImageFileName(LogicBaseFor(s.serial_number), s.newest_logic);
    r.logic_sha256 = Sha256OfFile(r.logic_image, error);
  }
}

std::string FailedStepOf(const std::string& command, bool connected,
                         const std::string& final_status) {
  if (!connected) return "connect";
  if (command == "update") {
    // rfind at position 0 is a prefix test: a final status such as "Logic write failed" gives
    // "logic", and any other status of an update gives "firmware".
    if (final_status.rfind("Logic", 0) == 0) return "logic";
    return "firmware";
  }
  return command;
}

void FinishRecord(ProbeRecord& r, const std::string& result, const std::string& final_status,
                  const std::string& cause, const std::string& failed_step,
                  const std::vector<std::string>& step_log,
                  std::chrono::steady_clock::time_point started) {
  r.result = result;
  r.final_status = final_status;
  // A passed probe keeps no cause, and a passed or skipped one keeps no failed step; the step log
  // is copied only for failed or interrupted results and otherwise stays as it was.
  r.cause = result == "passed" ? "" : cause;
  r.failed_step = result == "passed" || result == "skipped" ? "" : failed_step;
  if (result == "failed" || result == "interrupted") r.step_log = step_log;
  r.end_utc = NowUtcText();
  // The duration comes from the steady clock, so a change of the wall clock during the work does
  // not skew it, while end_utc follows the wall clock.
  r.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
}

}  // namespace krt::records
