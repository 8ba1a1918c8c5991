// The serial devices this machine has, found in sysfs, so that it works
// without udev (containers, minimal systems): every tty with a device behind
// it that is a USB adapter, or a built-in UART whose port type is known (a
// node such as /dev/ttyS3 without a UART behind it is left out). Where udev
// runs, the stable /dev/serial/by-id path of each device is added.
#pragma once

#include <string>
#include <vector>

namespace krt {

struct SerialDeviceInfo {
  std::string name;    // the kernel's name, "ttyUSB0"
  std::string node;    // the device node, "/dev/ttyUSB0" (below the root)
  std::string by_id;   // "/dev/serial/by-id/usb-..." or ""
  std::string driver;  // "ftdi_sio", "cdc_acm", "serial8250", or ""
  bool usb = false;
  // USB adapters: from the USB device's descriptors ("" where missing).
  std::string vendor_id;   // "0403"
  std::string product_id;  // "6001"
  std::string manufacturer;
  std::string product;
  std::string serial;
  std::string interface;  // the interface number, "00", for adapters with several ports
  std::string usb_path;   // the USB device's place on the bus, "1-1.2" (the socket it is in)
  // A built-in port that carries the system console: listed, but given no
  // COM number of its own (the kernel writes to it).
  bool console = false;
  // Windows: n of the port COM<n>, the number the system gave it; 0 elsewhere.
  int system_number = 0;

  // What names the device across unplugging and reboots: a USB adapter's
  // vendor, product, serial number and interface ("usb:0403:6001:A12345:00"),
  // else its by-id path, else the device node.
  std::string Identity() const;

  // One line for people: "FTDI FT232R USB UART (0403:6001, serial A12345)",
  // "built-in serial port (serial8250)", ", system console" added.
  std::string Description() const;
};

// Lists the devices, sorted by name (built-in ports first, then the others).
// `root` is prepended to /sys and /dev; "" is the running system, a
// directory holding sys/ and dev/ is a test's fake tree. Missing or
// unreadable entries are left empty; a missing sysfs gives an empty list.
// On Windows: the COM ports the system has, by number (name "COM3", node
// "\\.\COM3", driver the kernel's device "\Device\Serial2"); `root` is unused.
std::vector<SerialDeviceInfo> DiscoverSerialDevices(const std::string& root = "");

// True where the system gives the serial ports their COM names itself
// (Windows): a device's number is its own, and the tool gives none.
bool SystemNamesPorts();

// The root DiscoverSerialDevices uses when front ends ask (the tests point
// it at a fake tree); "" by default.
void SetDiscoveryRoot(const std::string& root);
const std::string& DiscoveryRoot();

}  // namespace krt
