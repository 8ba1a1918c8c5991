// The cause of a failed open from errno, with the group owning the node when
// permission was denied.
#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "link/open_failure.h"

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
      struct stat st {};
      if (stat(path.c_str(), &st) == 0) {
        if (const group* g = getgrgid(st.st_gid); g != nullptr && g->gr_name != nullptr) {
          f.group = g->gr_name;
        }
      }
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

std::string SystemErrorText(int error) { return std::strerror(error); }

}  // namespace krt
