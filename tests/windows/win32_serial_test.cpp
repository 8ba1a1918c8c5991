// The Win32 serial platform where no serial line is needed: port names and
// devices, refused opens that leave nothing open, the tick-counter wait.
// The line itself is tested against the simulator through Wine's COM port
// mapping (scripts/windows.sh).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>

#include "link/link.h"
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

TEST(Win32Serial, OpensThatFailLeaveNothingOpen) {
  test::TempDir dir;
  const std::string file = dir.Write("not-a-port", "x");
  for (const std::string& name :
       {std::string("\\\\.\\COM250"), std::string(""), file, std::string("\\\\.\\NoSuchDevice")}) {
    SerialPort port;
    EXPECT_EQ(OpenPort(port, name), rc::kPortOpenFailed) << name;
    EXPECT_FALSE(port.device) << name;
  }
  // The regular file was opened and found to be no port; its handle was
  // closed again, so it can be removed.
  EXPECT_TRUE(DeleteFileA(file.c_str()));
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
