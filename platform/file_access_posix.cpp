#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_access.h"

namespace krt::file_access {

Handle OpenRegularFile(const std::string& path, std::uint64_t& length) {
  if (path.empty()) return kNoFile;
  // O_NONBLOCK keeps the open of a FIFO without a writer from blocking; such a
  // file is refused below anyway.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return kNoFile;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return kNoFile;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  length = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return fd;
}

std::int64_t ReadBytes(Handle file, char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = read(static_cast<int>(file), buffer, size);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<std::int64_t>(n);
}

void CloseFile(Handle file) {
  if (file != kNoFile) close(static_cast<int>(file));
}

}  // namespace krt::file_access
