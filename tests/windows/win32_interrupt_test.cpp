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

#include <cstdint>
#include <functional>
#include <string>

#include "cli/interrupt_signals.h"
#include "link/interrupt.h"
#include "platform/child_process.h"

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

}  // namespace
}  // namespace krt
