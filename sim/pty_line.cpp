// The pseudo-terminal line: opening and closing it, the symbolic link to its
// device side, the rate the tool has set there, and writing to it.
#include "sim/pty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "link/termios_rates.h"

namespace krt::sim {
namespace {

// How long a write may wait for room on the line before the rest is lost.
constexpr std::int64_t kWriteRoomNs = 1'000'000'000;

}  // namespace

PtyLine::PtyLine(std::uint32_t start_rate, std::string link_path, const StopSignal& stop,
                 LineCounters counters)
    : start_rate_(start_rate), link_path_(std::move(link_path)), stop_(stop), counters_(counters) {}

bool PtyLine::Open(const std::string& avoid_path, std::string* error) {
  hung_up_ = false;
  // A pseudo-terminal just closed may come back under the same number; the
  // ones that do are held until a new number has come.
  std::vector<int> held;
  auto release = [&held] {
    for (int fd : held) close(fd);
  };
  int master = -1;
  std::string path;
  for (int attempt = 0; attempt < 8 && master < 0; ++attempt) {
    const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      release();
      return Fail(error, SystemError("cannot open a pseudo-terminal"));
    }
    char name[128];
    if (grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, name, sizeof name) != 0) {
      const std::string why = SystemError("cannot unlock a pseudo-terminal");
      close(fd);
      release();
      return Fail(error, why);
    }
    if (avoid_path == name) {
      held.push_back(fd);
      continue;
    }
    master = fd;
    path = name;
  }
  release();
  if (master < 0) return Fail(error, "no new pseudo-terminal path");

  const int slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave < 0) {
    const std::string why = SystemError("cannot open " + path);
    close(master);
    return Fail(error, why);
  }
  // Raw from the start: no echo of what the simulator sends, no line editing,
  // no character mapping, before the tool has set its own line format.
  termios tio{};
  unsigned speed = B9600;
  TermiosSpeedForRate(start_rate_, speed);
  bool raw = tcgetattr(slave, &tio) == 0;
  if (raw) {
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    raw = cfsetispeed(&tio, speed) == 0 && cfsetospeed(&tio, speed) == 0 &&
          tcsetattr(slave, TCSANOW, &tio) == 0;
  }
  if (!raw) {
    const std::string why = SystemError("cannot set " + path + " raw");
    close(slave);
    close(master);
    return Fail(error, why);
  }
  master_fd_ = master;
  slave_fd_ = slave;
  std::lock_guard<std::mutex> lock(path_mu_);
  path_ = path;
  return true;
}

void PtyLine::Close() {
  if (master_fd_ >= 0) close(master_fd_);
  if (slave_fd_ >= 0) close(slave_fd_);
  master_fd_ = slave_fd_ = -1;
}

bool PtyLine::PointLink(std::string* error) {
  const std::string& link = link_path_;
  if (link.empty()) return true;
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    return Fail(error, link + " exists and is not a symbolic link");
  }
  // A new link beside the old one, renamed over it: the path never dangles
  // into nothing while it is replaced.
  const std::string temp = link + ".new";
  unlink(temp.c_str());
  if (symlink(Path().c_str(), temp.c_str()) != 0) {
    return Fail(error, SystemError("cannot make the link " + link));
  }
  if (rename(temp.c_str(), link.c_str()) != 0) {
    const std::string why = SystemError("cannot make the link " + link);
    unlink(temp.c_str());
    return Fail(error, why);
  }
  return true;
}

void PtyLine::RemoveLink() {
  const std::string& link = link_path_;
  if (link.empty()) return;
  struct stat st {};
  if (lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
  char target[256];
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n < 0) return;
  target[n] = '\0';
  if (Path() == target) unlink(link.c_str());
}

std::string PtyLine::Path() const {
  std::lock_guard<std::mutex> lock(path_mu_);
  return path_;
}

std::uint32_t PtyLine::ToolRate() const {
  termios tio{};
  if (slave_fd_ < 0 || tcgetattr(slave_fd_, &tio) != 0) return 0;
  return RateOfTermiosSpeed(cfgetospeed(&tio));
}

void PtyLine::HangUp() {
  hung_up_ = true;
  Close();
}

bool PtyLine::Write(const std::uint8_t* data, std::size_t size, std::uint32_t rate) {
  // Sent while the tool listens at another rate: noise, lost on the way, but
  // it has crossed the wire.
  if (ToolRate() != rate) {
    counters_.Count([size](LineStats& s) { s.bytes_sent += size; });
    return true;
  }
  const std::int64_t give_up = NowNs() + kWriteRoomNs;
  while (size > 0 && master_fd_ >= 0) {
    const ssize_t n = write(master_fd_, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      counters_.Count([n](LineStats& s) { s.bytes_sent += static_cast<std::uint64_t>(n); });
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return true;  // the rest is lost
    if (NowNs() >= give_up) return true;        // nobody reads: the rest is lost
    pollfd p[2] = {{stop_.fd(), POLLIN, 0}, {master_fd_, POLLOUT, 0}};
    poll(p, 2, 10);
    if (stop_.Raised()) return false;
  }
  return !stop_.Raised();
}

}  // namespace krt::sim
