/*
 * Gives serial devices port numbers that persist across calls, in an assignments map from number
 * to device identity, alongside a map of explicit entries from number to path. DistinctIdentities
 * makes each device's key unique, AssignPortNumbers keeps existing assignments and numbers the new
 * devices around the explicit entries, and PortTable merges both maps into one table in which
 * explicit entries win.
 */
#include "platform/port_assignment.h"

#include <filesystem>
#include <set>
#include <system_error>

namespace krt {
namespace {

// The path with every link followed, "" when nothing is there.
std::string RealPath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(path, error);
  return error ? std::string() : real.string();
}

// The number a built-in port asks for first: COM<k+1> for ttyS<k>, else 0.
int PreferredNumber(const SerialDeviceInfo& device) {
  // Accepts "ttyS" plus at most five characters, all digits: ttyS0 asks for 1 and ttyS12 for 13;
  // USB devices and other names get 0.
  if (device.usb || device.name.rfind("ttyS", 0) != 0 || device.name.size() > 9) return 0;
  int k = 0;
  for (std::size_t i = 4; i < device.name.size(); ++i) {
    const char c = device.name[i];
    if (c < '0' || c > '9') return 0;
    k = k * 10 + (c - '0');
  }
  // A bare "ttyS" asks for nothing.
  return device.name.size() > 4 ? k + 1 : 0;
}

}  // namespace

std::vector<std::string> DistinctIdentities(const std::vector<SerialDeviceInfo>& devices) {
  std::vector<std::string> ids;
  std::map<std::string, int> count;
  for (const auto& d : devices) ++count[d.Identity()];
  for (const auto& d : devices) {
    std::string id = d.Identity();
    // Only an identity shared by two or more devices gets a suffix: the USB path when the device
    // has one, else its node.
    if (count[id] > 1) id += "@" + (d.usb && !d.usb_path.empty() ? d.usb_path : d.node);
    ids.push_back(id);
  }
  return ids;
}

bool ExplicitEntryNames(const std::string& entry_path, const SerialDeviceInfo& device) {
  if (entry_path.empty()) return false;
  if (entry_path == device.node || (!device.by_id.empty() && entry_path == device.by_id)) {
    return true;
  }
  // A link to the device node also matches; a path that cannot be resolved gives "" and no match.
  const std::string real = RealPath(entry_path);
  return !real.empty() && real == RealPath(device.node);
}

bool AssignPortNumbers(const std::vector<SerialDeviceInfo>& devices,
                       const std::map<int, std::string>& explicit_ports,
                       PortAssignments& assignments) {
  bool changed = false;
  // Numbers an explicit entry holds now are given up.
  for (auto it = assignments.begin(); it != assignments.end();) {
    if (explicit_ports.count(it->first) != 0 || it->first < 1) {
      it = assignments.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  std::set<std::string> known;
  for (const auto& [number, identity] : assignments) known.insert(identity);

  const std::vector<std::string> ids = DistinctIdentities(devices);
  auto taken = [&](int n) { return explicit_ports.count(n) != 0 || assignments.count(n) != 0; };
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const SerialDeviceInfo& device = devices[i];
    // An identity that already has a number keeps it; console devices never get one.
    if (known.count(ids[i]) != 0 || device.console) continue;
    bool named = false;
    for (const auto& [number, path] : explicit_ports)
      named = named || ExplicitEntryNames(path, device);
    if (named) continue;
    int number = PreferredNumber(device);
    // For example, ttyS1 asks for 2; when 2 is held by an explicit entry or an assignment, the
    // lowest free number from 1 up is used.
    if (number == 0 || taken(number)) {
      number = 1;
      while (taken(number)) ++number;
    }
    assignments[number] = ids[i];
    known.insert(ids[i]);
    changed = true;
  }
  return changed;
}

std::map<int, PortEntry> PortTable(const std::vector<SerialDeviceInfo>& devices,
                                   const std::map<int, std::string>& explicit_ports,
                                   const PortAssignments& assignments) {
  std::map<int, PortEntry> table;
  const std::vector<std::string> ids = DistinctIdentities(devices);
  for (const auto& [number, identity] : assignments) {
    PortEntry& e = table[number];
    e.number = number;
    e.assigned = true;
    e.identity = identity;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      // An identity matching no present device leaves device_index and device at PortEntry's
      // defaults.
      if (ids[i] == identity) {
        e.device_index = static_cast<int>(i);
        e.device = devices[i].node;
      }
    }
  }
  for (const auto& [number, path] : explicit_ports) {
    PortEntry& e = table[number];
    // Reset so that an explicit entry replaces whatever an assignment put at its number.
    e = PortEntry{};
    e.number = number;
    e.device = path;
    e.is_explicit = true;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      // When several devices match the path, the last one is kept.
      if (ExplicitEntryNames(path, devices[i])) e.device_index = static_cast<int>(i);
    }
  }
  return table;
}

}  // namespace krt
