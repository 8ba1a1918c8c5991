// The per-user settings on Windows: the registry key
// HKEY_CURRENT_USER\Software\Kelvaro\Tovlane\KRT700 PPC6xx/7xx, "Baudrate"
// and "ComPort" as DWORD values (the signed indices stored as their 32 bits),
// "KrtIP", "Subnet" and "Gateway" as string values. The "path" of the
// settings store is the key below HKEY_CURRENT_USER.
//
// A missing key or value, or a value of another type or an unreasonable size,
// reads as its default. Writing sets the five values and touches nothing
// else under the key.
#include <windows.h>

#include "dialog/settings_store.h"
#include "link/link.h"

namespace krt {
namespace {

// Longer texts than this are no address the dialog would have stored.
constexpr DWORD kLongestText = 1024;

void ReadDword(HKEY key, const char* name, int& out) {
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
          ERROR_SUCCESS &&
      type == REG_DWORD && size == sizeof value) {
    out = static_cast<int>(value);
  }
}

void ReadText(HKEY key, const char* name, std::string& out) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ || size > kLongestText) {
    return;
  }
  std::string text(size, '\0');
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ || size > text.size()) {
    return;
  }
  text.resize(size);
  // The stored terminator (or a value written without one) is not text.
  const std::size_t end = text.find('\0');
  if (end != std::string::npos) text.resize(end);
  out = text;
}

bool WriteDword(HKEY key, const char* name, int value) {
  const DWORD data = static_cast<DWORD>(value);
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                        sizeof data) == ERROR_SUCCESS;
}

bool WriteText(HKEY key, const char* name, const std::string& value) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
}

}  // namespace

std::string SettingsFilePath() {
  return std::string("Software\\") + kMakerKey + "\\Tovlane\\" + kSettingsSection;
}

Settings LoadSettings(const std::string& path) {
  Settings s;
  if (path.empty()) return s;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return s;
  }
  ReadDword(key, "Baudrate", s.baudrate);
  ReadDword(key, "ComPort", s.com_port);
  ReadText(key, "KrtIP", s.krt_ip);
  ReadText(key, "Subnet", s.subnet);
  ReadText(key, "Gateway", s.gateway);
  RegCloseKey(key);
  return s;
}

// The registry holds no settings file: there is nothing to read whole before a
// write, as there is on POSIX (each value is replaced by itself).
SettingsRead ReadSettingsFile(const std::string& /*path*/, std::string& text) {
  text.clear();
  return SettingsRead::kMissing;
}

bool SaveSettings(const std::string& path, const Settings& settings,
                  const SettingsReader& /*read*/) {
  if (path.empty()) return false;
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  bool ok = WriteDword(key, "Baudrate", settings.baudrate);
  ok = WriteDword(key, "ComPort", settings.com_port) && ok;
  ok = WriteText(key, "KrtIP", settings.krt_ip) && ok;
  ok = WriteText(key, "Subnet", settings.subnet) && ok;
  ok = WriteText(key, "Gateway", settings.gateway) && ok;
  RegCloseKey(key);
  return ok;
}

// Windows names its ports itself: COM<n> is the adapter's own name, so there
// are no numbers of the tool's to keep (RefreshPorts gives none there).
bool SavePortAssignments(const std::string& /*path*/,
                         const std::map<int, std::string>& /*assignments*/) {
  return true;
}

// Windows names its ports itself (\\.\COM<n>); there is no mapping to apply
// unless a caller filled one in.
void ApplyPortMap(const Settings& settings) {
  for (const auto& [number, device] : settings.ports) SetPortDevice(number, device);
}

}  // namespace krt
