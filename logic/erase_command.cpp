/*
 * Runs the Erase command after the user says yes. It erases the logic device under logic access,
 * then erases all flash sectors in every case, and passes only if both erasures passed.
 */
#include "logic/erase_command.h"

#include "loader/loader.h"
#include "logic/logic_steps.h"

namespace krt {

Outcome EraseCommand(DialogUi& ui, DialogState& state) {
  if (!ui.AskYesNo("Erase Flash and EPLD?", kAppTitle, MessageIcon::kQuestion)) {
    return Outcome::kFailed;
  }
  ui.BeginWaitCursor();
  ui.SetStatus("Erasing Flash and EPLD ...");

  // A failing step skips the later ones and shows its own box. Access is still switched off and
  // current_logic cleared in every case.
  const bool logic_passed = LogicAccessOn(ui) && CheckLogicDeviceType(ui) && EraseLogicDevice(ui);
  LogicAccessOff(ui);
  state.current_logic = 0;

  // The flash is erased whatever became of the logic device.
  ui.SetStatus("Erasing all flash sectors ...");
  const ResultCode flash = EraseAllSectors();
  state.current_firmware = 0;

  const bool passed = flash == rc::kOk && logic_passed;
  if (passed) {
    ui.ExchangeToControls(state);
    ui.SetStatus("Erasing Flash and EPLD passed!");
    ui.EnableButton(CommandButton::kUpdate, true);
  } else {
    ui.SetStatus("Erasing Flash and EPLD failed!");
  }
  // Written as it stands, not through the version formatting.
  ui.SetText(TextControl::kCurrentFirmware, "unkown");
  ui.SetText(TextControl::kCurrentLogic, "unkown");
  ui.EndWaitCursor();
  return passed ? Outcome::kPassed : Outcome::kFailed;
}

}  // namespace krt
