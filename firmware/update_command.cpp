/*
 * Brings the probe up to date in three steps that run only while every earlier one passed: the
 * firmware image is programmed when its newest version differs from the current one, then the
 * logic image likewise, then the loader is identified again to refresh the state's versions and
 * serial number. Any failure skips the later steps and sets both current versions to 0. The
 * version texts are written back in either case.
 */
#include "firmware/update_command.h"

#include "firmware/catalogue.h"
#include "firmware/firmware_flashing.h"
#include "loader/loader.h"
#include "logic/logic_steps.h"
#include "setup/setup_record.h"

namespace krt {

std::string UesTextFor(VersionNumber logic_version) {
  return "B6001E7" + FormatVersionDigits(logic_version);
}

// The last character is checked only for a 10-character serial number, so a shorter or longer one
// always gets kLogicBase70.
std::string LogicBaseFor(const std::string& serial_number) {
  return serial_number.size() == 10 && serial_number[9] == 'C' ? kLogicBase71 : kLogicBase70;
}

Outcome UpdateCommand(DialogUi& ui, DialogState& state) {
  return UpdateCommandWith(ui, state, UpdateOptions{});
}

Outcome UpdateCommandWith(DialogUi& ui, DialogState& state, const UpdateOptions& options) {
  ui.BeginWaitCursor();
  bool passed = true;

  // The && only calls ProgramFirmwareImage when the versions differ, so an unchanged firmware
  // counts as passed.
  if (state.newest_firmware != state.current_firmware &&
      ProgramFirmwareImage(state.newest_firmware, ui, options.flash) != rc::kOk) {
    ui.ShowMessage("Firmware update failed!", kAppTitle, MessageIcon::kNone);
    passed = false;
  }

  // The logic file's version is always the newest one found among the
  // COPJED70 files; which base name is opened depends on the probe.
  if (passed && state.newest_logic != state.current_logic) {
    const std::string file = ImageFileName(LogicBaseFor(state.serial_number), state.newest_logic);
    passed = UpdateLogic(ui, file, UesTextFor(state.newest_logic));
  }

  if (passed) {
    // The state's versions and serial number are refreshed from the probe. The MAC text is then
    // derived from the serial number even when identification fails.
    const ResultCode r = IdentifyLoader(state.loader_version, state.current_firmware,
                                        state.current_logic, state.serial_number);
    state.mac_address = MacAddressText(state.serial_number);
    passed = r == rc::kOk;
  }

  if (passed) {
    ui.ExchangeToControls(state);
    ui.SetStatus("Updating firmware and logic passed!");
    // The button is enabled from the refreshed state, so it follows the versions just reported.
    ui.EnableButton(CommandButton::kUpdate, UpdateButtonEnabled(state));
  } else {
    ui.SetStatus("Updating firmware and logic failed!");
    // With both versions at 0, the version texts below show 0.
    state.current_firmware = 0;
    state.current_logic = 0;
  }
  ui.SetText(TextControl::kCurrentFirmware, FormatVersion(state.current_firmware));
  ui.SetText(TextControl::kCurrentLogic, FormatVersion(state.current_logic));
  ui.EndWaitCursor();
  return passed ? Outcome::kPassed : Outcome::kFailed;
}

}  // namespace krt
