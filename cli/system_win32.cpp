/*
 * Windows versions of the same platform calls, working on console handles that HandleOf takes from
 * C streams. Terminal checks and width go through the console API, and program arguments are
 * rebuilt as UTF-8 from the wide command line. Device names are checked as DOS device names or by
 * file attributes. KeyReader polls the console keyboard with _kbhit and _getch without changing
 * any mode, so its destructor has nothing to restore.
 */
#include <conio.h>
#include <io.h>
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include "cli/system.h"
#include "platform/program_path.h"
#include "platform/wide_text.h"

namespace krt::cli {
namespace {

HANDLE HandleOf(std::FILE* stream) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

}  // namespace

bool IsTerminal(std::FILE* stream) {
  DWORD mode = 0;
  return GetConsoleMode(HandleOf(stream), &mode) != 0;
}

std::size_t ConsoleColumns(std::FILE* stream) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(HandleOf(stream), &info)) {
    // Uses the visible window's width, not the buffer's: Left 0 and Right 119 give 120 columns,
    // and a width under 20 falls back to 80.
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns >= 20) return static_cast<std::size_t>(columns);
  }
  return 80;
}

void IgnoreBrokenPipe() {}

std::string ProgramFile() { return ProgramFilePath(); }

// The arguments as the user typed them, from the wide command line: argv
// holds them in the ANSI code page, which loses every character outside it.
std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // When the wide command line cannot be split, argv's text is used as on POSIX.
  if (wide == nullptr) return std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> args;
  // Index 0 is the program name and is skipped, as with argv.
  for (int i = 1; i < count; ++i) args.push_back(Utf8Text(wide[i]));
  LocalFree(wide);
  return args;
}

bool IsDevicePath(const std::string& text) {
  return text.find_first_of("/\\") != std::string::npos;
}

const char* ExampleDevicePath() { return "\\\\.\\COM21"; }

bool DeviceExists(const std::string& device) {
  static const char kDevicePrefix[] = "\\\\.\\";
  // rfind at position 0 is a prefix test; for \\.\COM21 the name after the four-character prefix,
  // COM21, is looked up as a DOS device.
  if (device.rfind(kDevicePrefix, 0) == 0) {
    char target[1024];
    return QueryDosDeviceA(device.c_str() + 4, target, sizeof target) != 0;
  }
  return GetFileAttributesA(device.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Permissions are not checked here, so every device passes.
bool MayOpenDevice(const std::string& /*device*/) { return true; }

std::string CanonicalDevice(const std::string& device) {
  std::string key = device;
  // Upper-cases ASCII letters and turns slashes into backslashes, so //./com21 and \\.\COM21 give
  // the same key.
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '/') c = '\\';
  }
  return key;
}

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);
  return local;
}

KeyReader::KeyReader(std::FILE* in) : in_(in) { active_ = _isatty(_fileno(in_)) != 0; }

KeyReader::~KeyReader() = default;

int KeyReader::Next() {
  // Returns -1 without blocking when no key is waiting.
  if (!active_ || _kbhit() == 0) return -1;
  return _getch();
}

}  // namespace krt::cli
