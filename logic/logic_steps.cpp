/*
 * Wraps the loader's logic device commands in dialog behaviour and chains them into the logic
 * update. Each step brackets its commands with the wait cursor and reports a failure in a message
 * box. It returns a bool, so callers join steps with &&. A FuseMap of row strings is sent and read
 * back row by row, and EncodeUes gives the signature for both directions.
 */
#include "logic/logic_steps.h"

#include <cstdio>

#include "loader/loader.h"
#include "logic/jedec.h"

namespace krt {
namespace {

constexpr char kCommunicationFailed[] = "Communication with KRT failed!";

void Fail(DialogUi& ui, const char* text) { ui.ShowMessage(text, kAppTitle, MessageIcon::kNone); }

// One loader command under the wait cursor; the box comes after the cursor
// is off.
bool Step(DialogUi& ui, ResultCode (*command)()) {
  ui.BeginWaitCursor();
  const ResultCode r = command();
  ui.EndWaitCursor();
  if (r != rc::kOk) Fail(ui, kCommunicationFailed);
  return r == rc::kOk;
}

// "( n% )" after row `row` of the map.
void ShowRowProgress(DialogUi& ui, const char* label, ProgressTask task, int row) {
  // Progress follows each row, so with 134 rows the last report, for row 133, is 13300 / 134 = 99
  // percent, as unsigned division truncates.
  const unsigned percent = static_cast<unsigned>(row) * 100u / static_cast<unsigned>(kFuseRows);
  ui.Progress(task, label, percent);
}

// Row `row` of the map; a map short of rows (never one that was read) gives an
// empty row, which the device commands refuse instead of reading past it.
const std::string& Row(const FuseMap& map, int row) {
  // Static, so the returned reference stays valid after the call returns.
  static const std::string kMissing;
  return static_cast<std::size_t>(row) < map.size() ? map[static_cast<std::size_t>(row)] : kMissing;
}

}  // namespace

std::string EncodeUes(const std::string& ues_text) {
  std::string bits;
  bits.reserve(kUesBitCount);
  // kUesBitCount / 8 gives 15 characters; any character past the 15th is ignored.
  for (std::size_t i = 0; i < kUesBitCount / 8; ++i) {
    const auto byte = i < ues_text.size() ? static_cast<unsigned char>(ues_text[i]) : 0u;
    // For example 'A' (0x41) gives "01000001", and a missing character gives eight '0's.
    for (int bit = 7; bit >= 0; --bit) bits.push_back((byte >> bit) & 1u ? '1' : '0');
  }
  return bits;
}

bool ReadJedecFuseMap(DialogUi& ui, const std::string& file_name, FuseMap& map) {
  ui.SetStatus("Logic: Reading JEDEC File ...");
  bool waiting = false;
  // ReadFuseFile may call this. `waiting` records whether it did, so the cursor goes off only if
  // it came on.
  const FuseFileResult result = ReadFuseFile(file_name, map, [&] {
    ui.BeginWaitCursor();
    waiting = true;
  });
  const char* message = nullptr;
  switch (result.status) {
    case FuseFileStatus::kOk:
      break;
    case FuseFileStatus::kCannotOpen:
      message = "Logic: Cannot open JEDEC file!";
      break;
    case FuseFileStatus::kNoFuseList:
      message = "Logic: Illegal JEDEC file format!";
      break;
    case FuseFileStatus::kBadRow:
      message = "Illegal JEDEC file format!";
      break;
    case FuseFileStatus::kReadError:
      // Not a format fault: the file could not be read to its end.
      message = "Logic: Cannot read JEDEC file!";
      break;
  }
  // A bad row is reported while the wait cursor is still on; it goes off once
  // the box has been dismissed.
  if (message != nullptr) Fail(ui, message);
  if (waiting) ui.EndWaitCursor();
  return result.status == FuseFileStatus::kOk;
}

bool LogicAccessOn(DialogUi& ui) {
  // A lambda without captures converts to the plain function pointer Step takes.
  return Step(ui, [] { return SetLogicAccess(true); });
}

bool LogicAccessOff(DialogUi& ui) {
  return Step(ui, [] { return SetLogicAccess(false); });
}

bool CheckLogicDeviceType(DialogUi& ui) {
  ui.BeginWaitCursor();
  std::uint8_t type = 0;
  const ResultCode r = ReadLogicDeviceId(type);
  ui.EndWaitCursor();
  if (r != rc::kOk) {
    Fail(ui, kCommunicationFailed);
    return false;
  }
  // A read that succeeded with another type gets its own box, not the communication failure.
  if (type != kLogicDeviceType) {
    Fail(ui, "Logic: Unknown ispLSI device type!");
    return false;
  }
  return true;
}

bool EraseLogicDevice(DialogUi& ui) {
  ui.SetStatus("Logic: Erasing ...");
  return Step(ui, [] { return EraseLogic(); });
}

bool ProgramFuseMap(DialogUi& ui, const FuseMap& map, const std::string& ues_text) {
  ui.SetStatus("Logic: Programming ...");
  ui.BeginWaitCursor();
  for (int row = 0; row < static_cast<int>(kFuseRows); ++row) {
    const ResultCode r = ProgramFuseRow(static_cast<std::uint8_t>(row), Row(map, row));
    // Progress is shown before the result is checked, so a failing row still advances the bar.
    ShowRowProgress(ui, "Logic: Programming ...", ProgressTask::kLogicProgram, row);
    if (r != rc::kOk) {
      ui.EndWaitCursor();
      Fail(ui, kCommunicationFailed);
      return false;
    }
  }
  // The signature goes out only after every row passed. Its bits must match those VerifyFuseMap
  // compares against.
  const ResultCode r = ProgramUes(EncodeUes(ues_text));
  ui.EndWaitCursor();
  if (r != rc::kOk) {
    Fail(ui, kCommunicationFailed);
    return false;
  }
  return true;
}

bool VerifyFuseMap(DialogUi& ui, const FuseMap& map, const std::string& ues_text) {
  ui.SetStatus("Logic: Verifying ...");
  ui.BeginWaitCursor();
  // Every failure goes through here, switching the cursor off before the box, in the same order as
  // Step.
  auto fail = [&ui](const char* text) {
    ui.EndWaitCursor();
    Fail(ui, text);
    return false;
  };
  std::string first;
  std::string second;
  for (int row = 0; row < static_cast<int>(kFuseRows); ++row) {
    // `first` and `second` are reused for each row, and both must equal the map's row.
    const ResultCode r = ReadFuseRow(static_cast<std::uint8_t>(row), first, second);
    ShowRowProgress(ui, "Logic: Verifying ...", ProgressTask::kLogicVerify, row);
    if (r != rc::kOk) return fail(kCommunicationFailed);
    if (first != Row(map, row)) return fail("Logic: Fuse map programmed verification failed!");
    if (second != Row(map, row)) return fail("Logic: Fuse map erased verification failed!");
  }
  std::string ues;
  if (ReadUes(ues) != rc::kOk) return fail(kCommunicationFailed);
  if (ues != EncodeUes(ues_text)) return fail("Logic: UES verify failed!");
  ui.EndWaitCursor();
  return true;
}

bool UpdateLogic(DialogUi& ui, const std::string& file_name, const std::string& ues_text) {
  FuseMap map;
  const bool passed = ReadJedecFuseMap(ui, file_name, map) && LogicAccessOn(ui) &&
                      CheckLogicDeviceType(ui) && EraseLogicDevice(ui) &&
                      ProgramFuseMap(ui, map, ues_text) && VerifyFuseMap(ui, map, ues_text);
  // Runs even when access was never switched on, for example after a file error. Its own failure
  // does not change `passed`.
  LogicAccessOff(ui);
  return passed;
}

}  // namespace krt
