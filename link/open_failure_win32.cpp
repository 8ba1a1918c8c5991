// The cause of a failed open from GetLastError, and the system's texts for
// its codes.
#include <windows.h>

#include "link/open_failure.h"

namespace krt {

OpenFailure OpenFailureFromWin32Error(const std::string& path, unsigned long error,
                                      OpenFailureKind otherwise) {
  OpenFailure f;
  f.path = path;
  f.error = static_cast<int>(error);
  switch (error) {
    case ERROR_FILE_NOT_FOUND:  // no DOS device of that name: no port COM<n>
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:  // a USB adapter pulled while it was set up
      f.kind = OpenFailureKind::kNoDevice;
      break;
    case ERROR_ACCESS_DENIED:  // what a port another program holds answers
    case ERROR_SHARING_VIOLATION:
      f.kind = OpenFailureKind::kInUse;
      break;
    default:
      f.kind = otherwise;
      break;
  }
  return f;
}

std::string SystemErrorText(int error) {
  char* buffer = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = length != 0 && buffer != nullptr ? std::string(buffer, length) : "";
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? "error " + std::to_string(error) : text;
}

}  // namespace krt
