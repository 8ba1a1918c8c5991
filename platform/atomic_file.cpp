/*
 * Writes the data under a temporary name made by mkstemp beside the target, then renames it over
 * the target and removes the temporary on any failure.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace krt {

bool WriteFileAtomically(const std::string& path, const std::string& data,
                         const struct stat* like) {
  if (path.empty()) return false;
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < data.size();) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    // A write cut short by a signal is retried; a zero-byte write counts as failure, so the loop
    // cannot spin.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  if (ok && like != nullptr) {
    if (fchown(fd, like->st_uid, like->st_gid) != 0) {
      // Not allowed to give it away: it stays this user's.
    }
    ok = fchmod(fd, like->st_mode & 07777) == 0;
  }
  ok = ok && fsync(fd) == 0;
  // close runs even after an earlier failure, so the descriptor is always released.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace krt
