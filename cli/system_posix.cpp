/*
 * POSIX versions of the tool's platform calls: terminal detection and width, broken-pipe handling,
 * device-path checks and canonical names, local time, and a KeyReader for single keys. KeyReader's
 * constructor saves the terminal mode into saved_ and switches the terminal to unbuffered,
 * unechoed input. Its destructor restores the saved mode only when that switch succeeded
 * (active_), so Next reads keys only between the two.
 */
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "cli/system.h"

namespace krt::cli {

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

std::size_t ConsoleColumns(std::FILE* stream) {
  winsize size{};
  // A failed query, or a width under 20 columns, falls back to 80: a 132-column window gives 132,
  // a 10-column one gives 80.
  if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
  return 80;
}

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

std::string ProgramFile() { return "/proc/self/exe"; }

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  // Skips argv[0], the program name; with argc 1 the list is empty.
  return std::vector<std::string>(argv + 1, argv + argc);
}

// Any slash marks a device path, so "/dev/ttyUSB0" is one; a name without a slash is not.
bool IsDevicePath(const std::string& text) { return text.find('/') != std::string::npos; }

const char* ExampleDevicePath() { return "/dev/ttyUSB0"; }

bool DeviceExists(const std::string& device) {
  struct stat st {};
  return stat(device.c_str(), &st) == 0;
}

bool MayOpenDevice(const std::string& device) { return access(device.c_str(), R_OK | W_OK) == 0; }

std::string CanonicalDevice(const std::string& device) {
  char resolved[PATH_MAX];
  // When the path exists, symlinks and relative parts are resolved; otherwise the text comes back
  // unchanged.
  if (realpath(device.c_str(), resolved) != nullptr) return resolved;
  return device;
}

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

KeyReader::KeyReader(std::FILE* in) : in_(in) {
  static_assert(sizeof(termios) <= sizeof saved_);
  termios mode{};
  // When the stream is not a terminal or its mode cannot be read, active_ stays false and nothing
  // is changed.
  if (isatty(fileno(in_)) != 1 || tcgetattr(fileno(in_), &mode) != 0) return;
  std::memcpy(saved_, &mode, sizeof mode);
  // Keys one at a time and unechoed; Ctrl-C still interrupts (ISIG stays).
  mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  // VMIN and VTIME of 0 make read return at once with whatever is waiting.
  mode.c_cc[VMIN] = 0;
  mode.c_cc[VTIME] = 0;
  active_ = tcsetattr(fileno(in_), TCSANOW, &mode) == 0;
}

KeyReader::~KeyReader() {
  if (!active_) return;
  termios mode{};
  std::memcpy(&mode, saved_, sizeof mode);
  tcsetattr(fileno(in_), TCSANOW, &mode);
}

int KeyReader::Next() {
  if (!active_) return -1;
  pollfd p{fileno(in_), POLLIN, 0};
  // A zero timeout: when no key is waiting, Next returns -1 at once.
  if (poll(&p, 1, 0) != 1) return -1;
  unsigned char c = 0;
  return read(fileno(in_), &c, 1) == 1 ? c : -1;
}

}  // namespace krt::cli
