#include "link/open_failure.h"

#include <sys/stat.h>
#ifndef _WIN32
#include <grp.h>
#endif

#include <cerrno>
#include <cstring>

namespace krt {

OpenFailure OpenFailureFromErrno(const std::string& path, int error) {
  OpenFailure f;
  f.path = path;
  f.error = error;
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO:  // a built-in port's node without a UART behind it
      f.kind = OpenFailureKind::kNoDevice;
      break;
    case EACCES:
    case EPERM: {
      f.kind = OpenFailureKind::kPermissionDenied;
#ifndef _WIN32  // Windows has no owning group to name
      struct stat st {};
      if (stat(path.c_str(), &st) == 0) {
        if (const group* g = getgrgid(st.st_gid); g != nullptr && g->gr_name != nullptr) {
          f.group = g->gr_name;
        }
      }
#endif
      break;
    }
    case EBUSY:
    case EWOULDBLOCK:
      f.kind = OpenFailureKind::kInUse;
      break;
    case ENOTTY:
      f.kind = OpenFailureKind::kNotATerminal;
      break;
    default:
      f.kind = OpenFailureKind::kOther;
      break;
  }
  return f;
}

std::string DescribeOpenFailure(const OpenFailure& failure, const std::string& port_name) {
  if (failure.kind == OpenFailureKind::kNone) return "";
  std::string text;
  if (failure.path.empty()) {
    text = port_name.empty() ? std::string("The port") : port_name;
  } else {
    if (!port_name.empty() && port_name != failure.path) text = port_name + " is ";
    text += failure.path;
  }
  text += ": ";
  switch (failure.kind) {
    case OpenFailureKind::kNoDevice:
      text += "no such device. Check that the adapter is plugged in and that the port names it.";
      break;
    case OpenFailureKind::kPermissionDenied:
      text += "permission denied.";
      if (!failure.group.empty() && failure.group != "root") {
        text += " Add your user to the group '" + failure.group + "' and log in again.";
      }
      break;
    case OpenFailureKind::kInUse:
      text += "in use by another program.";
      break;
    case OpenFailureKind::kNotATerminal:
      text += "not a serial device.";
      break;
    case OpenFailureKind::kLineSettingsRefused:
      text += "the driver refused the line settings";
      if (failure.error != 0) text += std::string(" (") + std::strerror(failure.error) + ")";
      text += ".";
      break;
    case OpenFailureKind::kOther:
      text += failure.error != 0 ? std::string(std::strerror(failure.error)) : "cannot be opened";
      text += ".";
      break;
    case OpenFailureKind::kNone:
      break;
  }
  return text;
}

}  // namespace krt
