// The texts of a serial device found by discovery, the same on every
// platform.
#include "platform/serial_discovery.h"

namespace krt {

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

}  // namespace krt
