// The texts for the user, the same on every platform; the causes come from
// open_failure_posix.cpp or open_failure_win32.cpp.
#include "link/open_failure.h"

namespace krt {
namespace {

// "\\.\COM3" is how Windows programs open COM3; its users write "COM3".
bool IsWindowsNameOf(const std::string& path, const std::string& port_name) {
  return !port_name.empty() && path == "\\\\.\\" + port_name;
}

}  // namespace

std::string DescribeOpenFailure(const OpenFailure& failure, const std::string& port_name) {
  if (failure.kind == OpenFailureKind::kNone) return "";
  std::string text;
  // When the path adds nothing the user would recognise, the text starts with the port name alone,
  // or "The port" when none was given. Otherwise the path follows, after "COM3 is " only when the
  // name differs from it.
  if (failure.path.empty() || IsWindowsNameOf(failure.path, port_name)) {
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
      // An unknown group (empty) or root gets no advice to join it, only the bare text.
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
      // An error of 0 adds no system text here; for kOther below it becomes "cannot be opened".
      if (failure.error != 0) text += std::string(" (") + SystemErrorText(failure.error) + ")";
      text += ".";
      break;
    case OpenFailureKind::kOther:
      text += failure.error != 0 ? std::string(SystemErrorText(failure.error)) : "cannot be opened";
      text += ".";
      break;
    case OpenFailureKind::kNone:
      break;
  }
  return text;
}

}  // namespace krt
