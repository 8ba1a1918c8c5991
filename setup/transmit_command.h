// The Transmit command: the dialog's handler that writes its three addresses
// into the probe's setup record.
#pragma once

#include "ui/dialog_ui.h"

namespace krt {

// Takes the addresses from the controls (with the dialog's validation), writes
// the setup record and shows the outcome in the status line and, on failure,
// in a message box.
Outcome TransmitCommand(DialogUi& ui, DialogState& state);

}  // namespace krt
