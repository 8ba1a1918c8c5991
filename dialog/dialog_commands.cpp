/*
 * Handlers of the main dialog, run against the DialogUi interface so any face can drive them.
 * OpenDialog resets the versions and enables only Connect. ConnectCommand takes the controls'
 * values, opens the link, identifies the probe and then enables the other buttons; CurrentCommand
 * reads the versions again on the open link. OK and Cancel both leave through LeaveDialog, which
 * starts the firmware and closes the link. Identify fills the versions and serial number and
 * derives the MAC address text from the serial.
 */
#include "dialog/dialog_commands.h"

#include "firmware/catalogue.h"
#include "link/link.h"
#include "loader/loader.h"
#include "setup/setup_record.h"

namespace krt {
namespace {

void ShowIdentification(DialogUi& ui, const DialogState& s) {
  ui.SetText(TextControl::kLoaderVersion, FormatVersion(s.loader_version));
  ui.SetText(TextControl::kCurrentFirmware, FormatVersion(s.current_firmware));
  ui.SetText(TextControl::kCurrentLogic, FormatVersion(s.current_logic));
}

ResultCode Identify(DialogState& s) {
  const ResultCode r =
      IdentifyLoader(s.loader_version, s.current_firmware, s.current_logic, s.serial_number);
  // The MAC text is rebuilt even when identification failed, from whatever serial_number then
  // holds.
  s.mac_address = MacAddressText(s.serial_number);
  return r;
}

}  // namespace

void OpenDialog(DialogUi& ui, DialogState& state) {
  ui.ExchangeToControls(state);
  ui.SetStatus("");
  state.loader_version = 0;
  state.current_firmware = 0;
  state.current_logic = 0;
  state.newest_firmware = FindNewestVersion(kFirmwareBase);
  state.newest_logic = FindNewestVersion(kLogicBase70);
  ui.SetText(TextControl::kNewestFirmware, FormatVersion(state.newest_firmware));
  ui.SetText(TextControl::kNewestLogic, FormatVersion(state.newest_logic));
  ui.EnableButton(CommandButton::kConnect, true);
  ui.EnableButton(CommandButton::kCurrent, false);
  ui.EnableButton(CommandButton::kTransmit, false);
  ui.EnableButton(CommandButton::kUpdate, false);
  ui.EnableButton(CommandButton::kErase, false);
}

Outcome ConnectCommand(DialogUi& ui, DialogState& state) {
  // A refused control value ends Connect before any port is opened; the exchange has already shown
  // its message.
  if (!ui.ExchangeFromControls(state)) return Outcome::kFailed;
  ui.BeginWaitCursor();
  ui.SetStatus("Connecting to KRT Loader ...");
  ResultCode r = rc::kOk;
  // Each failed attempt closes the link before the next, and the loop stops at the first
  // identified probe, so r holds the last attempt's result.
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    r = LinkOpenByIndex(state.port_index, state.speed_index);
    if (r == rc::kOk) {
      r = Identify(state);
      if (r == rc::kOk) {
        ui.ExchangeToControls(state);
        ShowIdentification(ui, state);
        break;
      }
    }
    LinkClose();
  }
  ui.EndWaitCursor();

  // An identification that succeeded but gave loader version 0 counts as no probe connected.
  if (r != rc::kOk || state.loader_version == 0) {
    // Why the last attempt could not open the port, when that is what failed.
    const std::string cause =
        r != rc::kOk ? DescribeOpenFailure(LastOpenFailure(), PortName(state.port_index)) : "";
    LinkClose();
    if (cause.empty()) {
      ui.ShowMessage(
          r != rc::kOk ? "Cannot connect to KRT loader!" : "There is no KRT700 connected!",
          kAppTitle, MessageIcon::kNone);
    } else {
      ui.ShowMessageWithDetail("Cannot connect to KRT loader!", kAppTitle, MessageIcon::kNone,
                               cause);
    }
    ui.SetStatus("Connecting to KRT loader failed!");
    return Outcome::kFailed;
  }
  ui.SetStatus("Connecting to KRT Loader passed!");
  ShowIdentification(ui, state);
  ui.EnableButton(CommandButton::kConnect, false);
  ui.EnableButton(CommandButton::kCurrent, true);
  ui.EnableButton(CommandButton::kErase, true);
  ui.EnableButton(CommandButton::kTransmit, true);
  // Update is enabled only as UpdateButtonEnabled decides from the state.
  ui.EnableButton(CommandButton::kUpdate, UpdateButtonEnabled(state));
  return Outcome::kPassed;
}

void CurrentCommand(DialogUi& ui, DialogState& state) {
  ui.BeginWaitCursor();
  ui.SetStatus("Reading current versions, please wait.");
  const ResultCode r = Identify(state);
  if (r == rc::kOk) {
    ui.ExchangeToControls(state);
    ShowIdentification(ui, state);
  }
  ui.EndWaitCursor();
  // A failed read leaves the Update button as it was.
  if (r != rc::kOk) {
    ui.ShowMessage("Communication with KRT failed!", kAppTitle, MessageIcon::kNone);
    ui.SetStatus("Reading current versions failed!");
    return;
  }
  ui.SetStatus("Reading current versions passed!");
  ui.EnableButton(CommandButton::kUpdate, UpdateButtonEnabled(state));
}

void LeaveDialog(DialogUi& ui) {
  ui.BeginWaitCursor();
  ui.SetStatus("Starting firmware please wait....");
  StartFirmware();  // with the link closed it fails at once, sending nothing
  LinkClose();
  ui.EndWaitCursor();
}

bool OkCommand(DialogUi& ui, DialogState& state) {
  LeaveDialog(ui);
  // The link is left first, whatever the controls hold; a false result means the dialog may not
  // end with OK.
  return ui.ExchangeFromControls(state);
}

void CancelCommand(DialogUi& ui) { LeaveDialog(ui); }

}  // namespace krt
