// The main dialog of krt700-setup.exe, "KRT700 Update/Setup", built from the
// dialog resource 102 with its About box (resource 100), and the program's
// start-up: settings from the registry, the modal run, the settings back
// after OK.
//
// Each command runs its flow on a worker thread, talking to the controls
// through Win32DialogUi, while the dialog's thread keeps the window painted.
// Until the flow has ended the dialog takes no input (mouse and keys to it
// are dropped; the flow's message boxes work as usual), further commands are
// ignored, and the wait cursor shows it.
#pragma once

#include <windows.h>

#include <functional>
#include <thread>

#include "app/win32/win32_dialog_ui.h"
#include "ui/dialog_state.h"

namespace krt {

class CDevaroreDlg {
 public:
  // End codes of the modal run.
  static constexpr int kEndOk = IDOK;
  static constexpr int kEndCancel = IDCANCEL;
  // The Help command (the number MFC programs give ID_HELP); F1 comes as
  // WM_HELP. Both show the help box unless a command runs.
  static constexpr int kIdHelp = 0xE146;

  CDevaroreDlg();
  ~CDevaroreDlg();
  CDevaroreDlg(const CDevaroreDlg&) = delete;
  CDevaroreDlg& operator=(const CDevaroreDlg&) = delete;

  // The dialog's members; start-up seeds the port and speed indices and the
  // three address texts before the modal run and reads them after it.
  DialogState& state() { return state_; }

  // Shows the dialog modally from the resources of `instance`; its end code.
  INT_PTR DoModal(HINSTANCE instance);

 private:
  using Flow = std::function<void(DialogUi&, DialogState&)>;

  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK InputFilter(int code, WPARAM wparam, LPARAM lparam);
  INT_PTR Handle(UINT message, WPARAM wparam, LPARAM lparam);
  void OnInitDialog();
  void OnCommand(int id);
  void OnHelp();
  bool OnSetCursor();
  void OnPaintIconic();
  // Starts `flow` on the worker thread unless a command runs; `then` runs on
  // the dialog's thread once the flow has ended.
  void RunCommand(Flow flow, std::function<void()> then = nullptr);
  void FinishCommand();
  bool CommandRunning() const { return worker_.joinable(); }

  HINSTANCE instance_ = nullptr;
  HWND hwnd_ = nullptr;
  HICON icon_ = nullptr;
  HHOOK input_filter_ = nullptr;
  DialogState state_;
  Win32DialogUi ui_;
  std::thread worker_;
  std::function<void()> then_;
  bool ok_passed_ = false;  // OkCommand's result, set by the worker
};

// The help box: what the dialog's parts do, modal over `owner`.
void ShowHelpBox(HWND owner);

// The About box (resource 100), modal over `owner`.
void ShowAboutBox(HINSTANCE instance, HWND owner);

// The program: the settings from the registry (HKEY_CURRENT_USER, key
// Software\Kelvaro\Tovlane\KRT700 PPC6xx/7xx), the dialog, the settings
// written back after OK only.
// Returns the dialog's end code.
int RunSetup(HINSTANCE instance);

}  // namespace krt
