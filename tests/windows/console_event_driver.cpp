// Plays the console for the interrupt tests of scripts/windows.sh: starts a
// program on this console (its standard output and error into files), waits
// until the output shows that the flash is being programmed, then raises a
// console control event for every process of the console with
// GenerateConsoleCtrlEvent, as Ctrl-C or Ctrl-Break on the keyboard would,
// and waits for the program to end.
//
//   console_event_driver.exe c|break|every-group OUT ERR PROGRAM [ARGS...]
//
// "every-group" is Ctrl-Break as Windows delivers it from the keyboard: to
// every process group of the console, so that a child of the parallel
// runner, a group of its own, has it from the console besides the parent's
// semaphore. Wine raises no Ctrl-Break and raises an event for group 0 only
// in the caller's own group, so the driver raises CTRL_C_EVENT for its own
// group and then for the group of each child of the program.
//
// Exit status: the program's; 124 when it did not end within 300 s (it is
// then ended), 125 when it never showed progress (the event is raised
// anyway), 126 when it could not be started or the event not raised.
#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

// The driver itself stays: the event reaches it too.
BOOL WINAPI Ignore(DWORD) { return TRUE; }

std::wstring Widen(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring wide(n > 0 ? n : 1, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), n);
  wide.resize(wide.size() - 1);
  return wide;
}

HANDLE Output(const char* path) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &inherit, CREATE_ALWAYS, 0, nullptr);
}

std::string Read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The processes whose parent is `parent`.
std::vector<DWORD> ChildrenOf(DWORD parent) {
  std::vector<DWORD> children;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return children;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == parent) children.push_back(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return children;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: console_event_driver c|break OUT ERR PROGRAM [ARGS...]\n");
    return 126;
  }
  const std::string which = argv[1];
  const DWORD event = which == "break" ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
  const bool every_group = which == "every-group";
  // A console of its own, which the program shares: Wine gives a program
  // started from a shell without a terminal a console that takes no events.
  FreeConsole();
  if (!AllocConsole()) {
    std::fprintf(stderr, "console_event_driver: no console (error %lu)\n", GetLastError());
    return 126;
  }
  SetConsoleCtrlHandler(Ignore, TRUE);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, OPEN_EXISTING, 0, nullptr);

  std::wstring command_line = L"\"" + Widen(argv[4]) + L"\"";
  for (int i = 5; i < argc; ++i) command_line += L" \"" + Widen(argv[i]) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = Output(argv[2]);
  startup.hStdError = Output(argv[3]);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(Widen(argv[4]).c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                      nullptr, nullptr, &startup, &info)) {
    std::fprintf(stderr, "cannot start %s (error %lu)\n", argv[4], GetLastError());
    return 126;
  }
  CloseHandle(info.hThread);
  CloseHandle(startup.hStdOutput);
  CloseHandle(startup.hStdError);

  // Progress of the flash: "Programming Flash ... ( 3%)" and up.
  const std::regex programming(R"(Programming Flash \.\.\. \( *[1-9])");
  bool seen = false;
  for (int i = 0; i < 1200 && !seen; ++i) {
    if (WaitForSingleObject(info.hProcess, 100) == WAIT_OBJECT_0) break;
    seen = std::regex_search(Read(argv[2]), programming);
  }
  if (!seen) std::fprintf(stderr, "console_event_driver: no progress of the flash seen\n");
  std::vector<DWORD> groups = {0};
  if (every_group) {
    for (const DWORD child : ChildrenOf(info.dwProcessId)) groups.push_back(child);
  }
  for (const DWORD group : groups) {
    if (!GenerateConsoleCtrlEvent(event, group)) {
      std::fprintf(stderr, "console_event_driver: GenerateConsoleCtrlEvent failed (error %lu)\n",
                   GetLastError());
      TerminateProcess(info.hProcess, 1);
      return 126;
    }
  }
  if (every_group) std::fprintf(stderr, "console_event_driver: %zu groups\n", groups.size());
  if (WaitForSingleObject(info.hProcess, 300000) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "console_event_driver: the program did not end within 300 s\n");
    TerminateProcess(info.hProcess, 1);
    return 124;
  }
  DWORD code = 1;
  GetExitCodeProcess(info.hProcess, &code);
  return seen ? static_cast<int>(code) : 125;
}
