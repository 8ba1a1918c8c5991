// The serial ports of Windows: the DOS device names COM<n> the system has
// (QueryDosDevice with no name lists them all, each a link to the kernel's
// device object). Windows gives every port its COM name itself and keeps it
// for the adapter, so the name is the device's identity and there is no
// sysfs, no by-id path and no USB descriptor to read here.
// The header comes before windows.h, which defines `interface` as a macro.
#include "platform/serial_discovery.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>

namespace krt {
namespace {

// n for "COM<n>" (any case, n from 1 on, no leading zero), else 0.
int ComNumber(const std::string& name) {
  if (name.size() < 4 || name.size() > 9 || _strnicmp(name.c_str(), "COM", 3) != 0 ||
      name[3] == '0') {
    return 0;
  }
  int n = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

// Every DOS device name, NUL-separated; "" when the system will not say.
std::string AllDosDeviceNames() {
  std::string names(16384, '\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD length = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
    if (length != 0) {
      names.resize(length);
      return names;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    names.resize(names.size() * 4);
  }
  return "";
}

std::string DosDeviceTarget(const std::string& name) {
  char target[1024];
  return QueryDosDeviceA(name.c_str(), target, sizeof target) != 0 ? std::string(target) : "";
}

std::string g_root;

}  // namespace

std::string SerialDeviceInfo::Identity() const { return name; }

std::string SerialDeviceInfo::Description() const {
  return driver.empty() ? "serial port" : "serial port (" + driver + ")";
}

std::vector<SerialDeviceInfo> DiscoverSerialDevices(const std::string& /*root*/) {
  std::vector<std::pair<int, SerialDeviceInfo>> found;
  const std::string names = AllDosDeviceNames();
  for (std::size_t begin = 0; begin < names.size();) {
    std::size_t end = names.find('\0', begin);
    if (end == std::string::npos) end = names.size();
    const std::string name = names.substr(begin, end - begin);
    begin = end + 1;
    const int number = ComNumber(name);
    if (number == 0) continue;
    SerialDeviceInfo info;
    info.name = "COM" + std::to_string(number);
    info.node = "\\\\.\\" + info.name;
    info.driver = DosDeviceTarget(info.name);
    info.system_number = number;
    found.emplace_back(number, std::move(info));
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SerialDeviceInfo> devices;
  for (auto& [number, info] : found) {
    if (devices.empty() || devices.back().name != info.name) devices.push_back(std::move(info));
  }
  return devices;
}

bool SystemNamesPorts() { return true; }

void SetDiscoveryRoot(const std::string& root) { g_root = root; }
const std::string& DiscoveryRoot() { return g_root; }

}  // namespace krt
