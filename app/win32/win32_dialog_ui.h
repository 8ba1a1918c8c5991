// The Win32 face of the seam the command flows talk to. The flows run on a
// worker thread; every call they make is sent to the dialog's thread as a
// window message and carried out there, in the order made, while the flow
// waits (SendMessage returns when the dialog's thread has handled it). So the
// status line shows each text as it is written, message boxes are real modal
// boxes over the dialog, and the window keeps painting meanwhile.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "dialog/data_exchange.h"

namespace krt {

// The private message that carries a call to the dialog's thread: its
// LPARAM points at a std::function<void()> to run there.
inline constexpr UINT kRunOnDialogThread = WM_APP + 1;

class Win32DialogUi final : public ExchangingDialogUi {
 public:
  // The dialog window whose controls the calls act on, from WM_INITDIALOG on.
  void Attach(HWND dialog);

  // Callable from any thread: on the dialog's thread a call acts at once,
  // from any other it is handed to the dialog's thread and waited for.
  void SetStatus(const std::string& text) override;
  void SetText(TextControl control, const std::string& text) override;
  void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) override;
  // The detail follows the text after an empty line.
  void ShowMessageWithDetail(const std::string& text, const std::string& caption, MessageIcon icon,
                             const std::string& detail) override;
  bool AskYesNo(const std::string& text, const std::string& caption, MessageIcon icon) override;
  void BeginWaitCursor() override;
  void EndWaitCursor() override;
  void EnableButton(CommandButton button, bool enabled) override;

  // How many wait cursors are on now (read on the dialog's thread).
  int wait_depth() const { return wait_depth_; }

 protected:
  ControlValues ReadControls() override;
  void WriteControls(const ControlValues& values) override;

 private:
  void OnDialogThread(const std::function<void()>& work);
  int RunMessageBox(const std::string& text, const std::string& caption, MessageIcon icon,
                    UINT buttons);

  HWND dialog_ = nullptr;
  DWORD dialog_thread_ = 0;
  int wait_depth_ = 0;  // touched on the dialog's thread only
};

// The text of a control of `dialog` (any length).
std::string ControlText(HWND dialog, int id);

}  // namespace krt
