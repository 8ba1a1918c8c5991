/*
 * Builds the table that says which device each COM number opens, and answers questions from it.
 * RefreshPorts discovers the serial devices and updates and saves the stored number assignments.
 * It then builds the table and adds the system's own port numbers. Finally it hands every entry to
 * the link. The lookup methods read only the table and the device list: Describe builds on Found
 * and Present, and Found falls back on DeviceOf.
 */
#include "dialog/port_directory.h"

#include <sys/stat.h>

#include "link/link.h"
#include "link/serial_port.h"

namespace krt {

std::string PortDirectory::DeviceOf(int number) const {
  if (auto it = table.find(number); it != table.end()) return it->second.device;
  return DefaultPortDevice(number);
}

const SerialDeviceInfo* PortDirectory::Found(int number) const {
  if (auto it = table.find(number); it != table.end()) {
    const int i = it->second.device_index;
    // An entry with a negative index gives nullptr at once, without the node search below.
    return i >= 0 ? &devices[static_cast<std::size_t>(i)] : nullptr;
  }
  // Numbers not in the table match a discovered device whose node equals the platform's default
  // path.
  const std::string node = DeviceOf(number);
  for (const SerialDeviceInfo& d : devices) {
    if (d.node == node) return &d;
  }
  return nullptr;
}

bool PortDirectory::Present(int number) const {
  if (Found(number) != nullptr) return true;
  const auto it = table.find(number);
  struct stat st {};
  // Only explicit, non-empty entries are checked on disk; an assigned device that is not found
  // counts as absent.
  return it != table.end() && it->second.is_explicit && !it->second.device.empty() &&
         stat(it->second.device.c_str(), &st) == 0;
}

std::string PortDirectory::Describe(int number) const {
  if (const SerialDeviceInfo* d = Found(number)) {
    std::string text = d->node + ": " + d->Description();
    if (!d->by_id.empty()) text += "\n" + d->by_id;
    return text;
  }
  const auto it = table.find(number);
  if (it != table.end() && it->second.is_explicit) {
    // Found is already null here, so Present comes down to the stat of the path.
    return it->second.device +
           (Present(number) ? " (set in [Ports])" : ": no device (set in [Ports])");
  }
  if (it != table.end() && it->second.assigned) {
    return "no device (given to " + it->second.identity + ", not plugged in)";
  }
  return "no device (" + DeviceOf(number) + ")";
}

PortDirectory RefreshPorts(const std::string& settings_path, Settings& settings) {
  PortDirectory dir;
  dir.devices = DiscoverSerialDevices(DiscoveryRoot());
  // Where the system names the ports (Windows), COM<n> is the device's own
  // name: numbering is the identity, nothing is given and nothing stored.
  if (SystemNamesPorts()) {
    settings.port_assignments.clear();
  } else if (AssignPortNumbers(dir.devices, settings.ports, settings.port_assignments)) {
    SavePortAssignments(settings_path, settings.port_assignments);
  }
  dir.table = PortTable(dir.devices, settings.ports, settings.port_assignments);
  // The system's ports are listed under their own numbers, beyond the port
  // list too, unless a [Ports] entry holds the number.
  for (std::size_t i = 0; i < dir.devices.size(); ++i) {
    const int number = dir.devices[i].system_number;
    // Numbers of zero or below are skipped, and so are numbers the table already holds, so a
    // [Ports] entry or assignment keeps its number.
    if (number <= 0 || dir.table.count(number) != 0) continue;
    PortEntry& e = dir.table[number];
    e.number = number;
    e.device = dir.devices[i].node;
    e.device_index = static_cast<int>(i);
  }
  // Numbers outside the table are not touched in the link.
  for (const auto& [number, entry] : dir.table) SetPortDevice(number, entry.device);
  return dir;
}

}  // namespace krt
