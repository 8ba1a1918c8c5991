#include "app/win32/setup_dialog.h"

#include <cstdint>
#include <string>
#include <utility>

#include "app/dialog_template.h"
#include "app/win32/resource.h"
#include "dialog/dialog_commands.h"
#include "dialog/settings_store.h"
#include "firmware/update_command.h"
#include "link/link.h"
#include "logic/erase_command.h"
#include "setup/transmit_command.h"

namespace krt {
namespace {

// Posted by the worker thread when its flow has ended.
constexpr UINT kCommandEnded = WM_APP + 2;

// The dialog whose command is running, for the input filter of its thread.
HWND g_running_window = nullptr;
// The dialog itself, for the F1 key.
HWND g_dialog_window = nullptr;

bool IsUserInput(UINT message) {
  return (message >= WM_KEYFIRST && message <= WM_KEYLAST) ||
         (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST) ||
         (message >= WM_NCMOUSEMOVE && message <= WM_NCXBUTTONDBLCLK) || message == WM_MOUSEHOVER ||
         message == WM_MOUSELEAVE || message == WM_NCMOUSEHOVER || message == WM_NCMOUSELEAVE;
}

INT_PTR CALLBACK AboutProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      // The box's data exchange: its one member into control 1000, which the
      // template has as "???".
      SetDlgItemTextA(hwnd, IDC_FAMILIES, dialog_template::kAboutFamilies);
      return TRUE;
    case WM_COMMAND:
      // No buttons: Enter comes as IDOK, Escape and the close box as IDCANCEL.
      if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) {
        EndDialog(hwnd, LOWORD(wparam));
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

// What F1 and the Help command show: the dialog in a few lines.
constexpr char kHelpCaption[] = "KRT700 Update/Setup Help";
constexpr char kHelpText[] =
    "KRT700 Update/Setup brings a KRT700 probe up to date while it runs its loader.\n\n"
    "Connect: choose the COM port the probe's serial cable is on and a speed, then "
    "Connect. The probe's serial number, MAC address and versions appear.\n"
    "Current: reads the versions again.\n"
    "Update: programs the newest firmware and logic images found beside this program "
    "(K70COPFW.<nnn>, COPJED70.<nnn>, COPJED71.<nnn>) where the probe's differ.\n"
    "Erase: erases the probe's flash and logic device, after a question.\n"
    "Transmit: writes the IP address, subnet mask and default gateway to the probe.\n"
    "OK stores the port, speed and addresses and starts the probe's firmware; Cancel "
    "stores nothing.\n\n"
    "The command-line tool krt700.exe does the same from scripts: krt700 --help.";

}  // namespace

void ShowHelpBox(HWND owner) {
  MessageBoxA(owner, kHelpText, kHelpCaption, MB_OK | MB_ICONINFORMATION);
}

void ShowAboutBox(HINSTANCE instance, HWND owner) {
  DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_ABOUTBOX), owner, AboutProc, 0);
}

CDevaroreDlg::CDevaroreDlg() = default;

CDevaroreDlg::~CDevaroreDlg() {
  if (worker_.joinable()) worker_.join();
}

INT_PTR CDevaroreDlg::DoModal(HINSTANCE instance) {
  instance_ = instance;
  icon_ = LoadIconA(instance, MAKEINTRESOURCEA(IDR_MAINFRAME));
  // Input to the dialog is dropped while a command runs (see InputFilter).
  input_filter_ = SetWindowsHookExA(WH_GETMESSAGE, InputFilter, nullptr, GetCurrentThreadId());
  const INT_PTR end = DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_DEVARORE_DIALOG), nullptr,
                                      DialogProc, reinterpret_cast<LPARAM>(this));
  if (input_filter_ != nullptr) UnhookWindowsHookEx(input_filter_);
  input_filter_ = nullptr;
  hwnd_ = nullptr;
  g_dialog_window = nullptr;
  return end;
}

LRESULT CALLBACK CDevaroreDlg::InputFilter(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION && wparam == PM_REMOVE) {
    auto* msg = reinterpret_cast<MSG*>(lparam);
    if (g_running_window != nullptr && msg->hwnd != nullptr && IsUserInput(msg->message) &&
        GetAncestor(msg->hwnd, GA_ROOT) == g_running_window) {
      msg->message = WM_NULL;
    } else if (g_dialog_window != nullptr && msg->message == WM_KEYDOWN && msg->wParam == VK_F1 &&
               msg->hwnd != nullptr && GetAncestor(msg->hwnd, GA_ROOT) == g_dialog_window) {
      // F1 on any control of the dialog is its Help command, whichever
      // control has the focus (the system's own WM_HELP would go to the
      // control first).
      msg->message = WM_NULL;
      PostMessageA(g_dialog_window, WM_COMMAND, kIdHelp, 0);
    }
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

INT_PTR CALLBACK CDevaroreDlg::DialogProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrA(hwnd, DWLP_USER, lparam);
    auto* self = reinterpret_cast<CDevaroreDlg*>(lparam);
    self->hwnd_ = hwnd;
    g_dialog_window = hwnd;
    self->OnInitDialog();
    return FALSE;  // the focus has been set
  }
  auto* self = reinterpret_cast<CDevaroreDlg*>(GetWindowLongPtrA(hwnd, DWLP_USER));
  if (self == nullptr) return FALSE;
  return self->Handle(message, wparam, lparam);
}

void CDevaroreDlg::OnInitDialog() {
  ui_.Attach(hwnd_);
  // The two lists, in their order (the template's lists do not sort).
  for (int i = 0; i < kPortCount; ++i) {
    const std::string name = PortName(i);
    SendDlgItemMessageA(hwnd_, ControlNumber(ControlId::kPortList), CB_ADDSTRING, 0,
                        reinterpret_cast<LPARAM>(name.c_str()));
  }
  for (const std::uint32_t rate : kBitRates) {
    const std::string speed = std::to_string(rate);
    SendDlgItemMessageA(hwnd_, ControlNumber(ControlId::kSpeedList), CB_ADDSTRING, 0,
                        reinterpret_cast<LPARAM>(speed.c_str()));
  }

  // The About entry at the end of the system menu.
  if (HMENU menu = GetSystemMenu(hwnd_, FALSE)) {
    char entry[128] = {};
    if (LoadStringA(instance_, IDS_ABOUTBOX, entry, sizeof entry) > 0) {
      AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
      AppendMenuA(menu, MF_STRING, dialog_template::kIdmAboutBox, entry);
    }
  }
  SendMessageA(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));

  // Opening: the members into the controls, the newest images looked up,
  // only Connect of the command buttons enabled. No probe is talked to, so
  // it runs here, on the dialog's thread.
  OpenDialog(ui_, state_);
  // The first enabled control with a tab stop in template order.
  SetFocus(GetDlgItem(hwnd_, static_cast<int>(CommandButton::kConnect)));
}

INT_PTR CDevaroreDlg::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kRunOnDialogThread:
      (*reinterpret_cast<const std::function<void()>*>(lparam))();
      return TRUE;
    case kCommandEnded:
      FinishCommand();
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wparam) == kIdHelp) {
        OnHelp();
      } else if (HIWORD(wparam) == BN_CLICKED) {
        OnCommand(LOWORD(wparam));
      }
      return TRUE;
    case WM_HELP:  // F1 where the input filter did not see it first
      OnHelp();
      return TRUE;
    case WM_SYSCOMMAND:
      if ((wparam & 0xFFF0) == static_cast<WPARAM>(dialog_template::kIdmAboutBox)) {
        // Also reached from the taskbar's window menu, which the input
        // filter does not see: no box while a command runs, as for the
        // dialog's own commands.
        if (!CommandRunning()) ShowAboutBox(instance_, hwnd_);
        return TRUE;
      }
      return FALSE;  // move, close and the rest: the default handling
    case WM_SETCURSOR:
      if (OnSetCursor()) {
        SetWindowLongPtrA(hwnd_, DWLP_MSGRESULT, TRUE);
        return TRUE;
      }
      return FALSE;
    case WM_PAINT:
      if (!IsIconic(hwnd_)) return FALSE;
      OnPaintIconic();
      return TRUE;
    case WM_QUERYDRAGICON:
      return reinterpret_cast<INT_PTR>(icon_);
    default:
      return FALSE;
  }
}

void CDevaroreDlg::OnCommand(int id) {
  switch (id) {
    case ControlNumber(ControlId::kConnect):
      RunCommand(ConnectCommand);
      break;
    case ControlNumber(ControlId::kCurrent):
      RunCommand(CurrentCommand);
      break;
    case ControlNumber(ControlId::kUpdate):
      RunCommand(UpdateCommand);
      break;
    case ControlNumber(ControlId::kErase):
      RunCommand(EraseCommand);
      break;
    case ControlNumber(ControlId::kTransmit):
      RunCommand(TransmitCommand);
      break;
    case IDOK:  // the OK button and the Enter key
      RunCommand([this](DialogUi& ui, DialogState& s) { ok_passed_ = OkCommand(ui, s); },
                 [this] {
                   if (ok_passed_) EndDialog(hwnd_, kEndOk);
                 });
      break;
    case IDCANCEL:  // Cancel, the Escape key, the close box, Close in the system menu
      RunCommand([](DialogUi& ui, DialogState&) { CancelCommand(ui); },
                 [this] { EndDialog(hwnd_, kEndCancel); });
      break;
    default:
      break;
  }
}

void CDevaroreDlg::OnHelp() {
  if (!CommandRunning()) ShowHelpBox(hwnd_);
}

bool CDevaroreDlg::OnSetCursor() {
  if (ui_.wait_depth() == 0) return false;
  SetCursor(LoadCursor(nullptr, IDC_WAIT));
  return true;
}

void CDevaroreDlg::OnPaintIconic() {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(hwnd_, &paint);
  SendMessageA(hwnd_, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client;
  GetClientRect(hwnd_, &client);
  const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
  DrawIcon(dc, x, y, icon_);
  EndPaint(hwnd_, &paint);
}

void CDevaroreDlg::RunCommand(Flow flow, std::function<void()> then) {
  if (CommandRunning()) return;
  then_ = std::move(then);
  g_running_window = hwnd_;
  worker_ = std::thread([this, flow = std::move(flow)] {
    flow(ui_, state_);
    PostMessageA(hwnd_, kCommandEnded, 0, 0);
  });
}

void CDevaroreDlg::FinishCommand() {
  if (!CommandRunning()) return;
  worker_.join();
  g_running_window = nullptr;
  const std::function<void()> then = std::exchange(then_, nullptr);
  if (then) then();
}

int RunSetup(HINSTANCE instance) {
  const std::string path = SettingsFilePath();
  Settings settings = LoadSettings(path);
  ApplyPortMap(settings);

  CDevaroreDlg dialog;
  DialogState& members = dialog.state();
  members.speed_index = settings.baudrate;
  members.port_index = settings.com_port;
  members.ip_address = settings.krt_ip;
  members.subnet_mask = settings.subnet;
  members.gateway = settings.gateway;

  const INT_PTR end = dialog.DoModal(instance);
  if (end == CDevaroreDlg::kEndOk) {
    settings.baudrate = members.speed_index;
    settings.com_port = members.port_index;
    settings.krt_ip = members.ip_address;
    settings.subnet = members.subnet_mask;
    settings.gateway = members.gateway;
    SaveSettings(path, settings);  // a store that cannot be written is skipped
  }
  return static_cast<int>(end);
}

}  // namespace krt
