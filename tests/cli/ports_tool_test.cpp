// krt700 and the serial devices of the machine: `krt700 ports` over a fake
// sysfs, and the cause of a failed open on standard error and in the result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "cli/json.h"
#include "cli/json_reader.h"
#include "tests/cli/tool_runner.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/images.h"
#include "tests/support/temp_dir.h"

namespace krt::test {
namespace {

using cli::JsonValue;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;

// Any stdout line that does not parse is reported as a non-fatal failure and left out, so later
// checks index only the values that parsed.
std::vector<JsonValue> Lines(const ToolRun& run) {
  std::vector<JsonValue> values;
  for (const std::string& line : run.OutLines()) {
    std::optional<JsonValue> v = cli::ParseJson(line);
    EXPECT_TRUE(v.has_value()) << line;
    if (v) values.push_back(std::move(*v));
  }
  return values;
}

// SetUp builds a fake device tree with two UARTs and one USB adapter, gives only ttyUSB0 a device
// node, and points KRT700_DEVICE_ROOT at the fake root. TearDown removes that variable so later
// tests do not inherit it.
class PortsToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_.AddUart("ttyS0", "4");
    sys_.AddUart("ttyS1", "0");
    sys_.AddUsb("ttyUSB0", FakeUsb{}, "ftdi_sio", "usb-FTDI_FT232R_USB_UART_A10K3B7Q-if00-port0");
    sys_.AddNode("ttyUSB0");
    setenv("KRT700_DEVICE_ROOT", sys_.root().c_str(), 1);
  }
  void TearDown() override { unsetenv("KRT700_DEVICE_ROOT"); }

  // Each run uses the fixture's temporary config home. Settings written before a run and those the
  // tool saves both stay there, and SettingsPath names the file it writes.
  ToolRun Run(const std::vector<std::string>& args) {
    ToolSetup setup;
    setup.config_home = config_.path();
    return RunKrt700(args, setup);
  }
  std::string SettingsPath() const { return config_.path() + "/Kelvaro/Tovlane.ini"; }

  FakeSysfs sys_;
  TempDir config_;
};

// The listing must hold exactly 20 lines. COM1 and COM2 go to the devices found, COM3 comes from
// the [Ports] section and is absent, and COM4 falls back to /dev/ttyS3. The run must save the
// assignments: COM1 by its path, COM2 by a usb: key of vendor, product and serial.
TEST_F(PortsToolTest, ListsTheDevicesFoundWithTheirNumbers) {
  WriteSettings(config_.path(), "[Ports]\nCOM3=/dev/krt-none\n");
  const ToolRun run = Run({"--json", "ports"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::vector<JsonValue> lines = Lines(run);
  ASSERT_EQ(lines.size(), 20u);

  const JsonValue& uart = lines[0];
  EXPECT_EQ(uart.value("name", ""), "COM1");
  EXPECT_EQ(uart.value("device", ""), sys_.Abs("dev/ttyS0"));
  EXPECT_EQ(uart.value("description", ""), "built-in serial port (serial8250)");
  EXPECT_TRUE(uart.at("present").get<bool>());
  EXPECT_FALSE(uart.at("may_open").get<bool>());  // no node in this container
  EXPECT_EQ(uart.value("source", ""), "assigned");

  const JsonValue& ftdi = lines[1];
  EXPECT_EQ(ftdi.value("name", ""), "COM2");
  EXPECT_EQ(ftdi.value("device", ""), sys_.Abs("dev/ttyUSB0"));
  EXPECT_EQ(ftdi.value("stable_path", ""),
            sys_.Abs("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3B7Q-if00-port0"));
  EXPECT_EQ(ftdi.value("vendor_id", ""), "0403");
  EXPECT_EQ(ftdi.value("product_id", ""), "6001");
  EXPECT_EQ(ftdi.value("serial", ""), "A10K3B7Q");
  EXPECT_EQ(ftdi.value("driver", ""), "ftdi_sio");
  EXPECT_TRUE(ftdi.at("present").get<bool>());
  EXPECT_TRUE(ftdi.at("may_open").get<bool>());

  EXPECT_EQ(lines[2].value("device", ""), "/dev/krt-none");
  EXPECT_EQ(lines[2].value("source", ""), "ports");
  EXPECT_FALSE(lines[2].at("present").get<bool>());
  EXPECT_EQ(lines[3].value("device", ""), "/dev/ttyS3");  // nothing there, as before
  EXPECT_FALSE(lines[3].at("present").get<bool>());

  EXPECT_THAT(ReadFile(SettingsPath()),
              HasSubstr("[Port Assignments]\nCOM1=" + sys_.Abs("dev/ttyS0") +
                        "\nCOM2=usb:0403:6001:A10K3B7Q:00\n"));

  // The people's table says the same.
  const ToolRun human = Run({"ports"});
  EXPECT_THAT(human.OutLines(),
              Contains(AllOf(HasSubstr("COM2"), HasSubstr(sys_.Abs("dev/ttyUSB0")),
                             HasSubstr("FTDI FT232R USB UART (0403:6001, serial A10K3B7Q)"),
                             HasSubstr("usb-FTDI_FT232R_USB_UART_A10K3B7Q-if00-port0"))));
}

// Each failed identify must exit with 1 and print the cause after "krt700: " on standard error.
// The last JSON line must be a result event carrying the same cause text. COM4 resolves through
// [Ports] to a missing device, while /dev/null exists but is no serial device.
TEST_F(PortsToolTest, AFailedOpenSaysWhy) {
  struct Case {
    std::vector<std::string> args;
    std::string cause;
  };
  WriteSettings(config_.path(), "[Ports]\nCOM4=/dev/krt-none\n");
  const Case cases[] = {
      {{"--json", "--port", "/dev/null", "identify"}, "/dev/null: not a serial device."},
      {{"--json", "--port", "COM4", "identify"},
       "COM4 is /dev/krt-none: no such device. Check that the adapter is plugged in and that the "
       "port names it."},
      // COM2 is the adapter found; its node here is a plain file.
      {{"--json", "--port", "COM2", "identify"},
       "COM2 is " + sys_.Abs("dev/ttyUSB0") + ": not a serial device."},
  };
  for (const Case& c : cases) {
    const ToolRun run = Run(c.args);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_THAT(run.ErrLines(), Contains("krt700: " + c.cause));
    const std::vector<JsonValue> lines = Lines(run);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().value("event", ""), "result");
    EXPECT_EQ(lines.back().value("cause", ""), c.cause);
  }
}

}  // namespace
}  // namespace krt::test
