/*
 * Carries out the calls of the command flows on a Win32 dialog: each call wraps its work in a
 * lambda and hands it to OnDialogThread, which either runs it at once or sends kRunOnDialogThread
 * with the lambda's address so the dialog procedure runs it while the caller blocks. Attach must
 * come first, as it records the window and the thread that owns it. wait_depth_ counts nested wait
 * cursors and decides the pointer around message boxes. ReadControls and WriteControls move both
 * list selections and the five texts between the controls and ControlValues.
 */
#include "app/win32/win32_dialog_ui.h"

#include "app/dialog_template.h"

namespace krt {
namespace {

constexpr int kIpAddressBox = ControlNumber(ControlId::kIpAddress);
constexpr int kSubnetMaskBox = ControlNumber(ControlId::kSubnetMask);
constexpr int kGatewayBox = ControlNumber(ControlId::kGateway);
constexpr int kSerialNumberText = ControlNumber(ControlId::kSerialNumber);
constexpr int kMacAddressText = ControlNumber(ControlId::kMacAddress);
constexpr int kStatusLine = ControlNumber(ControlId::kStatusLine);

// An icon value outside the three cases falls through to no icon.
UINT IconFlag(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::kNone:
      return 0;
    case MessageIcon::kExclamation:
      return MB_ICONEXCLAMATION;
    case MessageIcon::kQuestion:
      return MB_ICONQUESTION;
  }
  return 0;
}

// A list selection; an index outside the list selects nothing.
void Select(HWND dialog, int id, int index) {
  // With 4 entries, index 3 selects the last, while index 4 or -1 becomes (WPARAM)-1, which clears
  // the selection.
  const LRESULT count = SendDlgItemMessageA(dialog, id, CB_GETCOUNT, 0, 0);
  const WPARAM at =
      index >= 0 && index < count ? static_cast<WPARAM>(index) : static_cast<WPARAM>(-1);
  SendDlgItemMessageA(dialog, id, CB_SETCURSEL, at, 0);
}

int Selection(HWND dialog, int id) {
  // No selection reads as CB_ERR and is returned as -1.
  const LRESULT at = SendDlgItemMessageA(dialog, id, CB_GETCURSEL, 0, 0);
  return at == CB_ERR ? -1 : static_cast<int>(at);
}

}  // namespace

std::string ControlText(HWND dialog, int id) {
  const HWND control = GetDlgItem(dialog, id);
  if (control == nullptr) return {};
  const LRESULT length = SendMessageA(control, WM_GETTEXTLENGTH, 0, 0);
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  const LRESULT got =
      SendMessageA(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

void Win32DialogUi::Attach(HWND dialog) {
  dialog_ = dialog;
  dialog_thread_ = GetWindowThreadProcessId(dialog, nullptr);
}

void Win32DialogUi::OnDialogThread(const std::function<void()>& work) {
  // The lambdas capture the caller's locals by reference; that holds only because SendMessage
  // returns after the dialog's thread has run the work.
  if (GetCurrentThreadId() == dialog_thread_) {
    work();
    return;
  }
  SendMessageA(dialog_, kRunOnDialogThread, 0, reinterpret_cast<LPARAM>(&work));
}

void Win32DialogUi::SetStatus(const std::string& text) {
  OnDialogThread([&] {
    SetDlgItemTextA(dialog_, kStatusLine, text.c_str());
    // Painted now: a flow can write the next text before the dialog's
    // thread would have got round to a deferred paint.
    UpdateWindow(GetDlgItem(dialog_, kStatusLine));
  });
}

void Win32DialogUi::SetText(TextControl control, const std::string& text) {
  OnDialogThread([&] { SetDlgItemTextA(dialog_, static_cast<int>(control), text.c_str()); });
}

int Win32DialogUi::RunMessageBox(const std::string& text, const std::string& caption,
                                 MessageIcon icon, UINT buttons) {
  // Over the box the pointer is an arrow: the box wants an answer.
  if (wait_depth_ > 0) SetCursor(LoadCursor(nullptr, IDC_ARROW));
  const int answer = MessageBoxA(dialog_, text.c_str(), caption.c_str(), buttons | IconFlag(icon));
  // Back to the hourglass once the box is answered, since the wait cursor is still on.
  if (wait_depth_ > 0) SetCursor(LoadCursor(nullptr, IDC_WAIT));
  return answer;
}

void Win32DialogUi::ShowMessage(const std::string& text, const std::string& caption,
                                MessageIcon icon) {
  OnDialogThread([&] { RunMessageBox(text, caption, icon, MB_OK); });
}

void Win32DialogUi::ShowMessageWithDetail(const std::string& text, const std::string& caption,
                                          MessageIcon icon, const std::string& detail) {
  // With no detail, no blank line is added.
  const std::string both = detail.empty() ? text : text + "\n\n" + detail;
  OnDialogThread([&] { RunMessageBox(both, caption, icon, MB_OK); });
}

bool Win32DialogUi::AskYesNo(const std::string& text, const std::string& caption,
                             MessageIcon icon) {
  // Set by the lambda on the dialog's thread before SendMessage returns; false unless Yes closed
  // the box.
  bool yes = false;
  OnDialogThread([&] { yes = RunMessageBox(text, caption, icon, MB_YESNO) == IDYES; });
  return yes;
}

void Win32DialogUi::BeginWaitCursor() {
  OnDialogThread([&] {
    // Nested: Begin, Begin, End leaves depth 1 and the hourglass; the second End restores the
    // arrow.
    ++wait_depth_;
    SetCursor(LoadCursor(nullptr, IDC_WAIT));
  });
}

void Win32DialogUi::EndWaitCursor() {
  OnDialogThread([&] {
    // An End without a matching Begin is ignored, so the depth never goes below zero.
    if (wait_depth_ == 0) return;
    if (--wait_depth_ == 0) SetCursor(LoadCursor(nullptr, IDC_ARROW));
  });
}

void Win32DialogUi::EnableButton(CommandButton button, bool enabled) {
  OnDialogThread([&] {
    const HWND control = GetDlgItem(dialog_, static_cast<int>(button));
    if (control == nullptr) return;
    // A button that goes grey hands the keyboard focus on first.
    if (!enabled && GetFocus() == control) SendMessageA(dialog_, WM_NEXTDLGCTL, 0, FALSE);
    EnableWindow(control, enabled ? TRUE : FALSE);
  });
}

ControlValues Win32DialogUi::ReadControls() {
  ControlValues v;
  // All seven values are taken in one trip to the dialog's thread, so the flow gets them as one
  // consistent set.
  OnDialogThread([&] {
    v.port_index = Selection(dialog_, ControlNumber(ControlId::kPortList));
    v.speed_index = Selection(dialog_, ControlNumber(ControlId::kSpeedList));
    v.ip_address = ControlText(dialog_, kIpAddressBox);
    v.serial_number = ControlText(dialog_, kSerialNumberText);
    v.subnet_mask = ControlText(dialog_, kSubnetMaskBox);
    v.gateway = ControlText(dialog_, kGatewayBox);
    v.mac_address = ControlText(dialog_, kMacAddressText);
  });
  return v;
}

void Win32DialogUi::WriteControls(const ControlValues& values) {
  OnDialogThread([&] {
    Select(dialog_, ControlNumber(ControlId::kPortList), values.port_index);
    Select(dialog_, ControlNumber(ControlId::kSpeedList), values.speed_index);
    // The limit caps typing only; a longer text put in here is shown whole,
    // and the exchange the other way then refuses it.
    for (int id : {kIpAddressBox, kSubnetMaskBox, kGatewayBox}) {
      SendDlgItemMessageA(dialog_, id, EM_LIMITTEXT, kAddressTextLimit, 0);
    }
    // Only the three address boxes get the limit; the serial number and MAC address texts are
    // written without one.
    SetDlgItemTextA(dialog_, kIpAddressBox, values.ip_address.c_str());
    SetDlgItemTextA(dialog_, kSerialNumberText, values.serial_number.c_str());
    SetDlgItemTextA(dialog_, kSubnetMaskBox, values.subnet_mask.c_str());
    SetDlgItemTextA(dialog_, kGatewayBox, values.gateway.c_str());
    SetDlgItemTextA(dialog_, kMacAddressText, values.mac_address.c_str());
  });
}

}  // namespace krt
