// The roads an interrupt takes into krt700.exe on Windows: the console's own
// event (raised here with GenerateConsoleCtrlEvent, which Wine delivers for
// Ctrl-C within the caller's process group) and the semaphore a parallel
// runner hands its child (KRT700_INTERRUPT_HANDLE). The handlers are
// installed once a process, so scripts/windows.sh runs each test in a
// process of its own (--gtest_filter).
//
// What Wine cannot show: Ctrl-Break (Wine 8 raises no CTRL_BREAK_EVENT), the
// one console event that reaches a child of its own process group on
// Windows, and the console window being closed (CTRL_CLOSE_EVENT). The child
// here takes Ctrl-C from the console in their stead: to the handler they are
// all the console's road.
#include <gtest/gtest.h>
#include <windows.h>
// after windows.h
#include <winternl.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <string>

#include "cli/interrupt_signals.h"
#include "link/interrupt.h"
#include "platform/child_process.h"
#include "platform/program_path.h"

namespace krt {
namespace {

// Polls `done` every 20 ms for up to 30 s (a bound with ample slack).
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1500 && !done(); ++i) Sleep(20);
  return done();
}

// A console of this process's own: Wine gives a program started from a
// shell without a terminal a console that takes no events.
void OwnConsole() {
  FreeConsole();
  ASSERT_TRUE(AllocConsole()) << GetLastError();
}

void HandDown(HANDLE handle) {
  const std::string number = std::to_string(reinterpret_cast<std::uintptr_t>(handle));
  SetEnvironmentVariableA(kInterruptHandleVariable, number.c_str());
}

// A child of the parallel runner: the Ctrl-C of the console comes to it and
// so does its parent's release of the semaphore, for one interrupt. It
// counts one.
TEST(Win32InterruptRoads, AChildCountsOneInterruptThatComesByBothRoadsOnce) {
  OwnConsole();
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE semaphore = CreateSemaphoreW(&inherit, 0, 1 << 20, nullptr);
  ASSERT_NE(semaphore, nullptr);
  HandDown(semaphore);
  cli::InstallInterruptHandlers(cli::SecondInterrupt::kCounted);
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, nullptr));
  ASSERT_TRUE(WaitFor([] { return InterruptCount() >= 1; }));
  Sleep(1000);  // time for a second count to show, were there one
  EXPECT_EQ(InterruptCount(), 1);
  // A second interrupt from the parent is the second.
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, nullptr));
  EXPECT_TRUE(WaitFor([] { return InterruptCount() == 2; }));
}

// A handle number that names no semaphore handed down: an event of this
// process (signalled, so a wait on it would count for ever) and a semaphore
// this process made for itself. Refused; the console's Ctrl-C then counts,
// once.
class Win32StrayHandleTest : public ::testing::TestWithParam<const char*> {};

TEST_P(Win32StrayHandleTest, IsRefusedAndTheConsoleCounts) {
  const std::string kind = GetParam();
  OwnConsole();
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE handle = nullptr;
  if (kind == "event") handle = CreateEventW(&inherit, TRUE, TRUE, nullptr);
  if (kind == "own-semaphore") handle = CreateSemaphoreW(nullptr, 1, 1 << 20, nullptr);
  if (kind == "no-handle") handle = reinterpret_cast<HANDLE>(std::uintptr_t{0x7ff0});
  ASSERT_NE(handle, nullptr);
  HandDown(handle);
  cli::InstallInterruptHandlers(cli::SecondInterrupt::kCounted);
  char left[8] = {};
  EXPECT_EQ(GetEnvironmentVariableA(kInterruptHandleVariable, left, sizeof left), 0u)
      << "the variable stays for the program's own children";
  Sleep(500);
  EXPECT_EQ(InterruptCount(), 0) << "counted before any interrupt";
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
  ASSERT_TRUE(WaitFor([] { return InterruptCount() >= 1; }));
  Sleep(500);
  EXPECT_EQ(InterruptCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Win32StrayHandleTest,
                         ::testing::Values("event", "own-semaphore", "no-handle"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

// The inheritable semaphore handles this process holds.
int InheritableSemaphores() {
  using QueryObject = LONG(WINAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  int count = 0;
  for (std::uintptr_t value = 4; value < 0x4000; value += 4) {
    HANDLE h = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (!GetHandleInformation(h, &flags) || (flags & HANDLE_FLAG_INHERIT) == 0) continue;
    alignas(8) unsigned char buffer[1024] = {};
    ULONG got = 0;
    if (query(h, ObjectTypeInformation, buffer, sizeof buffer, &got) < 0) continue;
    const auto* type = reinterpret_cast<const UNICODE_STRING*>(buffer);
    if (type->Length == 9 * sizeof(wchar_t) && std::wmemcmp(type->Buffer, L"Semaphore", 9) == 0) {
      ++count;
    }
  }
  return count;
}

// Started by the test below as a child of its own process group: it holds
// its own interrupt semaphore and no other.
TEST(Win32ChildHandles, HoldsOneSemaphore) {
  if (std::getenv("KRT_CHILD_HANDLES") == nullptr) GTEST_SKIP() << "a child's part";
  EXPECT_EQ(InheritableSemaphores(), 1);
}

// Two children started one after the other, as the parallel runner starts
// them: the second inherits no handle made for the first.
TEST(Win32ChildHandles, EachChildInheritsItsOwnSemaphoreAlone) {
  if (std::getenv("KRT_CHILD_HANDLES") != nullptr) GTEST_SKIP() << "the child itself";
  ChildProcesses children;
  ChildOptions options;
  options.out = ChildStream::Null();
  options.err = ChildStream::Null();
  options.own_process_group = true;
  options.environment = {{"KRT_CHILD_HANDLES", std::string("1")}};
  const std::vector<std::string> args = {"--gtest_filter=Win32ChildHandles.HoldsOneSemaphore"};
  std::string why;
  const int first = children.Start(ProgramFilePath(), args, options, why);
  ASSERT_GE(first, 0) << why;
  const int second = children.Start(ProgramFilePath(), args, options, why);
  ASSERT_GE(second, 0) << why;
  EXPECT_EQ(children.Reap(static_cast<std::size_t>(first)).status, 0);
  EXPECT_EQ(children.Reap(static_cast<std::size_t>(second)).status, 0);
}

}  // namespace
}  // namespace krt
