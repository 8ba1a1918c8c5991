// The POSIX termios serial platform.
//
// Exclusive open: TIOCEXCL refuses further opens of the device, but not for a
// privileged process, so an advisory flock is taken as well; two instances of
// the tool (or the tool and the simulator's own control descriptor, which
// never locks) thus never share a line by accident. Opening a serial device
// raises DTR and RTS in the kernel's tty layer, also for a second descriptor
// of a line that is already open; a privileged second instance refused only
// after its open would have changed the modem lines under the first. So the
// instances first meet at a lock file of the device's number in the system's
// lock directory, and a second one is refused before it opens the device.
//
// Reads poll against the monotonic clock; nothing spins. A read that left the
// queue empty (it delivered less than asked), like a purge, makes the next
// read wait in poll at once instead of trying a read that would only say
// "nothing yet": on a line whose answers come in pieces, that is one system
// call less a piece. A device that has
// gone away (a USB adapter pulled out, a pseudo-terminal whose other side was
// closed) shows POLLHUP or POLLERR and reads 0 bytes or fails with EIO; that
// is reported as kDeviceGone at once instead of waiting for the deadline.
//
// Low latency: USB adapters hold received bytes until their latency timer
// runs out (16 ms by default for the common FTDI chips) unless the driver is
// asked for low latency. The loader protocol makes one round trip a request,
// so the open asks for it where the driver has the setting (TIOCGSERIAL,
// then TIOCSSERIAL with ASYNC_LOW_LATENCY) and the close hands the earlier
// flags back, as it does the exclusive mode. A driver without the setting (a
// pseudo-terminal) is no error.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/serial.h>
#endif

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "link/monotonic_clock.h"
#include "link/serial_port.h"
#include "link/termios_rates.h"

namespace krt {
namespace {

std::int64_t ElapsedMs(std::uint64_t start_ms) {
  return static_cast<std::int64_t>(MonotonicMs() - start_ms);
}

constexpr int kLockUnavailable = -1;  // no lock directory to use: the device's flock alone
constexpr int kLockHeld = -2;         // another instance holds the device

// Takes the lock of the character device `rdev` in the first usable lock
// directory: its descriptor, kLockHeld, or kLockUnavailable when no lock file
// can be opened there (the device's own flock still guards the line then).
int LockDeviceNumber(dev_t rdev) {
  for (const char* dir : {"/run/lock", "/var/lock"}) {
    char path[96];
    std::snprintf(path, sizeof path, "%s/krt700-tty-%u-%u.lock", dir, major(rdev), minor(rdev));
    // Read-only is enough for flock, so a file another user made serves
    // everybody. It is opened without O_CREAT first: the lock directory is
    // sticky and world-writable, where the kernel may refuse O_CREAT on a
    // file of another user. A new one is readable for all, whatever the umask.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = open(path, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) {
        fchmod(fd, 0644);
      } else if (errno == EEXIST) {
        fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      }
    }
    if (fd < 0) continue;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      continue;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    const int cause = errno;
    close(fd);
    if (cause == EWOULDBLOCK) return kLockHeld;
  }
  return kLockUnavailable;
}

// Asks the driver for low latency; true when this changed the flags (and the
// close must hand them back).
bool SetLowLatency(int fd) {
#if defined(TIOCGSERIAL) && defined(TIOCSSERIAL) && defined(ASYNC_LOW_LATENCY)
  serial_struct info{};
  if (ioctl(fd, TIOCGSERIAL, &info) != 0) return false;
  if ((info.flags & ASYNC_LOW_LATENCY) != 0) return false;
  info.flags |= ASYNC_LOW_LATENCY;
  return ioctl(fd, TIOCSSERIAL, &info) == 0;
#else
  (void)fd;
  return false;
#endif
}

void ClearLowLatency(int fd) {
#if defined(TIOCGSERIAL) && defined(TIOCSSERIAL) && defined(ASYNC_LOW_LATENCY)
  serial_struct info{};
  if (ioctl(fd, TIOCGSERIAL, &info) != 0) return;
  info.flags &= ~ASYNC_LOW_LATENCY;
  ioctl(fd, TIOCSSERIAL, &info);
#else
  (void)fd;
#endif
}

// Hands the device back and closes the descriptor. The exclusive mode belongs
// to the terminal, not to this descriptor: it would outlive the close while
// another descriptor holds the device open (the simulator's own), and refuse
// every later open by an unprivileged user. It is handed back with the lock,
// after a failed open as after a close, and the device number's lock file
// last.
void ReleaseLine(int fd, bool exclusive, bool low_latency, int lock_fd) {
  if (low_latency) ClearLowLatency(fd);
  if (exclusive) ioctl(fd, TIOCNXCL);
  flock(fd, LOCK_UN);
  close(fd);
  if (lock_fd >= 0) close(lock_fd);
}

class PosixSerialDevice final : public SerialDevice {
 public:
  PosixSerialDevice(int fd, bool low_latency, int lock_fd)
      : fd_(fd), low_latency_(low_latency), lock_fd_(lock_fd) {}
  ~PosixSerialDevice() override { ReleaseLine(fd_, true, low_latency_, lock_fd_); }

  ResultCode SetBitRate(std::uint32_t rate) override {
    speed_t speed;
    if (!TermiosSpeedForRate(rate, speed)) return rc::kPortOpenFailed;
    termios tio{};
    if (tcgetattr(fd_, &tio) != 0) return rc::kPortOpenFailed;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) {
      return rc::kPortOpenFailed;
    }
    if (tcsetattr(fd_, TCSANOW, &tio) != 0) return rc::kPortOpenFailed;
    // tcsetattr succeeds when any part of the request was taken; read back
    // whether the driver really runs at the rate.
    termios now{};
    if (tcgetattr(fd_, &now) != 0 || cfgetospeed(&now) != speed) return rc::kPortOpenFailed;
    return rc::kOk;
  }

  void PurgeInput() override {
    tcflush(fd_, TCIFLUSH);
    drained_ = true;
  }

  int ReadSome(std::uint8_t* buffer, std::size_t capacity, std::uint32_t deadline_ms) override {
    int got = 0;
    if (!drained_) {
      got = TryRead(buffer, capacity);
      if (got != 0) return got;
    }
    const std::uint64_t start = MonotonicMs();
    for (;;) {
      const std::int64_t elapsed = ElapsedMs(start);
      if (elapsed > static_cast<std::int64_t>(deadline_ms)) return rc::kReadTimeout;
      // Wake one millisecond past the deadline, so that "strictly more" holds.
      const std::int64_t left = static_cast<std::int64_t>(deadline_ms) - elapsed + 1;
      pollfd p{fd_, POLLIN, 0};
      const int n = poll(&p, 1, static_cast<int>(left > 1000000 ? 1000000 : left));
      if (n < 0) {
        if (errno == EINTR) continue;
        return rc::kDeviceGone;
      }
      if (n == 0) continue;
      if (p.revents & POLLNVAL) return rc::kDeviceGone;
      got = TryRead(buffer, capacity);
      if (got != 0) return got;
      if (p.revents & (POLLHUP | POLLERR)) return rc::kDeviceGone;
    }
  }

  ResultCode Write(const std::uint8_t* data, std::size_t count) override {
    const std::uint64_t start = MonotonicMs();
    const std::uint64_t allowed = 10u * count + 100u;
    std::size_t done = 0;
    while (done < count) {
      const ssize_t n = write(fd_, data + done, count - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return rc::kWriteFailed;
      const std::uint64_t elapsed = MonotonicMs() - start;
      if (elapsed >= allowed) return rc::kWriteFailed;
      pollfd p{fd_, POLLOUT, 0};
      const int r = poll(&p, 1, static_cast<int>(allowed - elapsed));
      if (r < 0 && errno != EINTR) return rc::kWriteFailed;
      if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return rc::kWriteFailed;
    }
    return rc::kOk;
  }

 private:
  // > 0 bytes read, 0 nothing waiting, kDeviceGone.
  int TryRead(std::uint8_t* buffer, std::size_t capacity) {
    for (;;) {
      const ssize_t n = read(fd_, buffer, capacity);
      if (n > 0) {
        drained_ = static_cast<std::size_t>(n) < capacity;
        return static_cast<int>(n);
      }
      drained_ = true;
      if (n == 0) return rc::kDeviceGone;  // hang-up: end of file on a terminal
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return 0;
      return rc::kDeviceGone;  // EIO and the like: the device has gone
    }
  }

  int fd_;
  bool low_latency_;  // this open set the driver's low-latency flag
  int lock_fd_;       // the device number's lock file, or < 0
  // The last read left nothing behind (or the queue was just emptied).
  bool drained_ = true;
};

class PosixPlatform final : public SerialPlatform {
 public:
  std::unique_ptr<SerialDevice> Open(const std::string& path) override {
    last_failure_ = {};
    if (path.empty()) {
      last_failure_ = OpenFailureFromErrno(path, ENOENT);
      return nullptr;
    }
    // Another instance on the same device is refused before the device is
    // opened, so that the refusal leaves its modem lines as they are.
    int lock_fd = kLockUnavailable;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
      lock_fd = LockDeviceNumber(st.st_rdev);
      if (lock_fd == kLockHeld) {
        last_failure_ = OpenFailureFromErrno(path, EBUSY);
        errno = EBUSY;
        return nullptr;
      }
    }
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      last_failure_ = OpenFailureFromErrno(path, errno);
      if (lock_fd >= 0) close(lock_fd);
      return nullptr;
    }
    bool exclusive = false;
    auto fail = [&](OpenFailureKind kind, int error) -> std::unique_ptr<SerialDevice> {
      ReleaseLine(fd, exclusive, false, lock_fd);
      last_failure_ = OpenFailureFromErrno(path, error);
      last_failure_.kind = kind;
      return nullptr;
    };
    if (!isatty(fd)) return fail(OpenFailureKind::kNotATerminal, ENOTTY);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(OpenFailureKind::kInUse, errno);
    if (ioctl(fd, TIOCEXCL) != 0) return fail(OpenFailureKind::kOther, errno);
    exclusive = true;

    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return fail(OpenFailureKind::kLineSettingsRefused, errno);
    cfmakeraw(&tio);  // binary, no echo, no signals, no CR/LF mapping, NUL bytes kept
    tio.c_iflag &=
        ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | PARMRK | IGNPAR | ISTRIP | IGNBRK);
    tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    // VMIN 1 with O_NONBLOCK: an empty queue reads as EAGAIN, so that a read
    // of 0 bytes means end of file, the hang-up of the line.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, B9600) != 0 || cfsetospeed(&tio, B9600) != 0 ||
        tcsetattr(fd, TCSANOW, &tio) != 0) {
      return fail(OpenFailureKind::kLineSettingsRefused, errno);
    }

    // DTR and RTS held inactive. A pseudo-terminal has no modem lines and
    // answers ENOTTY (or EINVAL); that is not a failure.
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (ioctl(fd, TIOCMBIC, &lines) != 0 && errno != ENOTTY && errno != EINVAL) {
      return fail(OpenFailureKind::kLineSettingsRefused, errno);
    }

    const bool low_latency = SetLowLatency(fd);
    tcflush(fd, TCIOFLUSH);
    return std::make_unique<PosixSerialDevice>(fd, low_latency, lock_fd);
  }

  OpenFailure LastOpenFailure() const override { return last_failure_; }

  void Delay(std::uint32_t ms) override {
    timespec target{};
    clock_gettime(CLOCK_MONOTONIC, &target);
    target.tv_sec += ms / 1000;
    target.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (target.tv_nsec >= 1000000000L) {
      target.tv_sec += 1;
      target.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
    }
  }

 private:
  OpenFailure last_failure_;
};

}  // namespace

SerialPlatform& PosixSerialPlatform() {
  static PosixPlatform platform;
  return platform;
}

SerialPlatform& NativeSerialPlatform() { return PosixSerialPlatform(); }

std::string DefaultPortDevice(long long com_number) {
  return "/dev/ttyS" + std::to_string(com_number - 1);
}

}  // namespace krt
