/*
 * Handles the dialog's Transmit command: the validated addresses go to WriteSetupRecord with a
 * fixed fourth address and empty text, and the outcome is shown.
 */
#include "setup/transmit_command.h"

#include "setup/setup_record.h"

namespace krt {

Outcome TransmitCommand(DialogUi& ui, DialogState& state) {
  // A refused exchange ends here, before the probe is touched.
  if (!ui.ExchangeFromControls(state)) return Outcome::kFailed;
  ui.BeginWaitCursor();
  ui.SetStatus("Writing setup data ....");
  const ResultCode r =
      WriteSetupRecord(state.ip_address, state.subnet_mask, state.gateway, "255.255.255.255", "");
  ui.EndWaitCursor();
  if (r == rc::kOk) {
    ui.SetStatus("Writing setup data passed");
    return Outcome::kPassed;
  }
  ui.SetStatus("Writing setup data failed!");
  ui.ShowMessage("Transfer failed!", "Error", MessageIcon::kExclamation);
  return Outcome::kFailed;
}

}  // namespace krt
