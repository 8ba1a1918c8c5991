// Serial devices found in a fake sysfs, the COM numbers they are given and
// kept in the settings file, and what the front ends are told about them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dialog/port_directory.h"
#include "dialog/settings_store.h"
#include "link/link.h"
#include "platform/port_assignment.h"
#include "platform/serial_discovery.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/images.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace krt {
namespace {

using test::FakeSysfs;
using test::FakeUsb;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

std::vector<std::string> Names(const std::vector<SerialDeviceInfo>& devices) {
  std::vector<std::string> names;
  for (const auto& d : devices) names.push_back(d.name);
  return names;
}

// A machine as users have them: a real UART, a port without one, an FTDI
// adapter that udev has given a by-id link, an ACM device, a console.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_.AddUart("ttyS0", "4");
    sys_.AddUart("ttyS1", "0");
    sys_.AddUart("ttyS10", "4", true);
    sys_.AddUsb("ttyUSB0", FakeUsb{}, "ftdi_sio", "usb-FTDI_FT232R_USB_UART_A10K3B7Q-if00-port0");
    FakeUsb acm;
    acm.bus_port = "1-2";
    acm.vendor = "2341";
    acm.product_id = "0043";
    acm.manufacturer = "Arduino (www.arduino.cc)";
    acm.product = "";
    acm.serial = "75735353";
    sys_.AddUsb("ttyACM0", acm, "cdc_acm");
    sys_.AddVirtual("tty0");
  }
  FakeSysfs sys_;
};

TEST_F(DiscoveryTest, ListsAdaptersAndRealUartsWithWhatIsKnownOfThem) {
  const auto found = DiscoverSerialDevices(sys_.root());
  ASSERT_THAT(Names(found), ElementsAre("ttyS0", "ttyS10", "ttyACM0", "ttyUSB0"));

  const SerialDeviceInfo& uart = found[0];
  EXPECT_FALSE(uart.usb);
  EXPECT_EQ(uart.node, sys_.Abs("dev/ttyS0"));
  EXPECT_EQ(uart.driver, "serial8250");
  EXPECT_EQ(uart.Identity(), sys_.Abs("dev/ttyS0"));
  EXPECT_EQ(uart.Description(), "built-in serial port (serial8250)");

  // Behind the serial core's own port devices, the driver of the device.
  EXPECT_EQ(found[1].driver, "serial");

  const SerialDeviceInfo& acm = found[2];
  EXPECT_TRUE(acm.usb);
  EXPECT_EQ(acm.driver, "cdc_acm");
  EXPECT_EQ(acm.by_id, "");  // no udev made one
  EXPECT_EQ(acm.Identity(), "usb:2341:0043:75735353:00");
  EXPECT_EQ(acm.Description(), "Arduino (www.arduino.cc) (2341:0043, serial 75735353)");

  const SerialDeviceInfo& ftdi = found[3];
  EXPECT_EQ(ftdi.driver, "ftdi_sio");
  EXPECT_EQ(ftdi.vendor_id, "0403");
  EXPECT_EQ(ftdi.product_id, "6001");
  EXPECT_EQ(ftdi.manufacturer, "FTDI");
  EXPECT_EQ(ftdi.product, "FT232R USB UART");
  EXPECT_EQ(ftdi.serial, "A10K3B7Q");
  EXPECT_EQ(ftdi.usb_path, "1-1");
  EXPECT_EQ(ftdi.by_id, sys_.Abs("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3B7Q-if00-port0"));
  EXPECT_EQ(ftdi.Identity(), "usb:0403:6001:A10K3B7Q:00");
  EXPECT_EQ(ftdi.Description(), "FTDI FT232R USB UART (0403:6001, serial A10K3B7Q)");
}

TEST_F(DiscoveryTest, MissingOrBrokenEntriesAreListedAsFarAsKnown) {
  // An adapter without string descriptors, and hostile bytes in another's.
  FakeUsb bare;
  bare.bus_port = "2-1";
  bare.vendor = "067b";
  bare.product_id = "2303";
  bare.manufacturer = bare.product = bare.serial = "";
  sys_.AddUsb("ttyUSB1", bare, "pl2303");
  FakeUsb hostile;
  hostile.bus_port = "2-2";
  hostile.product = "\x1b[2Jadapter";
  sys_.AddUsb("ttyUSB2", hostile, "ftdi_sio");
  // A UART entry without its type, and a class entry whose device is gone.
  sys_.AddUart("ttyS2", "");
  sys_.AddUsb("ttyUSB3", FakeUsb{}, "ftdi_sio");
  sys_.Remove("sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB3");

  const auto found = DiscoverSerialDevices(sys_.root());
  EXPECT_THAT(Names(found),
              ElementsAre("ttyS0", "ttyS2", "ttyS10", "ttyACM0", "ttyUSB0", "ttyUSB1", "ttyUSB2"));
  const SerialDeviceInfo& bare_found = found[5];
  EXPECT_EQ(bare_found.Identity(), "usb:067b:2303:@2-1:00");
  EXPECT_EQ(bare_found.Description(), "USB serial adapter (067b:2303)");
  EXPECT_EQ(found[6].product, "?[2Jadapter");

  EXPECT_THAT(DiscoverSerialDevices(sys_.Abs("nowhere")), IsEmpty());

  // The port that carries the system console says so.
  sys_.SetTtyAttribute("ttyS0", "console", "Y");
  const auto again = DiscoverSerialDevices(sys_.root());
  ASSERT_EQ(again[0].name, "ttyS0");
  EXPECT_TRUE(again[0].console);
  EXPECT_EQ(again[0].Description(), "built-in serial port (serial8250), system console");
}

// ------------------------------------------------------------- COM numbers

SerialDeviceInfo Usb(const std::string& name, const std::string& serial,
                     const std::string& bus_port = "1-1") {
  SerialDeviceInfo d;
  d.name = name;
  d.node = "/dev/" + name;
  d.usb = true;
  d.vendor_id = "0403";
  d.product_id = "6001";
  d.serial = serial;
  d.interface = "00";
  d.usb_path = bus_port;
  return d;
}

SerialDeviceInfo Uart(const std::string& name) {
  SerialDeviceInfo d;
  d.name = name;
  d.node = "/dev/" + name;
  return d;
}

TEST(PortNumbers, FirstSeenGetsTheLowestFreeNumberAndKeepsIt) {
  PortAssignments a;
  const std::vector<SerialDeviceInfo> first = {Uart("ttyS0"), Usb("ttyUSB0", "A1")};
  EXPECT_TRUE(AssignPortNumbers(first, {}, a));
  EXPECT_THAT(a, ElementsAre(Pair(1, "/dev/ttyS0"), Pair(2, "usb:0403:6001:A1:00")));
  EXPECT_FALSE(AssignPortNumbers(first, {}, a));  // nothing new: nothing to store

  // A1 unplugged, another adapter plugged in, now as ttyUSB0: it gets a
  // number of its own, and COM2 opens nothing rather than another device.
  const std::vector<SerialDeviceInfo> second = {Uart("ttyS0"), Usb("ttyUSB0", "B2")};
  EXPECT_TRUE(AssignPortNumbers(second, {}, a));
  EXPECT_EQ(a[3], "usb:0403:6001:B2:00");
  auto table = PortTable(second, {}, a);
  EXPECT_EQ(table[2].device, "");
  EXPECT_EQ(table[3].device, "/dev/ttyUSB0");

  // A1 back, now as ttyUSB1: COM2 again.
  const std::vector<SerialDeviceInfo> third = {Usb("ttyUSB0", "B2"), Usb("ttyUSB1", "A1")};
  EXPECT_FALSE(AssignPortNumbers(third, {}, a));
  table = PortTable(third, {}, a);
  EXPECT_EQ(table[2].device, "/dev/ttyUSB1");
  EXPECT_EQ(table[3].device, "/dev/ttyUSB0");
}

TEST(PortNumbers, ExplicitEntriesWin) {
  // [Ports] names the adapter (COM1) and holds COM3, which was stored for
  // another device: that one is given the lowest free number instead.
  PortAssignments a = {{3, "/dev/ttyS0"}};
  const std::vector<SerialDeviceInfo> devices = {Uart("ttyS0"), Usb("ttyUSB0", "A1")};
  EXPECT_TRUE(AssignPortNumbers(devices, {{1, "/dev/ttyUSB0"}, {3, "/dev/x"}}, a));
  EXPECT_THAT(a, ElementsAre(Pair(2, "/dev/ttyS0")));
  const auto table = PortTable(devices, {{1, "/dev/ttyUSB0"}, {3, "/dev/x"}}, a);
  EXPECT_TRUE(table.at(1).is_explicit);
  EXPECT_EQ(table.at(1).device_index, 1);
  EXPECT_EQ(table.at(3).device, "/dev/x");
  EXPECT_EQ(table.at(3).device_index, -1);
}

TEST(PortNumbers, TwoAdaptersWithOneSerialNumberGetTwoNumbers) {
  PortAssignments a;
  const std::vector<SerialDeviceInfo> devices = {Usb("ttyUSB0", "SAME", "1-1"),
                                                 Usb("ttyUSB1", "SAME", "1-2")};
  EXPECT_TRUE(AssignPortNumbers(devices, {}, a));
  EXPECT_THAT(
      a, ElementsAre(Pair(1, "usb:0403:6001:SAME:00@1-1"), Pair(2, "usb:0403:6001:SAME:00@1-2")));
  const auto table = PortTable(devices, {}, a);
  EXPECT_EQ(table.at(1).device, "/dev/ttyUSB0");
  EXPECT_EQ(table.at(2).device, "/dev/ttyUSB1");
  // Alone again, the adapter's plain identity is unknown: a new number, and
  // neither of the two numbers opens it in silence.
  const std::vector<SerialDeviceInfo> one = {Usb("ttyUSB0", "SAME", "1-1")};
  EXPECT_TRUE(AssignPortNumbers(one, {}, a));
  EXPECT_EQ(PortTable(one, {}, a).at(3).device, "/dev/ttyUSB0");
}

TEST(PortNumbers, BuiltInPortsKeepTheirOldNumbersWhereFreeAndTheConsoleNone) {
  PortAssignments a;
  SerialDeviceInfo console = Uart("ttyS0");
  console.console = true;
  EXPECT_TRUE(AssignPortNumbers({console, Usb("ttyUSB0", "A1"), Uart("ttyS3")}, {}, a));
  EXPECT_THAT(a, ElementsAre(Pair(1, "usb:0403:6001:A1:00"), Pair(4, "/dev/ttyS3")));
}

// ------------------------------------------------ the settings file and link

class PortDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_.AddUart("ttyS0", "4");
    sys_.AddUsb("ttyUSB0", FakeUsb{}, "ftdi_sio", "usb-FTDI_FT232R_USB_UART_A10K3B7Q-if00-port0");
    sys_.AddNode("ttyUSB0");
    SetDiscoveryRoot(sys_.root());
    path_ = dir_.File("Tovlane.ini");
  }
  void TearDown() override {
    SetDiscoveryRoot("");
    ClearPortDevices();
  }
  FakeSysfs sys_;
  test::TempDir dir_;
  std::string path_;
};

TEST_F(PortDirectoryTest, NumbersAreStoredBesidePortsAndReachTheLink) {
  test::WriteFile(path_,
                  "; mine\n[KRT700 PPC6xx/7xx]\nComPort=1\n[Ports]\nCOM5=/dev/ttyS9\n"
                  "[Port Assignments]\nCOMx=broken\nCOM0=/dev/nothing\n[Other]\nkey=value\n");
  Settings s = LoadSettings(path_);
  EXPECT_THAT(s.port_assignments, IsEmpty());  // the malformed entries are ignored
  const PortDirectory ports = RefreshPorts(path_, s);

  EXPECT_EQ(DeviceForPort("COM1"), sys_.Abs("dev/ttyS0"));
  EXPECT_EQ(DeviceForPort("COM2"), sys_.Abs("dev/ttyUSB0"));
  EXPECT_EQ(DeviceForPort("COM5"), "/dev/ttyS9");
  EXPECT_TRUE(ports.Present(2));
  EXPECT_FALSE(ports.Present(3));
  EXPECT_EQ(ports.Describe(2), sys_.Abs("dev/ttyUSB0") +
                                   ": FTDI FT232R USB UART (0403:6001, serial A10K3B7Q)\n" +
                                   ports.devices[1].by_id);
  EXPECT_EQ(ports.Describe(3), "no device (/dev/ttyS2)");

  EXPECT_EQ(test::ReadFile(path_),
            "; mine\n[KRT700 PPC6xx/7xx]\nComPort=1\n[Ports]\nCOM5=/dev/ttyS9\n"
            "[Port Assignments]\nCOM1=" +
                sys_.Abs("dev/ttyS0") + "\nCOM2=usb:0403:6001:A10K3B7Q:00\n[Other]\nkey=value\n");
  const Settings again = LoadSettings(path_);
  EXPECT_EQ(again.port_assignments, s.port_assignments);
  EXPECT_EQ(again.krt_ip, "111.111.111.111");

  // Unplugged: the number stays given, opens nothing, and says so.
  sys_.Remove("sys/class/tty/ttyUSB0");
  Settings later = LoadSettings(path_);
  const PortDirectory without = RefreshPorts(path_, later);
  EXPECT_EQ(DeviceForPort("COM2"), "");
  EXPECT_FALSE(without.Present(2));
  EXPECT_EQ(without.Describe(2), "no device (given to usb:0403:6001:A10K3B7Q:00, not plugged in)");
}

TEST_F(PortDirectoryTest, AFileThatCannotBeReadIsNeverReplaced) {
  // A directory where the file should be: no user, root included, reads it.
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  EXPECT_FALSE(SavePortAssignments(path_, {{1, "/dev/ttyS0"}}));
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(rmdir(path_.c_str()), 0);

  // A file whose read fails (EIO: address 0 of this process is never
  // mapped): a rename would put the new file where the old one stood.
  ASSERT_EQ(symlink("/proc/self/mem", path_.c_str()), 0);
  EXPECT_FALSE(SavePortAssignments(path_, {{1, "/dev/ttyS0"}}));
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(unlink(path_.c_str()), 0);

  // A file its user may not read, in a folder the user may write: the old
  // file and everything in it stay.
  const std::string kept = "[Other]\nkeep=1\n";
  test::WriteFile(path_, kept);
  ASSERT_EQ(chmod(path_.c_str(), 0), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  EXPECT_TRUE(test::AsUnprivilegedUser([&] {
    return !SavePortAssignments(path_, {{1, "/dev/ttyS0"}});
  }));
  ASSERT_EQ(chmod(dir_.path().c_str(), 0700), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  EXPECT_EQ(test::ReadFile(path_), kept);

  // A file that is missing is made, with the owner's permissions only.
  const std::string fresh = dir_.File("sub/Tovlane.ini");
  EXPECT_TRUE(SavePortAssignments(fresh, {{2, "usb:1:2:3:00"}}));
  EXPECT_EQ(test::ReadFile(fresh), "[Port Assignments]\nCOM2=usb:1:2:3:00\n");
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace krt
