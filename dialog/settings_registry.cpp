// The per-user settings on Windows: the registry key
// HKEY_CURRENT_USER\Software\Kelvaro\Tovlane\KRT700 PPC6xx/7xx, "Baudrate"
// and "ComPort" as DWORD values (the signed indices stored as their 32 bits),
// "KrtIP", "Subnet" and "Gateway" as string values. The "path" of the
// settings store is the key below HKEY_CURRENT_USER.
//
// A missing key or value, or a value of another type or an unreasonable size,
// reads as its default; a text too long for an address also leaves a line in
// the debug log. The values are read and written in wide characters. Writing sets the five values
// and touches nothing else under the key.
#include <windows.h>

#include "dialog/settings_store.h"
#include "link/link.h"
#include "platform/wide_text.h"

namespace krt {
namespace {

// Longer texts than this (in bytes as stored) are no address the dialog
// would have stored.
constexpr DWORD kLongestText = 1024;

// A line in the Windows debug log (DebugView, a debugger's output window):
// the dialog has no console to say it on, and a value read as its default
// must not pass without a word.
void LogDefault(const char* name, const char* why) {
  const std::string line = std::string("KRT700 settings: the registry value \"") + name + "\" " +
                           why + "; its default is used\n";
  OutputDebugStringA(line.c_str());
}

void ReadDword(HKEY key, const char* name, int& out) {
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  const std::wstring wide_name = WideText(name);
  if (RegQueryValueExW(key, wide_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value),
                       &size) == ERROR_SUCCESS &&
      type == REG_DWORD && size == sizeof value) {
    out = static_cast<int>(value);
  }
}

void ReadText(HKEY key, const char* name, std::string& out) {
  DWORD type = 0;
  DWORD size = 0;
  const std::wstring wide_name = WideText(name);
  if (RegQueryValueExW(key, wide_name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return;
  }
  if (size > kLongestText) {
    LogDefault(name, ("is " + std::to_string(size) + " bytes long, more than " +
                      std::to_string(kLongestText))
                         .c_str());
    return;
  }
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = size;
  if (RegQueryValueExW(key, wide_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                       &got) != ERROR_SUCCESS ||
      type != REG_SZ || got > size) {
    return;
  }
  text.resize(got / sizeof(wchar_t));
  // The stored terminator (or a value written without one) is not text.
  const std::size_t end = text.find(L'\0');
  if (end != std::wstring::npos) text.resize(end);
  out = Utf8Text(text);
}

bool WriteDword(HKEY key, const char* name, int value) {
  const DWORD data = static_cast<DWORD>(value);
  return RegSetValueExW(key, WideText(name).c_str(), 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&data), sizeof data) == ERROR_SUCCESS;
}

bool WriteText(HKEY key, const char* name, const std::string& value) {
  const std::wstring text = WideText(value);
  return RegSetValueExW(key, WideText(name).c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

}  // namespace

std::string SettingsFilePath() {
  return std::string("Software\\") + kMakerKey + "\\Tovlane\\" + kSettingsSection;
}

Settings LoadSettings(const std::string& path) {
  Settings s;
  if (path.empty()) return s;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, WideText(path).c_str(), 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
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
  if (RegCreateKeyExW(HKEY_CURRENT_USER, WideText(path).c_str(), 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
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
