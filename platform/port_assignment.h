// COM names for the serial devices found, as the users' original platform
// gives them: a device seen for the first time gets the lowest free COM
// number and keeps it across unplugging and reboots, keyed by its stable
// identity. A built-in port /dev/ttyS<k> asks for COM<k+1> first, so that
// the old meaning of COMn stays where it can. Explicit entries of the
// settings ([Ports], COM number to device path) keep their meaning and win:
// a device they name gets no number of its own, and a number they hold is
// never given to a device.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/serial_discovery.h"

namespace krt {

// COM number to the identity of the device it was given to.
using PortAssignments = std::map<int, std::string>;

// The identity of each device, in order. Two present devices with the same
// identity (two adapters sold with one serial number) are told apart by
// their place: the USB socket, or the device node.
std::vector<std::string> DistinctIdentities(const std::vector<SerialDeviceInfo>& devices);

// True when `device` is the one an explicit entry's path names (its node or
// by-id path, or a link to its node).
bool ExplicitEntryNames(const std::string& entry_path, const SerialDeviceInfo& device);

// Gives every device that has neither an explicit entry nor a number yet the
// lowest free number (the system console's port gets none); a stored number that an explicit entry
// now holds is given up. True when `assignments` changed (and should be stored).
bool AssignPortNumbers(const std::vector<SerialDeviceInfo>& devices,
                       const std::map<int, std::string>& explicit_ports,
                       PortAssignments& assignments);

// One COM name of the table.
struct PortEntry {
  int number = 0;
  std::string device;        // the path the link opens; "" for an assigned device that is absent
  bool is_explicit = false;  // from [Ports]
  bool assigned = false;     // from the assignments
  std::string identity;      // assigned: whose number it is
  int device_index = -1;     // the device behind it in the list, when present
};

// The table of every number that is explicit or assigned. Assigned numbers
// whose device is absent open nothing (never the built-in port of the same
// number, which would be another device opened in silence).
std::map<int, PortEntry> PortTable(const std::vector<SerialDeviceInfo>& devices,
                                   const std::map<int, std::string>& explicit_ports,
                                   const PortAssignments& assignments);

}  // namespace krt
