// The per-user settings: the last port, speed and network addresses, in a
// small INI file, $XDG_CONFIG_HOME/Kelvaro/Tovlane.ini (~/.config by
// default), section [KRT700 PPC6xx/7xx]. A section [Ports] of the same file
// maps port names to devices (COM1=/dev/ttyUSB0) for the link.
//
// Reading never fails: a missing file, section or key, an unreadable file or a
// value that is no number gives the default of that value. A UTF-8 byte-order
// mark at the start of the file is skipped. Writing replaces the five values
// and keeps everything else the file holds (other sections, other keys, the
// port mapping, a byte-order mark, the file's permissions and owner); it
// writes a temporary file and renames it over the old one, so a crash never
// leaves half a file. A file that exists but cannot be read in full is never
// replaced: what it holds would be lost. A file that cannot be written is
// skipped without a word, as the dialog expects.
//
// On Windows the same five values live in the registry instead
// (settings_registry.cpp): the "path" is then the key below
// HKEY_CURRENT_USER, Software\Kelvaro\Tovlane\KRT700 PPC6xx/7xx.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace krt {

inline constexpr char kMakerKey[] = "Kelvaro";
inline constexpr char kSettingsSection[] = "KRT700 PPC6xx/7xx";
inline constexpr char kPortsSection[] = "Ports";
// COM numbers the tool gave to the devices it found (COM2=usb:0403:6001:A1B2C3:00);
// explicit [Ports] entries win over them.
inline constexpr char kPortAssignmentsSection[] = "Port Assignments";

struct Settings {
  int baudrate = 0;                         // "Baudrate": index into the speed list, not a bit rate
  int com_port = 0;                         // "ComPort": index into the port list, 0 is COM1
  std::string krt_ip = "111.111.111.111";   // "KrtIP"
  std::string subnet = "255.255.255.0";     // "Subnet"
  std::string gateway = "255.255.255.255";  // "Gateway"
  // [Ports]: COM number to device path.
  std::map<int, std::string> ports;
  // [Port Assignments]: COM number to the identity of a discovered device.
  std::map<int, std::string> port_assignments;
};

// The settings file of this user ("" when neither XDG_CONFIG_HOME nor HOME
// names a directory).
std::string SettingsFilePath();

// What reading the settings file found.
enum class SettingsRead {
  kRead,     // the whole file is in the text
  kMissing,  // there is no file (nor anything else) at the path
  kFailed,   // something is there that cannot be read in full: no regular
             // file, no permission, a read error
};

// Reads the whole file at `path` into `text`.
SettingsRead ReadSettingsFile(const std::string& path, std::string& text);

// How the settings file is read; tests put failures in its way.
using SettingsReader = std::function<SettingsRead(const std::string& path, std::string& text)>;

Settings LoadSettings(const std::string& path);

// Writes the five values into the file at `path`; false when it could not be
// written, or when a file is there that `read` cannot read in full (nothing
// is changed then).
bool SaveSettings(const std::string& path, const Settings& settings,
                  const SettingsReader& read = ReadSettingsFile);

// Replaces the [Port Assignments] section with `assignments` and keeps every
// other line of the file, written the same way as SaveSettings. A file that
// exists but cannot be read in full is left alone (false). The registry store
// keeps none (Windows names its ports itself) and says true.
bool SavePortAssignments(const std::string& path, const std::map<int, std::string>& assignments);

// Hands the [Ports] mapping to the link.
void ApplyPortMap(const Settings& settings);

}  // namespace krt
