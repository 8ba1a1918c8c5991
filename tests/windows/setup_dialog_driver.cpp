// Drives krt700-setup's dialog under Wine the way a user would, through
// window messages, and reads back what the controls show. The program runs
// here as it runs in krt700-setup.exe (registry settings, the dialog from
// the same resources, the settings written back after OK) on the main
// thread; a second thread plays the user. Running in one process lets the
// driver read the dialog's system menu, which Windows keeps per process.
//
//   setup_dialog_driver.exe open      defaults from an empty registry, the
//                                     template, the system menu and About
//                                     box, then Cancel after changing the port
//   setup_dialog_driver.exe connect   Connect, Update, Erase declined, Transmit, a text
//                                     too long and a refused IP address on
//                                     OK, then OK with new values
//   setup_dialog_driver.exe dead-port settings of the wrong types, Connect to
//                                     a port where nothing is, the close box
//
// Prints one line per check, "[ PASSED ]" or "[ FAILED ]"; the exit status
// is the number of failed checks.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/dialog_template.h"
#include "app/win32/resource.h"
#include "app/win32/setup_dialog.h"
#include "app/win32/win32_dialog_ui.h"
#include "link/link.h"

namespace {

namespace dt = krt::dialog_template;

std::atomic<int> g_failures{0};

constexpr char kHelpCaption[] = "KRT700 Update/Setup Help";

void Check(bool ok, const std::string& what, const std::string& detail = "") {
  if (!ok) ++g_failures;
  const bool tell = !ok && !detail.empty();
  std::printf("[ %s ] %s%s%s\n", ok ? "PASSED" : "FAILED", what.c_str(), tell ? ": " : "",
              tell ? detail.c_str() : "");
  std::fflush(stdout);
}

void CheckText(const std::string& what, const std::string& got, const std::string& want) {
  Check(got == want, what + " is \"" + want + "\"", got == want ? "" : "got \"" + got + "\"");
}

// Polls `done` every 50 ms for up to `seconds` (a bound with ample slack, not
// a measurement).
bool WaitFor(const std::function<bool()>& done, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    Sleep(50);
  }
  return done();
}

std::string WindowText(HWND hwnd) {
  char text[512] = {};
  SendMessageA(hwnd, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
  return text;
}

std::string ClassOf(HWND hwnd) {
  char name[64] = {};
  GetClassNameA(hwnd, name, sizeof name);
  return name;
}

HWND FindDialog(const char* caption) { return FindWindowA("#32770", caption); }

// A message box the dialog shows: its caption, text, icon and buttons.
struct Box {
  HWND hwnd = nullptr;
  std::string text;
  HICON icon = nullptr;
  std::set<int> buttons;
};

Box FindBox(HWND owner, const char* caption) {
  Box box;
  HWND found = nullptr;
  WaitFor(
      [&] {
        found = FindWindowA("#32770", caption);
        return found != nullptr && GetWindow(found, GW_OWNER) == owner && IsWindowVisible(found);
      },
      60);
  if (found == nullptr || GetWindow(found, GW_OWNER) != owner) return box;
  box.hwnd = found;
  for (HWND c = GetWindow(found, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
    if (!IsWindowVisible(c)) continue;
    const std::string cls = ClassOf(c);
    if (cls == "Static") {
      if ((GetWindowLongA(c, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
        box.icon = reinterpret_cast<HICON>(SendMessageA(c, STM_GETICON, 0, 0));
      } else if (!WindowText(c).empty()) {
        box.text += WindowText(c);
      }
    } else if (cls == "Button") {
      box.buttons.insert(GetDlgCtrlID(c));
    }
  }
  return box;
}

// Checks the box over the dialog and answers it; its text's detail, the
// part after an empty line, is returned.
std::string ExpectBox(HWND dialog, const char* caption, const std::string& text, LPCSTR icon,
                      std::set<int> buttons, int answer, const std::string& what) {
  const Box box = FindBox(dialog, caption);
  Check(box.hwnd != nullptr, what + ": a box \"" + caption + "\" over the dialog");
  if (box.hwnd == nullptr) return "";
  const std::size_t gap = box.text.find("\n\n");
  CheckText(what + ": its text", box.text.substr(0, gap), text);
  const HICON want_icon = icon != nullptr ? LoadIconA(nullptr, icon) : nullptr;
  Check(box.icon == want_icon, what + ": its icon");
  Check(box.buttons == buttons, what + ": its buttons");
  PostMessageA(box.hwnd, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED), 0);
  WaitFor([&] { return !IsWindow(box.hwnd); }, 30);
  return gap == std::string::npos ? "" : box.text.substr(gap + 2);
}

std::string Text(HWND dialog, int id) { return krt::ControlText(dialog, id); }

// Runs `work` on the dialog's thread, through the message the dialog's
// threads hand work over with: window state such as the system menu, the
// dialog's units and list items is read there, as the dialog reads it.
void OnDialogThread(HWND dialog, const std::function<void()>& work) {
  SendMessageA(dialog, krt::kRunOnDialogThread, 0, reinterpret_cast<LPARAM>(&work));
}

bool Enabled(HWND dialog, int id) { return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE; }

void Click(HWND dialog, int id) {
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

// Whether the dialog's thread shows the system cursor `which` now.
bool CursorIs(HWND dialog, LPCSTR which) {
  HCURSOR cursor = nullptr;
  OnDialogThread(dialog, [&] { cursor = GetCursor(); });
  return cursor == LoadCursorA(nullptr, which);
}

bool WaitForStatus(HWND dialog, const std::string& status, int seconds) {
  return WaitFor([&] { return Text(dialog, 111) == status; }, seconds);
}

void CheckButtons(HWND dialog, const std::string& what, std::vector<int> enabled) {
  std::string got;
  for (int id : {129, 105, 110, 115, 114, IDOK, IDCANCEL}) {
    if (Enabled(dialog, id)) got += std::to_string(id) + " ";
  }
  std::string want;
  for (int id : {129, 105, 110, 115, 114, IDOK, IDCANCEL}) {
    for (int e : enabled) {
      if (e == id) want += std::to_string(id) + " ";
    }
  }
  Check(got == want, what + ": enabled buttons " + want, got == want ? "" : "got " + got);
}

// The window class and style bits a control of `kind` has.
bool KindMatches(HWND control, dt::Kind kind) {
  const std::string cls = ClassOf(control);
  const LONG style = GetWindowLongA(control, GWL_STYLE);
  switch (kind) {
    case dt::Kind::kGroupBox:
      return cls == "Button" && (style & BS_TYPEMASK) == BS_GROUPBOX;
    case dt::Kind::kLabel:
      return cls == "Static" && (style & SS_TYPEMASK) == SS_LEFT;
    case dt::Kind::kLabelRight:
      return cls == "Static" && (style & SS_TYPEMASK) == SS_RIGHT;
    case dt::Kind::kLabelCentre:
      return cls == "Static" && (style & SS_TYPEMASK) == SS_CENTER;
    case dt::Kind::kButton:
    case dt::Kind::kDefaultButton:
      // Which push button draws as the default one follows the focus; the
      // dialog's default button is checked through DM_GETDEFID.
      return cls == "Button" &&
             ((style & BS_TYPEMASK) == BS_PUSHBUTTON || (style & BS_TYPEMASK) == BS_DEFPUSHBUTTON);
    case dt::Kind::kEditBox:
      // The dialog manager draws a bordered edit box with a sunken edge.
      return cls == "Edit" &&
             ((style & WS_BORDER) != 0 ||
              (GetWindowLongA(control, GWL_EXSTYLE) & WS_EX_CLIENTEDGE) != 0) &&
             (style & ES_AUTOHSCROLL) != 0;
    case dt::Kind::kDropDownList:
      return cls == "ComboBox" && (style & 3) == CBS_DROPDOWNLIST && (style & CBS_SORT) == 0;
  }
  return false;
}

// Every control of the template in its order, with its kind, text and place.
void CheckTemplate(HWND dialog) {
  HFONT font = reinterpret_cast<HFONT>(SendMessageA(dialog, WM_GETFONT, 0, 0));
  LOGFONTA lf = {};
  GetObjectA(font, sizeof lf, &lf);
  HDC dc = GetDC(dialog);
  const int eight_points = -MulDiv(8, GetDeviceCaps(dc, LOGPIXELSY), 72);
  ReleaseDC(dialog, dc);
  Check(std::string(lf.lfFaceName) == "MS Sans Serif" && lf.lfHeight == eight_points,
        "the dialog's font is MS Sans Serif 8 point",
        std::string(lf.lfFaceName) + " " + std::to_string(lf.lfHeight));

  RECT size = {0, 0, dt::kWidth, dt::kHeight};
  MapDialogRect(dialog, &size);
  RECT client;
  GetClientRect(dialog, &client);
  Check(client.right == size.right && client.bottom == size.bottom,
        "the dialog is 219 x 255 units");
  CheckText("the caption", WindowText(dialog), dt::kCaption);

  // Texts the dialog writes when it opens; the others are the template's.
  const std::set<int> written = {118, 122, 111, 107, 109, 112, 113, 120, 121, 130, 131};
  HWND c = GetWindow(dialog, GW_CHILD);
  int index = 0;
  std::string faults;
  for (const dt::Control& want : dt::kControls) {
    const std::string where = "control " + std::to_string(index) + " (" + want.text + ")";
    if (c == nullptr) {
      faults += where + " missing; ";
      break;
    }
    const int id = static_cast<int>(static_cast<short>(GetDlgCtrlID(c)));
    const int want_id = want.id ? krt::ControlNumber(*want.id) : -1;
    if (id != want_id) faults += where + " has id " + std::to_string(id) + "; ";
    if (!KindMatches(c, want.kind)) faults += where + " is a " + ClassOf(c) + "; ";
    if (written.count(want_id) == 0 && WindowText(c) != want.text) {
      faults += where + " says \"" + WindowText(c) + "\"; ";
    }
    // Position and size are each converted from units on their own.
    RECT units = {want.x, want.y, want.width, want.height};
    MapDialogRect(dialog, &units);
    units.right += units.left;
    units.bottom += units.top;
    RECT got;
    GetWindowRect(c, &got);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&got), 2);
    // A drop-down list's height in the template is that of its open list.
    const bool same_height =
        want.kind == dt::Kind::kDropDownList || got.bottom - got.top == units.bottom - units.top;
    if (got.left != units.left || got.top != units.top || got.right != units.right ||
        !same_height) {
      faults += where + " misplaced; ";
    }
    c = GetWindow(c, GW_HWNDNEXT);
    ++index;
  }
  if (c != nullptr) faults += "more controls than the template has; ";
  Check(faults.empty(), "36 controls in template order with their ids, kinds, texts and places",
        faults);
  Check(LOWORD(SendMessageA(dialog, DM_GETDEFID, 0, 0)) == IDOK, "OK is the default button");

  std::string ports;
  for (int i = 0; i < static_cast<int>(SendDlgItemMessageA(dialog, 130, CB_GETCOUNT, 0, 0)); ++i) {
    char item[32] = {};
    SendDlgItemMessageA(dialog, 130, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item));
    ports += std::string(item) + " ";
  }
  std::string want_ports;
  for (int n = 1; n <= krt::kPortCount; ++n) want_ports += "COM" + std::to_string(n) + " ";
  CheckText("the port list", ports, want_ports);
  std::string speeds;
  for (int i = 0; i < static_cast<int>(SendDlgItemMessageA(dialog, 131, CB_GETCOUNT, 0, 0)); ++i) {
    char item[32] = {};
    SendDlgItemMessageA(dialog, 131, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item));
    speeds += std::string(item) + " ";
  }
  CheckText("the speed list", speeds, "9600 19200 38400 57600 115200 ");
  for (int id : {113, 120, 121}) {
    Check(SendDlgItemMessageA(dialog, id, EM_GETLIMITTEXT, 0, 0) == 15,
          "edit box " + std::to_string(id) + " takes 15 characters");
  }
}

void CheckSystemMenuAndAbout(HWND dialog) {
  OnDialogThread(dialog, [&] {
    HMENU menu = GetSystemMenu(dialog, FALSE);
    const int count = GetMenuItemCount(menu);
    char entry[64] = {};
    GetMenuStringA(menu, count - 1, entry, sizeof entry, MF_BYPOSITION);
    CheckText("the system menu's last entry", entry, dt::kAboutMenuEntry);
    Check(GetMenuItemID(menu, count - 1) == static_cast<UINT>(dt::kIdmAboutBox),
          "its command is 16");
    MENUITEMINFOA info = {};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE;
    GetMenuItemInfoA(menu, count - 2, TRUE, &info);
    Check((info.fType & MFT_SEPARATOR) != 0, "a separator before it");
  });

  // A system command with the low four bits set is still the About entry.
  PostMessageA(dialog, WM_SYSCOMMAND, dt::kIdmAboutBox | 0x3, 0);
  HWND about = nullptr;
  WaitFor([&] { return (about = FindDialog(dt::kAboutCaption)) != nullptr; }, 30);
  Check(about != nullptr && GetWindow(about, GW_OWNER) == dialog,
        "the About entry opens \"About Tovlane Setup\" over the dialog");
  if (about == nullptr) return;
  CheckText("the About box's control 1000", Text(about, dt::kAboutFamiliesText),
            dt::kAboutFamilies);
  bool version_shown = false;
  for (HWND c = GetWindow(about, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
    version_shown = version_shown || WindowText(c) == dt::kAboutVersion;
  }
  Check(version_shown, "the About box names \"KRT700 Setup Version 1.02\"");
  RECT size = {0, 0, 221, 48};
  RECT client;
  OnDialogThread(dialog, [&] {
    MapDialogRect(about, &size);
    GetClientRect(about, &client);
  });
  Check(client.right == size.right && client.bottom == size.bottom,
        "the About box is 221 x 48 units");
  PostMessageA(about, WM_COMMAND, IDCANCEL, 0);  // the Escape key
  Check(WaitFor([&] { return !IsWindow(about); }, 30), "Escape closes the About box");
  Check(IsWindow(dialog) != FALSE, "the dialog stays open");
}

// Whether a box of `caption` over the dialog shows within `seconds`.
bool BoxShows(HWND dialog, const char* caption, int seconds) {
  return WaitFor(
      [&] {
        HWND box = FindWindowA("#32770", caption);
        return box != nullptr && GetWindow(box, GW_OWNER) == dialog && IsWindowVisible(box);
      },
      seconds);
}

// F1 on the focused control and the Help command open the help box.
void CheckHelp(HWND dialog) {
  HWND focus = nullptr;
  OnDialogThread(dialog, [&] { focus = GetFocus(); });
  PostMessageA(focus, WM_KEYDOWN, VK_F1, 0x003B0001);
  PostMessageA(focus, WM_KEYUP, VK_F1, 0xC03B0001);
  const Box f1 = FindBox(dialog, kHelpCaption);
  Check(f1.hwnd != nullptr, "F1 opens \"KRT700 Update/Setup Help\" over the dialog");
  if (f1.hwnd != nullptr) {
    Check(f1.text.find("Connect: choose the COM port") != std::string::npos,
          "the help box says how to connect", f1.text);
    PostMessageA(f1.hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    WaitFor([&] { return !IsWindow(f1.hwnd); }, 30);
  }
  PostMessageA(dialog, WM_COMMAND, krt::CDevaroreDlg::kIdHelp, 0);
  const Box command = FindBox(dialog, kHelpCaption);
  Check(command.hwnd != nullptr, "the Help command opens the help box");
  if (command.hwnd != nullptr) {
    PostMessageA(command.hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    WaitFor([&] { return !IsWindow(command.hwnd); }, 30);
  }
}

void OpenScenario(HWND dialog) {
  char title[32] = {};
  LoadStringA(GetModuleHandleA(nullptr), IDS_APP_TITLE, title, sizeof title);
  CheckText("the application title string", title, "Tovlane");
  OnDialogThread(dialog, [&] {
    Check(SendMessageA(dialog, WM_GETICON, ICON_BIG, 0) != 0, "the dialog has its icon");
    Check(GetFocus() == GetDlgItem(dialog, 129), "the focus is on Connect");
  });
  OnDialogThread(dialog, [&] { CheckTemplate(dialog); });
  CheckText("the port", std::to_string(SendDlgItemMessageA(dialog, 130, CB_GETCURSEL, 0, 0)), "0");
  CheckText("the speed", std::to_string(SendDlgItemMessageA(dialog, 131, CB_GETCURSEL, 0, 0)), "0");
  CheckText("the IP address", Text(dialog, 113), "111.111.111.111");
  CheckText("the subnet mask", Text(dialog, 120), "255.255.255.0");
  CheckText("the gateway", Text(dialog, 121), "255.255.255.255");
  CheckText("the serial number", Text(dialog, 118), "");
  CheckText("the MAC address", Text(dialog, 122), "");
  CheckText("the status line", Text(dialog, 111), "");
  CheckText("the newest firmware", Text(dialog, 107), "unknown");
  CheckText("the current firmware", Text(dialog, 106), "unknown");
  CheckButtons(dialog, "on opening", {129, IDOK, IDCANCEL});
  CheckSystemMenuAndAbout(dialog);
  CheckHelp(dialog);
  // A new port, then Cancel: nothing is stored.
  SendDlgItemMessageA(dialog, 130, CB_SETCURSEL, 2, 0);
  Click(dialog, IDCANCEL);
}

void ConnectScenario(HWND dialog) {
  CheckText("the stored port (COM7)",
            std::to_string(SendDlgItemMessageA(dialog, 130, CB_GETCURSEL, 0, 0)), "6");
  CheckText("the newest firmware beside the program", Text(dialog, 107), "1.03");
  CheckText("the newest logic beside the program", Text(dialog, 109), "1.01");
  Click(dialog, 129);
  const bool connected = WaitForStatus(dialog, "Connecting to KRT Loader passed!", 120);
  Check(connected, "Connect passes", Text(dialog, 111));
  CheckText("the loader version", Text(dialog, 112), "1.02");
  CheckText("the current firmware", Text(dialog, 106), "1.02");
  CheckText("the current logic", Text(dialog, 108), "1.00");
  CheckText("the serial number", Text(dialog, 118), "12345678");
  CheckText("the MAC address", Text(dialog, 122), "02A7F3123456");
  CheckButtons(dialog, "after Connect", {105, 110, 115, 114, IDOK, IDCANCEL});

  Click(dialog, 110);
  WaitFor([&] { return Text(dialog, 111) != "Connecting to KRT Loader passed!"; }, 30);
  Check(CursorIs(dialog, IDC_WAIT), "the wait cursor while Update runs");
  // The Escape key while Update runs is held off; so are the About entry of
  // the window menu (the taskbar's, which no input filter sees) and Help.
  Click(dialog, IDCANCEL);
  auto close_boxes = [] {
    for (const char* caption : {dt::kAboutCaption, kHelpCaption}) {
      if (HWND box = FindWindowA("#32770", caption)) PostMessageA(box, WM_COMMAND, IDCANCEL, 0);
    }
  };
  PostMessageA(dialog, WM_SYSCOMMAND, dt::kIdmAboutBox, 0);
  Check(!BoxShows(dialog, dt::kAboutCaption, 2), "no About box while Update runs");
  close_boxes();
  PostMessageA(dialog, WM_HELP, 0, 0);
  PostMessageA(dialog, WM_COMMAND, krt::CDevaroreDlg::kIdHelp, 0);
  Check(!BoxShows(dialog, kHelpCaption, 2), "no help box while Update runs");
  close_boxes();
  const bool updated = WaitForStatus(dialog, "Updating firmware and logic passed!", 600);
  Check(updated, "Update passes", Text(dialog, 111));
  Check(WaitFor([&] { return CursorIs(dialog, IDC_ARROW); }, 30), "the arrow again after Update");
  Check(IsWindow(dialog) != FALSE, "Cancel while Update ran was ignored");
  CheckText("the firmware after Update", Text(dialog, 106), "1.03");
  CheckText("the logic after Update", Text(dialog, 108), "1.01");
  CheckButtons(dialog, "after Update", {105, 115, 114, IDOK, IDCANCEL});

  Click(dialog, 115);
  ExpectBox(dialog, "Tovlane", "Erase Flash and EPLD?", IDI_QUESTION, {IDYES, IDNO}, IDNO,
            "Erase asks first");
  CheckText("No erases nothing", Text(dialog, 106), "1.03");

  Click(dialog, 114);
  const bool transmitted = WaitForStatus(dialog, "Writing setup data passed", 120);
  Check(transmitted, "Transmit passes", Text(dialog, 111));

  SetDlgItemTextA(dialog, 121, "255.255.255.2550");
  Click(dialog, IDOK);
  ExpectBox(dialog, "Tovlane", "Please enter no more than 15 characters.", IDI_EXCLAMATION, {IDOK},
            IDOK, "a 16-character gateway");
  SetDlgItemTextA(dialog, 121, "10.1.2.1");
  SetDlgItemTextA(dialog, 113, "1.2.3");
  Click(dialog, IDOK);
  ExpectBox(dialog, "Tovlane", "Invalid IP address!", IDI_EXCLAMATION, {IDOK}, IDOK,
            "OK with IP address 1.2.3");
  Sleep(200);
  Check(IsWindow(dialog) != FALSE, "the dialog stays open after a refused IP address");
  CheckText("the status line", Text(dialog, 111), "Starting firmware please wait....");

  SetDlgItemTextA(dialog, 113, "10.1.2.3");
  SetDlgItemTextA(dialog, 120, "255.255.0.0");
  SendDlgItemMessageA(dialog, 131, CB_SETCURSEL, 3, 0);
  Click(dialog, IDOK);
}

// Settings of the wrong types (defaults instead) and a port where nothing is.
void DeadPortScenario(HWND dialog) {
  CheckText("a speed stored as text reads as 9600",
            std::to_string(SendDlgItemMessageA(dialog, 131, CB_GETCURSEL, 0, 0)), "0");
  CheckText("an IP address stored as a number reads as the default", Text(dialog, 113),
            "111.111.111.111");
  Click(dialog, 129);
  const std::string cause = ExpectBox(dialog, "Tovlane", "Cannot connect to KRT loader!", nullptr,
                                      {IDOK}, IDOK, "Connect to a dead port");
  if (!cause.empty()) std::printf("   (its detail: %s)\n", cause.c_str());
  // The port as a Windows user writes it, not as the program opens it.
  Check(cause.rfind("COM9: ", 0) == 0 && cause.find("\\\\.\\") == std::string::npos,
        "the box names the port COM9", cause);
  const bool failed = WaitForStatus(dialog, "Connecting to KRT loader failed!", 30);
  Check(failed, "the status after a failed Connect", Text(dialog, 111));
  WaitFor([&] { return CursorIs(dialog, IDC_ARROW); }, 30);
  CheckButtons(dialog, "after a failed Connect", {129, IDOK, IDCANCEL});
  // The close box: Close of the system menu.
  PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
}

// Commands to a krt700-setup.exe of another process, for the screenshots:
// "post-about" opens its About box through the system command, "close"
// ends the About box if open, then the dialog (as Escape does).
int External(const std::string& command) {
  HWND dialog = nullptr;
  WaitFor([&] { return (dialog = FindDialog(dt::kCaption)) != nullptr; }, 60);
  if (dialog == nullptr) return 1;
  if (command == "post-about") {
    PostMessageA(dialog, WM_SYSCOMMAND, dt::kIdmAboutBox, 0);
    return WaitFor([] { return FindDialog(dt::kAboutCaption) != nullptr; }, 60) ? 0 : 1;
  }
  if (HWND about = FindDialog(dt::kAboutCaption)) {
    PostMessageA(about, WM_COMMAND, IDCANCEL, 0);
    WaitFor([&] { return !IsWindow(about); }, 30);
  }
  PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
  return WaitFor([&] { return !IsWindow(dialog); }, 60) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "";
  if (scenario == "post-about" || scenario == "close") return External(scenario);
  std::thread user([scenario] {
    HWND dialog = nullptr;
    WaitFor([&] { return (dialog = FindDialog(dt::kCaption)) != nullptr; }, 60);
    Check(dialog != nullptr, "the dialog opens");
    if (dialog == nullptr) return;
    WaitFor([&] { return IsWindowVisible(dialog) != FALSE; }, 30);
    if (scenario == "open") {
      OpenScenario(dialog);
    } else if (scenario == "connect") {
      ConnectScenario(dialog);
    } else if (scenario == "dead-port") {
      DeadPortScenario(dialog);
    } else {
      Check(false, "a known scenario", scenario);
    }
    // The dialog must end; a box still open is answered first.
    if (!WaitFor([&] { return !IsWindow(dialog); }, 120)) {
      Check(false, "the dialog ends");
      PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
    }
  });
  const int end = krt::RunSetup(GetModuleHandleA(nullptr));
  user.join();
  std::printf("end code %d\n", end);
  return g_failures.load();
}
