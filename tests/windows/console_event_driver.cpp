// Plays the console for the interrupt tests of scripts/windows.sh: starts a
// program on this console (its standard output and error into files), waits
// until the output shows that the flash is being programmed, then raises a
// console control event for every process of the console with
// GenerateConsoleCtrlEvent, as Ctrl-C or Ctrl-Break on the keyboard would,
// and waits for the program to end.
//
//   console_event_driver.exe [--after REGEX] c|break OUT ERR PROGRAM [ARGS...]
//
// --after: the event comes once the output matches REGEX (ECMAScript)
// instead of the flash's progress, e.g. for the station, whose output names
// each slot's step but no percentages.
//
// (Wine 8 raises Ctrl-C only, and for group 0 only in the caller's own
// process group.)
//
// Exit status: the program's; 124 when it did not end within 300 s (it is
// then ended), 125 when it never showed progress (the event is raised
// anyway), 126 when it could not be started or the event not raised.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  // Progress of the flash: "Programming Flash ... ( 3%)" and up.
  std::string after = R"(Programming Flash \.\.\. \( *[1-9])";
  if (argc > 2 && std::string(argv[1]) == "--after") {
    after = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: console_event_driver [--after REGEX] c|break OUT ERR PROGRAM [ARGS...]\n");
    return 126;
  }
  std::regex programming;
  try {
    programming = std::regex(after);
  } catch (const std::regex_error&) {
    std::fprintf(stderr, "console_event_driver: --after %s: not a regular expression\n",
                 after.c_str());
    return 126;
  }
  const std::string which = argv[1];
  const DWORD event = which == "break" ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
  // A console of its own, which the program shares: Wine gives a program
  // started from a shell without a terminal a console that takes no events.
  FreeConsole();
  if (!AllocConsole()) {
    std::fprintf(stderr, "console_event_driver: no console (error %lu)\n", GetLastError());
    return 126;
  }
  SetConsoleCtrlHandler(Ignore, TRUE);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE input =
      CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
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

  bool seen = false;
  for (int i = 0; i < 1200 && !seen; ++i) {
    if (WaitForSingleObject(info.hProcess, 100) == WAIT_OBJECT_0) break;
    seen = std::regex_search(Read(argv[2]), programming);
  }
  if (!seen) std::fprintf(stderr, "console_event_driver: no match for %s seen\n", after.c_str());
  if (!GenerateConsoleCtrlEvent(event, 0)) {
    std::fprintf(stderr, "console_event_driver: GenerateConsoleCtrlEvent failed (error %lu)\n",
                 GetLastError());
    TerminateProcess(info.hProcess, 1);
    return 126;
  }
  if (WaitForSingleObject(info.hProcess, 300000) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "console_event_driver: the program did not end within 300 s\n");
    TerminateProcess(info.hProcess, 1);
    return 124;
  }
  DWORD code = 1;
  GetExitCodeProcess(info.hProcess, &code);
  return seen ? static_cast<int>(code) : 125;
}
