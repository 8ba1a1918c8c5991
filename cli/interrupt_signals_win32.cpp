// Ctrl-C and termination requests for krt700.exe: a console control handler
// (SetConsoleCtrlHandler) sets the link's interrupt flag (link/interrupt.h)
// for Ctrl-C, Ctrl-Break and the console window being closed, so that the
// request in flight finishes and nothing more is sent, as on POSIX. Windows
// runs the handler on a thread of its own. A second interrupt ends the
// process at once with exit status 130, the status a shell gives a POSIX
// program ended by SIGINT, unless the parallel runner counts it.
//
// A child of the parallel runner takes its interrupts from the parent alone:
// a semaphore handle it inherited, named by KRT700_INTERRUPT_HANDLE, released
// once per interrupt and waited on by a thread of its own. The console's own
// events reach such a child as well (Ctrl-Break reaches every process group
// of the console, closing the console every process), and the parent passes
// each of them on: counted twice they would read as "end at once" in the
// middle of a flash request, so the child does not count them.
//
// Closing the console: Windows ends the process as soon as the handler
// returns, and in any case a few seconds (about 5) after the event. The
// handler therefore does not return: the request on the line finishes and
// the tool ends as after Ctrl-C, as far as that time allows. A sector erase
// can take longer; this is the best Windows offers.
#include <windows.h>
// after windows.h
#include <winternl.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cwchar>

#include "cli/interrupt_signals.h"
#include "link/interrupt.h"
#include "platform/child_process.h"

namespace krt::cli {
namespace {

std::atomic<bool> g_second_ends_at_once{true};
std::atomic<int> g_last_signal{0};
// Set when the parent's semaphore is the one road interrupts come by.
std::atomic<bool> g_parent_gives_interrupts{false};

constexpr char kNotice[] =
    "krt700: interrupted; the request on the line finishes first, nothing more is sent "
    "(interrupt again to end at once)\n";
constexpr char kClosingNotice[] =
    "krt700: the console is closing; the request on the line finishes if Windows leaves "
    "the time (about 5 seconds), nothing more is sent\n";
constexpr char kStrayHandleNotice[] =
    "krt700: KRT700_INTERRUPT_HANDLE names no semaphore this program was given; ignored\n";

constexpr int kExitByInterrupt = 130;

void Say(const char* text, std::size_t length) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(length), &written, nullptr);
}

void Interrupted() {
  const int count = RequestInterrupt();
  if (count == 1) {
    Say(kNotice, sizeof kNotice - 1);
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

// True when `handle` is a semaphore this process inherited: a valid handle
// marked inheritable (as handles handed down are), of the object type
// "Semaphore". A stray number in the environment could name any handle of
// this process, or none; waiting on it would take a thread's or a file's
// signal for an interrupt.
bool IsInheritedSemaphore(HANDLE handle) {
  DWORD flags = 0;
  if (!GetHandleInformation(handle, &flags) || (flags & HANDLE_FLAG_INHERIT) == 0) return false;
  using QueryObject = LONG(WINAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, void*, ULONG, ULONG*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return false;
  const auto query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryObject")));
  if (query == nullptr) return false;
  // PUBLIC_OBJECT_TYPE_INFORMATION: the type's name first, its text after.
  alignas(8) unsigned char buffer[1024] = {};
  ULONG got = 0;
  if (query(handle, ObjectTypeInformation, buffer, sizeof buffer, &got) < 0) return false;
  const auto* type = reinterpret_cast<const UNICODE_STRING*>(buffer);
  static constexpr wchar_t kSemaphore[] = L"Semaphore";
  constexpr std::size_t kLength = sizeof kSemaphore / sizeof kSemaphore[0] - 1;
  return type->Buffer != nullptr && type->Length == kLength * sizeof(wchar_t) &&
         std::wmemcmp(type->Buffer, kSemaphore, kLength) == 0;
}

// The semaphore the parallel runner handed down, or nullptr.
HANDLE InheritedSemaphore() {
  char text[32];
  const DWORD n = GetEnvironmentVariableA(kInterruptHandleVariable, text, sizeof text);
  if (n == 0) return nullptr;
  SetEnvironmentVariableA(kInterruptHandleVariable, nullptr);  // not for our own children
  char* end = nullptr;
  const unsigned long long value = n < sizeof text ? std::strtoull(text, &end, 10) : 0;
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
  if (end == text || end == nullptr || *end != '\0' || value == 0 ||
      !IsInheritedSemaphore(handle)) {
    Say(kStrayHandleNotice, sizeof kStrayHandleNotice - 1);
    return nullptr;
  }
  return handle;
}

BOOL WINAPI OnConsoleControl(DWORD event) {
  const bool closing = event == CTRL_CLOSE_EVENT;
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && !closing) {
    return FALSE;  // log-off and shut-down: the default handling
  }
  if (!g_parent_gives_interrupts.load()) {
    g_last_signal.store(closing ? SIGTERM : SIGINT);
    if (closing) Say(kClosingNotice, sizeof kClosingNotice - 1);
    Interrupted();
  }
  if (closing) {
    // The process ends when the tool has finished, or when Windows ends it.
    Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

void InstallInterruptHandlers(SecondInterrupt second) {
  SetSecondInterrupt(second);
  if (HANDLE semaphore = InheritedSemaphore(); semaphore != nullptr) {
    HANDLE thread = CreateThread(nullptr, 0, WatchParent, semaphore, 0, nullptr);
    if (thread != nullptr) {
      CloseHandle(thread);
      g_parent_gives_interrupts.store(true);
    }
  }
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void SetSecondInterrupt(SecondInterrupt second) {
  g_second_ends_at_once.store(second == SecondInterrupt::kEndsAtOnce);
}

int LastInterruptSignal() { return g_last_signal.load(); }

}  // namespace krt::cli
