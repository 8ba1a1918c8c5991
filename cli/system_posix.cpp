#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "cli/system.h"

namespace krt::cli {

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

std::size_t ConsoleColumns(std::FILE* stream) {
  winsize size{};
  if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
  return 80;
}

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

std::string ProgramFile() { return "/proc/self/exe"; }

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

bool IsDevicePath(const std::string& text) { return text.find('/') != std::string::npos; }

const char* ExampleDevicePath() { return "/dev/ttyUSB0"; }

bool DeviceExists(const std::string& device) {
  struct stat st {};
  return stat(device.c_str(), &st) == 0;
}

bool MayOpenDevice(const std::string& device) { return access(device.c_str(), R_OK | W_OK) == 0; }

std::string CanonicalDevice(const std::string& device) {
  char resolved[PATH_MAX];
  if (realpath(device.c_str(), resolved) != nullptr) return resolved;
  return device;
}

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

}  // namespace krt::cli
