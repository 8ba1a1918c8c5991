// Why the last open of a serial device failed, in terms a user can act on.
// The serial platform keeps it; result codes stay as they are (an open that
// fails is kPortOpenFailed whatever the cause), and front ends that want to
// say more ask for it after a failed open.
#pragma once

#include <string>

namespace krt {

enum class OpenFailureKind {
  kNone,                 // the last open succeeded, or none was tried
  kNoDevice,             // no such device node, or no hardware behind it
  kPermissionDenied,     // the user may not open it; `group` owns the node
  kInUse,                // another program holds it (exclusive mode or lock)
  kNotATerminal,         // the path is no serial device at all
  kLineSettingsRefused,  // the driver refused the line format or the rate
  kOther,                // any other error of the system
};

struct OpenFailure {
  OpenFailureKind kind = OpenFailureKind::kNone;
  std::string path;   // the device path that was opened
  int error = 0;      // the system's errno (GetLastError's code on Windows), 0 where none applies
  std::string group;  // for kPermissionDenied: the group owning the node, if known
};

// Classifies an errno of open() on `path`; reads the owning group for EACCES.
// POSIX builds only (open_failure_posix.cpp).
OpenFailure OpenFailureFromErrno(const std::string& path, int error);

// Classifies GetLastError's code after CreateFileA or a setup call of the
// communications functions on `path`: a missing device and a port held by
// another program (COM ports are opened without sharing, so a held one is
// refused with ERROR_ACCESS_DENIED or ERROR_SHARING_VIOLATION) by the code,
// any other code as `otherwise`, the kind the failing call stands for.
// Windows builds only (open_failure_win32.cpp).
OpenFailure OpenFailureFromWin32Error(const std::string& path, unsigned long error,
                                      OpenFailureKind otherwise);

// The system's own text for `error` (an errno, or GetLastError's code on
// Windows), without a trailing full stop or line break.
std::string SystemErrorText(int error);

// One line for the user, e.g. "COM3 is /dev/ttyUSB0: permission denied. Add
// your user to the group 'dialout' and log in again." `port_name` is the name
// the user chose ("COM3"); when it is the path itself, the prefix is left out.
// "" for kNone.
std::string DescribeOpenFailure(const OpenFailure& failure, const std::string& port_name);

}  // namespace krt
