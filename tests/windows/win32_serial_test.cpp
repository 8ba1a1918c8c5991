// The Win32 serial platform where no serial line is needed: port names and
// devices, refused opens that leave nothing open, the tick-counter wait.
// The line itself is tested against the simulator through Wine's COM port
// mapping (scripts/windows.sh).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>

#include "link/link.h"
#include "link/open_failure.h"
#include "link/serial_port.h"
#include "tests/support/temp_dir.h"

namespace krt {
namespace {

TEST(Win32Serial, PortNamesMapToWindowsDevicesAndPathsPassAsTheyAre) {
  ClearPortDevices();
  const struct {
    const char* name;
    const char* device;
  } cases[] = {
      {"COM1", "\\\\.\\COM1"},        {"COM19", "\\\\.\\COM19"}, {"COM250", "\\\\.\\COM250"},
      {"\\\\.\\COM3", "\\\\.\\COM3"}, {"COMX", "COMX"},          {"C:\\dev\\line", "C:\\dev\\line"},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceForPort(c.name), c.device) << c.name;
  EXPECT_EQ(PortName(18), "COM19");
}

TEST(Win32Serial, OpensThatFailLeaveNothingOpenAndKeepTheirCause) {
  test::TempDir dir;
  const std::string file = dir.Write("not-a-port", "x");
  const struct {
    std::string name;
    OpenFailureKind cause;
  } cases[] = {
      {"\\\\.\\COM250", OpenFailureKind::kNoDevice},
      {"", OpenFailureKind::kNoDevice},
      {"\\\\.\\NoSuchDevice", OpenFailureKind::kNoDevice},
      {dir.path() + "\\no-such-dir\\COM1", OpenFailureKind::kNoDevice},
      {file, OpenFailureKind::kNotATerminal},
  };
  for (const auto& c : cases) {
    SerialPort port;
    EXPECT_EQ(OpenPort(port, c.name), rc::kPortOpenFailed) << c.name;
    EXPECT_FALSE(port.device) << c.name;
    EXPECT_EQ(LastOpenFailure().kind, c.cause) << c.name;
    EXPECT_EQ(LastOpenFailure().path, c.name);
  }
  // The regular file was opened and found to be no port; its handle was
  // closed again, so it can be removed.
  EXPECT_TRUE(DeleteFileA(file.c_str()));
}

// Ports are opened without sharing: one that another program holds is
// refused, and the user is told it is in use rather than missing. A file held
// the same way stands in for the port.
TEST(Win32Serial, ADeviceHeldElsewhereIsInUse) {
  test::TempDir dir;
  const std::string file = dir.Write("held", "x");
  HANDLE held = CreateFileA(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  SerialPort port;
  EXPECT_EQ(OpenPort(port, file), rc::kPortOpenFailed);
  EXPECT_EQ(LastOpenFailure().kind, OpenFailureKind::kInUse);
  EXPECT_EQ(DescribeOpenFailure(LastOpenFailure(), "COM4"),
            "COM4 is " + file + ": in use by another program.");
  CloseHandle(held);
}

// The codes a real port answers with that a file cannot give here; the
// failing call decides the rest.
TEST(Win32Serial, OpenErrorCodesNameTheirCause) {
  const struct {
    DWORD error;
    OpenFailureKind otherwise;
    OpenFailureKind cause;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, OpenFailureKind::kOther, OpenFailureKind::kNoDevice},
      {ERROR_DEVICE_NOT_CONNECTED, OpenFailureKind::kNotATerminal, OpenFailureKind::kNoDevice},
      {ERROR_ACCESS_DENIED, OpenFailureKind::kOther, OpenFailureKind::kInUse},
      {ERROR_INVALID_PARAMETER, OpenFailureKind::kLineSettingsRefused,
       OpenFailureKind::kLineSettingsRefused},
      {ERROR_GEN_FAILURE, OpenFailureKind::kOther, OpenFailureKind::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenFailureFromWin32Error("\\\\.\\COM3", c.error, c.otherwise).kind, c.cause)
        << c.error;
  }
  // The system's text, without its own full stop and line break; the port as
  // its users write it (COM3), not as it is opened (\\.\COM3).
  const OpenFailure refused = OpenFailureFromWin32Error("\\\\.\\COM3", ERROR_INVALID_PARAMETER,
                                                        OpenFailureKind::kLineSettingsRefused);
  const std::string text = DescribeOpenFailure(refused, "COM3");
  EXPECT_EQ(text.rfind("COM3: the driver refused the line settings (", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 2), ").") << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
}

TEST(Win32Serial, DelayWaitsAtLeastTheTimeAsked) {
  const auto start = std::chrono::steady_clock::now();
  Delay(120);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // The tick counter may advance in steps of up to 16 ms on Windows.
  EXPECT_GE(waited.count(), 120 - 16);
}

}  // namespace
}  // namespace krt
