// The COM names of this machine for the front ends: the serial devices found,
// the numbers they were given, the [Ports] entries, and what each name of the
// port list stands for. Qt-free; the dialog and krt700 both use it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "dialog/settings_store.h"
#include "platform/port_assignment.h"
#include "platform/serial_discovery.h"

namespace krt {

struct PortDirectory {
  std::vector<SerialDeviceInfo> devices;
  // Explicit and assigned numbers; on Windows the system's ports by their own.
  std::map<int, PortEntry> table;

  // The path COM<number> opens: its table entry, else the platform's own
  // (/dev/ttyS<number-1>, \\.\COM<number> on Windows).
  std::string DeviceOf(int number) const;
  // The device found behind COM<number>, or nullptr.
  const SerialDeviceInfo* Found(int number) const;
  // A device is there: one found behind the name, or the existing path of a
  // [Ports] entry (a device the discovery does not list, a pseudo-terminal).
  bool Present(int number) const;
  // One line for people: "/dev/ttyUSB0: FTDI FT232R USB UART (0403:6001,
  // serial A1)", or "no device" with what the name is set to.
  std::string Describe(int number) const;
};

// Finds the devices, gives the new ones their COM numbers, stores the
// numbers in the settings file at `settings_path` when they changed (a file
// that cannot be read or written keeps its old numbers; they are then given
// again the same way next time), and hands the table to the link. On Windows
// the system's COM names stand: each port found keeps its own number. Numbers
// set in the link by other means (a device path given to krt700) stay.
PortDirectory RefreshPorts(const std::string& settings_path, Settings& settings);

}  // namespace krt
