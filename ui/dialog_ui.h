// What the command flows need of a user interface, and nothing more. The Qt
// dialog, the command-line tool and the tests' recording implementation all
// run the same flows through it.
#pragma once

#include <string>
#include <string_view>

#include "ui/dialog_state.h"

namespace krt {

// Caption of every message box unless a flow names another.
inline constexpr char kAppTitle[] = "Tovlane";

// The dialog's controls by their identifiers in the dialog template: the one
// list the template, the faces that find controls by identifier and the
// signal wiring all use.
enum class ControlId : int {
  kOk = 1,
  kCancel = 2,
  kCurrent = 105,
  kCurrentFirmware = 106,
  kNewestFirmware = 107,
  kCurrentLogic = 108,
  kNewestLogic = 109,
  kUpdate = 110,
  kStatusLine = 111,
  kLoaderVersion = 112,
  kIpAddress = 113,
  kTransmit = 114,
  kErase = 115,
  kSerialNumber = 118,
  kSubnetMask = 120,
  kGateway = 121,
  kMacAddress = 122,
  kConnect = 129,
  kPortList = 130,
  kSpeedList = 131,
};

constexpr int ControlNumber(ControlId id) { return static_cast<int>(id); }

// Controls the flows write to.
enum class TextControl : int {
  kCurrentFirmware = ControlNumber(ControlId::kCurrentFirmware),
  kNewestFirmware = ControlNumber(ControlId::kNewestFirmware),
  kCurrentLogic = ControlNumber(ControlId::kCurrentLogic),
  kNewestLogic = ControlNumber(ControlId::kNewestLogic),
  kLoaderVersion = ControlNumber(ControlId::kLoaderVersion),
};

enum class CommandButton : int {
  kCurrent = ControlNumber(ControlId::kCurrent),
  kUpdate = ControlNumber(ControlId::kUpdate),
  kTransmit = ControlNumber(ControlId::kTransmit),
  kErase = ControlNumber(ControlId::kErase),
  kConnect = ControlNumber(ControlId::kConnect),
};

enum class MessageIcon { kNone, kExclamation, kQuestion };

// How a command flow ended. The flow also says so in its texts, for the user;
// callers that act on the end (the command-line tool's exit status) take it
// from here, never from the texts. A question answered No, or data the
// dialog's validation refused, ends a flow as failed.
enum class Outcome { kPassed, kFailed };

// Long steps whose progress the status line shows as "( n% )": the firmware
// (programming, and verification in the command-line tool), the logic
// device's programming and its verification.
enum class ProgressTask { kFirmware, kLogicProgram, kLogicVerify };

// The status text of a step's progress: "<label> ( <percent>% )".
inline std::string ProgressText(std::string_view label, unsigned percent) {
  return std::string(label) + " ( " + std::to_string(percent) + "% )";
}

class DialogUi {
 public:
  virtual ~DialogUi() = default;

  // The one-line status text (ControlId::kStatusLine).
  virtual void SetStatus(const std::string& text) = 0;

  // A version or identification text.
  virtual void SetText(TextControl control, const std::string& text) = 0;

  // A message box with an OK button; returns when it is dismissed.
  virtual void ShowMessage(const std::string& text, const std::string& caption,
                           MessageIcon icon) = 0;

  // A message box that adds `detail` below its text, the cause of what the
  // text reports (the dialog's informative text). Faces without room for it
  // show the text alone.
  virtual void ShowMessageWithDetail(const std::string& text, const std::string& caption,
                                     MessageIcon icon, const std::string& detail) {
    (void)detail;
    ShowMessage(text, caption, icon);
  }

  // A question with Yes and No buttons; true for Yes.
  virtual bool AskYesNo(const std::string& text, const std::string& caption, MessageIcon icon) = 0;

  // The wait cursor. Calls nest: it shows until every Begin has had its End.
  virtual void BeginWaitCursor() = 0;
  virtual void EndWaitCursor() = 0;

  virtual void EnableButton(CommandButton button, bool enabled) = 0;

  // The data exchange. Controls to members takes the controls' values into
  // `state` with the dialog's validation; false when it failed (its message
  // has been shown, the members may be partly updated). Members to controls
  // shows the members in the controls.
  virtual bool ExchangeFromControls(DialogState& state) = 0;
  virtual void ExchangeToControls(const DialogState& state) = 0;

  // A step's progress as data: which step, its label (the step's status text,
  // "Firmware: Programming Flash ...") and how far it is. Faces with a status
  // line alone show ProgressText(label, percent) there; others draw a bar or
  // write the step out for programs, never reading it back out of a text.
  virtual void Progress(ProgressTask task, const std::string& label, unsigned percent) {
    (void)task;
    SetStatus(ProgressText(label, percent));
  }
};

// Switches the wait cursor on for a scope.
class WaitCursor {
 public:
  explicit WaitCursor(DialogUi& ui) : ui_(ui) { ui_.BeginWaitCursor(); }
  ~WaitCursor() { ui_.EndWaitCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;

 private:
  DialogUi& ui_;
};

}  // namespace krt
