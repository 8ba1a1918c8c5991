// Discovery from sysfs rather than through libudev: sysfs is what udev reads
// itself, it is there in containers and on minimal systems where no udev
// daemon runs (and libudev then knows nothing), and what is needed here is a
// handful of attribute files; the by-id links are read from /dev directly
// where udev made them.
//
// Built-in UARTs: the serial core gives every port it registers, whether a
// UART answers there or not (ttyS0 to ttyS31 on most PCs), and shows the
// port's type in the tty's "type" attribute, the same value TIOCGSERIAL
// gives; 0 is PORT_UNKNOWN, no UART. Reading it needs no open, which would
// raise the modem lines of whatever hangs on the port.
#include "platform/serial_discovery.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <tuple>

namespace krt {
namespace {

std::vector<std::string> ListDirectory(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The first line of an attribute file, trimmed; "" when missing or unreadable.
std::string ReadAttribute(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  const std::size_t b = line.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const std::size_t e = line.find_last_not_of(" \t\r\n");
  return line.substr(b, e - b + 1);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Parent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

std::string LinkTarget(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// Bytes from descriptors are shown to people: anything but printable ASCII
// becomes '?'.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  }
  return text;
}

// Fills the USB part from the device's ancestors: the interface (it has
// bInterfaceNumber) and the USB device above it (idVendor).
void ReadUsb(const std::string& device_dir, const std::string& sys_root, SerialDeviceInfo& info) {
  for (std::string dir = device_dir; dir.size() > sys_root.size(); dir = Parent(dir)) {
    if (info.interface.empty() && Exists(dir + "/bInterfaceNumber")) {
      info.interface = ReadAttribute(dir + "/bInterfaceNumber");
    }
    if (Exists(dir + "/idVendor")) {
      info.usb = true;
      info.usb_path = BaseName(dir);
      info.vendor_id = Printable(ReadAttribute(dir + "/idVendor"));
      info.product_id = Printable(ReadAttribute(dir + "/idProduct"));
      info.manufacturer = Printable(ReadAttribute(dir + "/manufacturer"));
      info.product = Printable(ReadAttribute(dir + "/product"));
      info.serial = Printable(ReadAttribute(dir + "/serial"));
      return;
    }
  }
}

std::string g_root;

}  // namespace

std::string SerialDeviceInfo::Identity() const {
  if (usb) {
    std::string id = "usb:" + vendor_id + ":" + product_id + ":";
    // Without a serial number, the socket on the bus tells two alike apart.
    id += serial.empty() ? "@" + usb_path : serial;
    if (!interface.empty()) id += ":" + interface;
    return id;
  }
  if (!by_id.empty()) return by_id;
  return node;
}

std::string SerialDeviceInfo::Description() const {
  if (usb) {
    std::string text = manufacturer;
    if (!product.empty()) text += (text.empty() ? "" : " ") + product;
    if (text.empty()) text = "USB serial adapter";
    text += " (" + vendor_id + ":" + product_id;
    if (!serial.empty()) text += ", serial " + serial;
    if (!interface.empty() && interface != "00") text += ", interface " + interface;
    return text + ")";
  }
  const std::string what =
      name.rfind("ttyS", 0) == 0 ? "built-in serial port" : std::string("serial device");
  std::string text = driver.empty() ? what : what + " (" + driver + ")";
  return console ? text + ", system console" : text;
}

std::vector<SerialDeviceInfo> DiscoverSerialDevices(const std::string& root) {
  const std::string sys_root = RealPath(root + "/sys");
  const std::string class_dir = root + "/sys/class/tty";
  const std::string by_id_dir = root + "/dev/serial/by-id";
  std::vector<std::string> by_id_links = ListDirectory(by_id_dir);

  std::vector<SerialDeviceInfo> found;
  for (const std::string& name : ListDirectory(class_dir)) {
    const std::string tty = class_dir + "/" + name;
    // Consoles, pseudo-terminals and the like have no device behind them.
    const std::string device_dir = RealPath(tty + "/device");
    if (device_dir.empty()) continue;

    SerialDeviceInfo info;
    info.name = name;
    info.node = root + "/dev/" + name;
    // Newer kernels put the serial core's own port and controller devices
    // (bus serial-base) between the tty and the device its driver serves.
    std::string driver = LinkTarget(device_dir + "/driver");
    for (std::string dir = device_dir;
         driver.find("/serial-base/") != std::string::npos && dir.size() > sys_root.size();) {
      dir = Parent(dir);
      driver = LinkTarget(dir + "/driver");
    }
    info.driver = BaseName(driver);
    ReadUsb(device_dir, sys_root, info);
    if (!info.usb && Exists(tty + "/type")) {
      const std::string type = ReadAttribute(tty + "/type");
      if (type.empty() || type == "0") continue;  // no UART there
      info.console = ReadAttribute(tty + "/console") == "Y";
    }
    for (const std::string& link : by_id_links) {
      if (BaseName(LinkTarget(by_id_dir + "/" + link)) == name) {
        info.by_id = by_id_dir + "/" + link;
        break;
      }
    }
    found.push_back(std::move(info));
  }
  // Built-in ports first; names in their numbers' order (ttyS2 before ttyS10).
  auto key = [](const SerialDeviceInfo& d) {
    const std::size_t digits = d.name.find_last_not_of("0123456789") + 1;
    const std::string number = d.name.substr(digits);
    return std::make_tuple(d.usb, d.name.substr(0, digits), number.size(), number);
  };
  std::sort(found.begin(), found.end(),
            [&](const auto& a, const auto& b) { return key(a) < key(b); });
  return found;
}

bool SystemNamesPorts() { return false; }

void SetDiscoveryRoot(const std::string& root) { g_root = root; }
const std::string& DiscoveryRoot() { return g_root; }

}  // namespace krt
