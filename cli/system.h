// The few operating-system services krt700 needs beside the link: the
// console, the program's own file, devices and the local time. One
// implementation a platform (system_posix.cpp, system_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace krt::cli {

// True when `stream` is an interactive terminal or console.
bool IsTerminal(std::FILE* stream);

// The width of the terminal behind `stream` in columns; 80 when it is no
// terminal or reports fewer than 20 columns.
std::size_t ConsoleColumns(std::FILE* stream);

// A reader that goes away must not end the tool: writes then fail quietly.
// (SIGPIPE ignored on POSIX; nothing to do on Windows.)
void IgnoreBrokenPipe();

// The path of the running program file, started again once a port in
// parallel mode.
std::string ProgramFile();

// The arguments after the program's name, in UTF-8 (on Windows read from the
// wide-character command line).
std::vector<std::string> ProgramArguments(int argc, char** argv);

// True when a --port text names a device by its path rather than as COM<n>:
// it holds a '/' (on Windows also a '\\', as in \\.\COM21).
bool IsDevicePath(const std::string& text);

// A device path for the texts that explain --port.
const char* ExampleDevicePath();

// True when the serial device `device` exists (a path on POSIX; on Windows
// "\\.\COM<n>" is asked of the DOS device names, QueryDosDevice).
bool DeviceExists(const std::string& device);

// True when this user may open the device `device` for reading and writing:
// its permissions on POSIX; on Windows a COM port has none a user is kept out
// by (one another program holds shows only when it is opened), so true.
bool MayOpenDevice(const std::string& device);

// One spelling of the device `device` for the check that two ports do not
// name the same device: the resolved path (links followed) on POSIX, the
// upper-case name on Windows.
std::string CanonicalDevice(const std::string& device);

// The local time of `t`.
std::tm LocalTime(std::time_t t);

// Keys typed on the terminal `in`, one at a time, without Enter and without
// echo, while the reader lives (the station's q and r); the terminal's modes
// come back when it ends. Nothing when `in` is no terminal.
class KeyReader {
 public:
  explicit KeyReader(std::FILE* in);
  ~KeyReader();
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;
  // The next key typed, or -1 when none is waiting.
  int Next();

 private:
  std::FILE* in_;
  bool active_ = false;
  unsigned char saved_[128] = {};  // the terminal's modes before (POSIX termios)
};

}  // namespace krt::cli
