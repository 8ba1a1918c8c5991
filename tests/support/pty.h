// A bare pseudo-terminal pair for tests of the serial port: the test holds
// the master side and hands the device path to the code under test. It also
// keeps a descriptor of the terminal side, opened before the code under test
// claims the device, from which it sees what waits in the terminal's input.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace krt::test {

class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
      path_ = ptsname(master_);
      watch_ = open(path_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
  }
  ~Pty() {
    CloseMaster();
    if (watch_ >= 0) close(watch_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& path() const { return path_; }
  int master() const { return master_; }
  bool ok() const { return master_ >= 0 && !path_.empty() && watch_ >= 0; }

  // Bytes waiting in the terminal's input, not yet read by anyone.
  int Waiting() const {
    int n = 0;
    return ioctl(watch_, FIONREAD, &n) == 0 ? n : -1;
  }
  // Waits until at least `count` bytes wait in the terminal's input; false
  // after `timeout_ms`. Bytes written to the master reach the terminal side a
  // moment later, through the kernel's own queue.
  bool WaitForInput(int count, int timeout_ms) const {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      if (Waiting() >= count) return true;
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const long elapsed =
          (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
      if (elapsed > timeout_ms) return false;
      pollfd p{watch_, POLLIN, 0};
      // Readable but short of `count`: look again a millisecond later.
      if (poll(&p, 1, static_cast<int>(timeout_ms - elapsed) + 1) > 0) {
        const timespec ms{0, 1000000L};
        nanosleep(&ms, nullptr);
      }
    }
  }

  void Send(const void* data, size_t size) const {
    if (write(master_, data, size) != static_cast<ssize_t>(size)) abort();
  }
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  int watch_ = -1;
  std::string path_;
};

}  // namespace krt::test
