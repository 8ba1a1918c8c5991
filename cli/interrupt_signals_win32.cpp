// Ctrl-C and termination requests for krt700.exe: a console control handler
// (SetConsoleCtrlHandler) sets the link's interrupt flag (link/interrupt.h)
// for Ctrl-C, Ctrl-Break and the console window being closed, so that the
// request in flight finishes and nothing more is sent, as on POSIX. Windows
// runs the handler on a thread of its own. A second interrupt ends the
// process at once with exit status 130, the status a shell gives a POSIX
// program ended by SIGINT, unless the parallel runner counts it.
//
// A child of the parallel runner is a console process group of its own and
// gets its interrupts from the parent instead: a semaphore handle it
// inherited, named by KRT700_INTERRUPT_HANDLE, released once per interrupt
// and waited on by a thread of its own.
#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>

#include "cli/interrupt_signals.h"
#include "link/interrupt.h"
#include "platform/child_process.h"

namespace krt::cli {
namespace {

std::atomic<bool> g_second_ends_at_once{true};
std::atomic<int> g_last_signal{0};

constexpr char kNotice[] =
    "krt700: interrupted; the request on the line finishes first, nothing more is sent "
    "(interrupt again to end at once)\n";

constexpr int kExitByInterrupt = 130;

void Interrupted() {
  const int count = RequestInterrupt();
  if (count == 1) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), kNotice, sizeof kNotice - 1, &written, nullptr);
    return;
  }
  if (g_second_ends_at_once.load()) ExitProcess(kExitByInterrupt);
}

DWORD WINAPI WatchParent(void* semaphore) {
  while (WaitForSingleObject(static_cast<HANDLE>(semaphore), INFINITE) == WAIT_OBJECT_0) {
    g_last_signal.store(SIGINT);
    Interrupted();
  }
  return 0;
}

// The semaphore the parallel runner handed down, or nullptr.
HANDLE InheritedSemaphore() {
  char text[32];
  const DWORD n = GetEnvironmentVariableA(kInterruptHandleVariable, text, sizeof text);
  if (n == 0 || n >= sizeof text) return nullptr;
  SetEnvironmentVariableA(kInterruptHandleVariable, nullptr);  // not for our own children
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || value == 0) return nullptr;
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
}

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_last_signal.store(SIGINT);
      break;
    case CTRL_CLOSE_EVENT:
      g_last_signal.store(SIGTERM);
      break;
    default:
      return FALSE;  // log-off and shut-down: the default handling
  }
  Interrupted();
  return TRUE;
}

}  // namespace

void InstallInterruptHandlers(SecondInterrupt second) {
  SetSecondInterrupt(second);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  if (HANDLE semaphore = InheritedSemaphore(); semaphore != nullptr) {
    HANDLE thread = CreateThread(nullptr, 0, WatchParent, semaphore, 0, nullptr);
    if (thread != nullptr) CloseHandle(thread);
  }
}

void SetSecondInterrupt(SecondInterrupt second) {
  g_second_ends_at_once.store(second == SecondInterrupt::kEndsAtOnce);
}

int LastInterruptSignal() { return g_last_signal.load(); }

}  // namespace krt::cli
