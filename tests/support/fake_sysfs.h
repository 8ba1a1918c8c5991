// A small fake of the parts of sysfs and /dev that serial discovery reads,
// laid out as the kernel lays them out (relative device links, USB device,
// interface and port directories), under a scratch directory used as root.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace krt::test {

struct FakeUsb {
  std::string bus_port = "1-1";  // the USB device's name, its place on the bus
  std::string vendor = "0403";
  std::string product_id = "6001";
  std::string manufacturer = "FTDI";
  std::string product = "FT232R USB UART";
  std::string serial = "A10K3B7Q";
  std::string interface = "00";
};

class FakeSysfs {
 public:
  FakeSysfs() { Dir("sys/class/tty"); }

  const std::string& root() const { return dir_.path(); }

  // A USB serial adapter: ttyUSBn below its port device (ftdi_sio and the
  // like), or ttyACMn on the interface itself (cdc_acm). Empty attributes
  // are left out, as for devices without those descriptors.
  void AddUsb(const std::string& name, const FakeUsb& usb, const std::string& driver,
              const std::string& by_id = "") {
    const std::string device = "sys/devices/pci0000:00/0000:00:14.0/usb1/" + usb.bus_port;
    Attr(device + "/idVendor", usb.vendor);
    Attr(device + "/idProduct", usb.product_id);
    Attr(device + "/manufacturer", usb.manufacturer);
    Attr(device + "/product", usb.product);
    Attr(device + "/serial", usb.serial);
    const std::string interface = device + "/" + usb.bus_port + ":1.0";
    Attr(interface + "/bInterfaceNumber", usb.interface);
    const bool acm = name.rfind("ttyACM", 0) == 0;
    const std::string tty_device = acm ? interface : interface + "/" + name;
    Dir(tty_device);
    Link(tty_device + "/driver", Abs("sys/bus/usb/drivers/" + driver));
    AddClassEntry(name, tty_device);
    if (!by_id.empty()) Link("dev/serial/by-id/" + by_id, "../../" + name);
  }

  // A port of the serial core; `type` is what its "type" attribute reads
  // (0: no UART there), "" for none. With `port_devices`, as newer kernels
  // have it: the serial core's controller and port devices (bus serial-base)
  // stand between the tty and the device the driver ("serial") serves.
  void AddUart(const std::string& name, const std::string& type, bool port_devices = false) {
    std::string device = "sys/devices/platform/serial8250";
    Dir(device);
    if (port_devices) {
      device = "sys/devices/pnp0/00:0" + name.substr(4);
      Link(device + "/driver", Abs("sys/bus/pnp/drivers/serial"));
      device += "/" + Last(device) + ":0";
      Link(device + "/driver", Abs("sys/bus/serial-base/drivers/ctrl"));
      device += "/" + Last(device) + ".0";
      Link(device + "/driver", Abs("sys/bus/serial-base/drivers/port"));
    } else {
      Link(device + "/driver", Abs("sys/bus/platform/drivers/serial8250"));
    }
    const std::string entry = AddClassEntry(name, device);
    if (!type.empty()) Attr(entry + "/type", type);
  }

  // A tty without a device behind it (a virtual console).
  void AddVirtual(const std::string& name) {
    Dir("sys/devices/virtual/tty/" + name);
    Link("sys/class/tty/" + name, "../../devices/virtual/tty/" + name);
  }

  // An attribute of a tty's class directory, "console" for instance.
  void SetTtyAttribute(const std::string& name, const std::string& attribute,
                       const std::string& value) {
    std::ofstream(Abs("sys/class/tty/" + name + "/" + attribute)) << value << "\n";
  }

  // A device node below dev/ (a plain file: no terminal).
  void AddNode(const std::string& name) { Attr("dev/" + name, ""); }

  void Remove(const std::string& relative) {
    std::error_code ec;
    std::filesystem::remove_all(Abs(relative), ec);
  }

  std::string Abs(const std::string& relative) const { return dir_.path() + "/" + relative; }

 private:
  // The class directory below the device, linked from sys/class/tty.
  std::string AddClassEntry(const std::string& name, const std::string& device) {
    const std::string entry = device + "/tty/" + name;
    Dir(entry);
    Link(entry + "/device", "../../../" + Last(device));
    Link("sys/class/tty/" + name, Abs(entry));
    return entry;
  }
  static std::string Last(const std::string& path) { return path.substr(path.rfind('/') + 1); }
  void Dir(const std::string& relative) { std::filesystem::create_directories(Abs(relative)); }
  void Attr(const std::string& relative, const std::string& value) {
    if (value.empty() && relative.rfind("dev/", 0) != 0) return;
    std::filesystem::create_directories(std::filesystem::path(Abs(relative)).parent_path());
    std::ofstream(Abs(relative)) << value << (value.empty() ? "" : "\n");
  }
  void Link(const std::string& relative, const std::string& target) {
    std::filesystem::create_directories(std::filesystem::path(Abs(relative)).parent_path());
    std::error_code ec;
    std::filesystem::create_symlink(target, Abs(relative), ec);
  }

  TempDir dir_;
};

}  // namespace krt::test
