// The POSIX serial port on a real pseudo-terminal.
#include "link/serial_port.h"

#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "link/monotonic_clock.h"
#include "tests/support/pty.h"
#include "tests/support/temp_dir.h"

namespace {
// When not 0, tcsetattr fails with this error: a driver that refuses the line
// format, which no pseudo-terminal does by itself. The port code calls the C
// library through this definition, which hands every other call on.
std::atomic<int> g_refuse_line_settings{0};
}  // namespace

extern "C" int tcsetattr(int fd, int actions, const struct termios* tio) noexcept {
  if (const int error = g_refuse_line_settings.load(); error != 0) {
    errno = error;
    return -1;
  }
  using Real = int (*)(int, int, const struct termios*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsetattr"));
  return real(fd, actions, tio);
}

namespace krt {
namespace {

using test::Pty;

class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    ASSERT_EQ(OpenPort(port_, pty_.path()), rc::kOk);
  }
  void TearDown() override { ClosePort(port_); }

  // Whatever the port wrote, as seen on the master side.
  std::string Drain() {
    std::string out;
    char buf[256];
    pollfd p{pty_.master(), POLLIN, 0};
    while (poll(&p, 1, 50) > 0) {
      const ssize_t n = read(pty_.master(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  Pty pty_;
  SerialPort port_;
};

TEST_F(SerialPortTest, OpensRawAt9600Exclusively) {
  EXPECT_EQ(port_.bit_rate, 9600u);
  // Exclusive: a second open of the device by the tool fails.
  SerialPort second;
  EXPECT_EQ(OpenPort(second, pty_.path()), rc::kPortOpenFailed);
  EXPECT_FALSE(second.device);
  // The line settings, read from the master side, which shares them with the
  // terminal and which no exclusive claim keeps out.
  termios tio{};
  ASSERT_EQ(tcgetattr(pty_.master(), &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
  EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B9600));
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_cflag & CREAD, static_cast<tcflag_t>(CREAD));
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_cc[VMIN], 1);
  EXPECT_EQ(tio.c_cc[VTIME], 0);
}

// Opening a serial device raises DTR and RTS, also while another descriptor
// holds the line, and a privileged process gets past TIOCEXCL; so a second
// instance must be refused before it opens the device at all. The device's
// opens are watched with inotify; once the first has closed, the second opens
// it (which shows that the watch sees opens).
TEST_F(SerialPortTest, ASecondInstanceIsRefusedWithoutOpeningTheDevice) {
  if (access("/run/lock", W_OK) != 0 && access("/var/lock", W_OK) != 0) {
    GTEST_SKIP() << "no writable lock directory";
  }
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, pty_.path().c_str(), IN_OPEN), 0);
  auto opens = [watch] {
    int count = 0;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = read(watch, buf, sizeof buf)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        if (event->mask & IN_OPEN) ++count;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count;
  };

  SerialPort second;
  EXPECT_EQ(OpenPort(second, pty_.path()), rc::kPortOpenFailed);
  EXPECT_FALSE(second.device);
  EXPECT_EQ(opens(), 0);

  ClosePort(port_);
  EXPECT_EQ(OpenPort(second, pty_.path()), rc::kOk);
  EXPECT_GE(opens(), 1);
  ClosePort(second);
  close(watch);
}

// The same across processes, as two instances of the tool are: the lock is
// the system's, not this process's. The other instance is a child process
// that tries to open the line while this one holds it, and once more after
// this one has let go.
TEST_F(SerialPortTest, AnInstanceInAnotherProcessIsRefusedWithoutOpeningTheDevice) {
  if (access("/run/lock", W_OK) != 0 && access("/var/lock", W_OK) != 0) {
    GTEST_SKIP() << "no writable lock directory";
  }
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, pty_.path().c_str(), IN_OPEN), 0);
  auto opens = [watch] {
    int count = 0;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = read(watch, buf, sizeof buf)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        if (event->mask & IN_OPEN) ++count;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count;
  };
  // The other process's OpenPort: 0 opened, 1 refused, 2 anything else.
  const std::string path = pty_.path();
  auto open_elsewhere = [&path] {
    const pid_t pid = fork();
    if (pid == 0) {
      SerialPort other;
      const ResultCode r = OpenPort(other, path);
      if (r == rc::kOk) ClosePort(other);
      _exit(r == rc::kOk ? 0 : r == rc::kPortOpenFailed ? 1 : 2);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  EXPECT_EQ(open_elsewhere(), 1);
  EXPECT_EQ(opens(), 0);
  ClosePort(port_);
  EXPECT_EQ(open_elsewhere(), 0);
  EXPECT_GE(opens(), 1);
  close(watch);
}

TEST_F(SerialPortTest, BytesGoOutUnchanged) {
  const std::uint8_t data[] = {0x10, 0x02, 0x00, 0x0D, 0x0A, 0x11, 0x13, 0xFF, 0x10, 0x03};
  ASSERT_EQ(WriteBytes(port_, data, sizeof data), rc::kOk);
  EXPECT_EQ(Drain(), std::string(reinterpret_cast<const char*>(data), sizeof data));
}

TEST_F(SerialPortTest, AWaitingByteComesAtOnceEvenWithDeadlineZero) {
  const char bytes[] = {'\x00', '\r', '\x11'};
  pty_.Send(bytes, sizeof bytes);
  ASSERT_TRUE(pty_.WaitForInput(sizeof bytes, 5000));
  std::uint8_t b = 0xEE;
  ASSERT_EQ(ReadByte(port_, b, 0), rc::kOk);
  EXPECT_EQ(b, 0x00);  // NUL bytes are kept
  ASSERT_EQ(ReadByte(port_, b, 0), rc::kOk);
  EXPECT_EQ(b, '\r');  // no CR/LF translation
  ASSERT_EQ(ReadByte(port_, b, 0), rc::kOk);
  EXPECT_EQ(b, 0x11);  // XON is data
  EXPECT_EQ(ReadByte(port_, b, 0), rc::kReadTimeout);
}

TEST_F(SerialPortTest, PurgeDropsWhatArrivedBefore) {
  pty_.Send("abc", 3);
  ASSERT_TRUE(pty_.WaitForInput(3, 5000));
  std::uint8_t b = 0;
  ASSERT_EQ(ReadByte(port_, b, 100), rc::kOk);  // 'a'; "bc" wait in the port's buffer
  EXPECT_EQ(pty_.Waiting(), 0);
  pty_.Send("de", 2);  // and these in the terminal's input
  ASSERT_TRUE(pty_.WaitForInput(2, 5000));
  PurgeInput(port_);
  EXPECT_EQ(pty_.Waiting(), 0);
  pty_.Send("z", 1);
  ASSERT_EQ(ReadByte(port_, b, 500), rc::kOk);
  EXPECT_EQ(b, 'z');
}

TEST_F(SerialPortTest, SetBitRateChangesOnlyTheRate) {
  ASSERT_EQ(SetBitRate(port_, 115200), rc::kOk);
  EXPECT_EQ(port_.bit_rate, 115200u);
  // 0 and rates termios cannot express are refused; the recorded rate stays.
  EXPECT_EQ(SetBitRate(port_, 0), rc::kPortOpenFailed);
  EXPECT_EQ(SetBitRate(port_, 12345), rc::kPortOpenFailed);
  EXPECT_EQ(port_.bit_rate, 115200u);
}

// Read system calls this thread has made, from its I/O accounting; the one
// read that fetches the figure counts after it, so each call adds one.
std::int64_t ReadCalls() {
  const int fd = open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  const char* at = n > 0 ? std::strstr(text, "syscr: ") : nullptr;
  return at != nullptr ? std::atoll(at + 7) : -1;
}

// An answer comes in pieces, as a line delivers it; each piece costs one read
// call. After a purge, or a read that left nothing behind, the port waits in
// poll for the next piece instead of first trying a read that would find
// nothing. Each piece is sent once the reader has taken every byte before it,
// so that no two pieces can meet in the terminal's input.
TEST_F(SerialPortTest, EachPieceThatArrivesCostsOneRead) {
  if (ReadCalls() < 0) GTEST_SKIP() << "no /proc/thread-self/io";
  // A ProgramFlash answer frame, in four pieces.
  const std::string frame("\x10\x02\x90\x06h\x00\x01\x04\x00\x10\x10\x10\x03\x7b", 14);
  const std::size_t cuts[] = {0, 3, 6, 9, 14};
  PurgeInput(port_);
  std::atomic<std::size_t> taken{0};
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
      while (taken.load() < cuts[i]) {
        if (stop.load()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      pty_.Send(frame.data() + cuts[i], cuts[i + 1] - cuts[i]);
    }
  });
  const std::int64_t before = ReadCalls();
  const std::int64_t own = ReadCalls() - before;  // what ReadCalls itself costs
  std::string got;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    std::uint8_t b = 0;
    if (ReadByte(port_, b, 5000) != rc::kOk) break;
    got.push_back(static_cast<char>(b));
    taken.store(got.size());
  }
  const std::int64_t reads = ReadCalls() - before - 2 * own;
  stop.store(true);
  sender.join();
  EXPECT_EQ(got, frame);
  EXPECT_EQ(reads, 4);
}

// The cases that wait out real time, grouped.
TEST_F(SerialPortTest, DeadlinesAreBoundsAndAGoneDeviceEndsAtOnce) {
  std::uint8_t b = 0;
  std::uint64_t start = MonotonicMs();
  EXPECT_EQ(ReadByte(port_, b, 200), rc::kReadTimeout);
  std::uint64_t took = MonotonicMs() - start;
  EXPECT_GT(took, 200u);
  EXPECT_LT(took, 1000u);

  // A slow sender: a byte arriving within the deadline is read.
  std::thread sender([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pty_.Send("x", 1);
  });
  EXPECT_EQ(ReadByte(port_, b, 1000), rc::kOk);
  EXPECT_EQ(b, 'x');
  sender.join();

  start = MonotonicMs();
  Delay(300);
  EXPECT_GE(MonotonicMs() - start, 300u);

  // The other side closes: the device has gone, reported at once.
  pty_.CloseMaster();
  start = MonotonicMs();
  EXPECT_EQ(ReadByte(port_, b, 5000), rc::kDeviceGone);
  EXPECT_LT(MonotonicMs() - start, 2500u);  // not the deadline
}

TEST(SerialPort, MissingDevicesAndNonTerminalsAreRefusedWithTheirCause) {
  struct Case {
    const char* path;
    OpenFailureKind cause;
  };
  for (const Case& c :
       {Case{"/dev/ttyS-1", OpenFailureKind::kNoDevice},
        Case{"/nonexistent/tty", OpenFailureKind::kNoDevice}, Case{"", OpenFailureKind::kNoDevice},
        Case{"/dev/null", OpenFailureKind::kNotATerminal}, Case{"/tmp", OpenFailureKind::kOther}}) {
    SerialPort port;
    EXPECT_EQ(OpenPort(port, c.path), rc::kPortOpenFailed) << c.path;
    EXPECT_FALSE(port.device) << c.path;
    EXPECT_EQ(LastOpenFailure().kind, c.cause) << c.path;
    EXPECT_EQ(LastOpenFailure().path, c.path);
  }
  // COM<n> without a device of its own is the n-th serial device of Linux.
  EXPECT_EQ(DefaultPortDevice(1), "/dev/ttyS0");
  EXPECT_EQ(DefaultPortDevice(19), "/dev/ttyS18");
  EXPECT_EQ(DefaultPortDevice(2147483648LL), "/dev/ttyS2147483647");  // past the end of int
  // A successful open forgets the cause of the one before.
  test::Pty pty;
  SerialPort port;
  ASSERT_EQ(OpenPort(port, pty.path()), rc::kOk);
  EXPECT_EQ(LastOpenFailure().kind, OpenFailureKind::kNone);
  SerialPort second;
  EXPECT_EQ(OpenPort(second, pty.path()), rc::kPortOpenFailed);
  EXPECT_EQ(LastOpenFailure().kind, OpenFailureKind::kInUse);
  EXPECT_EQ(DescribeOpenFailure(LastOpenFailure(), "COM2"),
            "COM2 is " + pty.path() + ": in use by another program.");
}

TEST(SerialPort, ARefusedLineFormatHandsTheExclusiveModeBack) {
  test::Pty pty;
  ASSERT_TRUE(pty.ok());
  // Another descriptor holds the terminal, as the simulator's own does: the
  // exclusive mode belongs to the terminal and would outlive the failed open.
  const int other = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(other, 0) << std::strerror(errno);
  SerialPort port;
  g_refuse_line_settings = EINVAL;
  const ResultCode r = OpenPort(port, pty.path());
  g_refuse_line_settings = 0;
  EXPECT_EQ(r, rc::kPortOpenFailed);
  EXPECT_EQ(LastOpenFailure().kind, OpenFailureKind::kLineSettingsRefused);
  EXPECT_EQ(LastOpenFailure().error, EINVAL);

  // Left exclusive, the terminal would refuse every later open by an
  // ordinary user; root passes, so the flag itself is read.
  int exclusive = -1;
  ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  close(other);
  EXPECT_EQ(OpenPort(port, pty.path()), rc::kOk);
}

TEST(OpenFailureText, NamesThePortTheDeviceAndWhatToDo) {
  struct Case {
    OpenFailure failure;
    const char* port;
    const char* text;
  };
  const Case cases[] = {
      {{OpenFailureKind::kPermissionDenied, "/dev/ttyUSB0", EACCES, "dialout"},
       "COM3",
       "COM3 is /dev/ttyUSB0: permission denied. Add your user to the group 'dialout' and log "
       "in again."},
      // A node owned by root's group: joining it is no advice to give.
      {{OpenFailureKind::kPermissionDenied, "/dev/ttyS0", EACCES, "root"},
       "COM1",
       "COM1 is /dev/ttyS0: permission denied."},
      {{OpenFailureKind::kNoDevice, "/dev/ttyUSB1", ENOENT, ""},
       "COM4",
       "COM4 is /dev/ttyUSB1: no such device. Check that the adapter is plugged in and that the "
       "port names it."},
      {{OpenFailureKind::kNotATerminal, "/tmp/x", ENOTTY, ""},
       "/tmp/x",
       "/tmp/x: not a serial device."},
      {{OpenFailureKind::kLineSettingsRefused, "/dev/ttyACM0", EINVAL, ""},
       "COM2",
       "COM2 is /dev/ttyACM0: the driver refused the line settings (Invalid argument)."},
      {{OpenFailureKind::kNoDevice, "", ENOENT, ""},
       "COM99999999999999999999",
       "COM99999999999999999999: no such device. Check that the adapter is plugged in and that "
       "the port names it."},
      // Windows opens COM3 as \\.\COM3; its users write COM3, so that is the
      // name the text gives. A port mapped elsewhere still names both.
      {{OpenFailureKind::kNoDevice, "\\\\.\\COM3", ENOENT, ""},
       "COM3",
       "COM3: no such device. Check that the adapter is plugged in and that the port names it."},
      {{OpenFailureKind::kInUse, "\\\\.\\COM21", EBUSY, ""},
       "COM2",
       "COM2 is \\\\.\\COM21: in use by another program."},
      {{OpenFailureKind::kInUse, "\\\\.\\COM21", EBUSY, ""},
       "\\\\.\\COM21",
       "\\\\.\\COM21: in use by another program."},
      {{}, "COM1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DescribeOpenFailure(c.failure, c.port), c.text);
}

TEST(OpenFailureText, PermissionDeniedNamesTheGroupOwningTheNode) {
  test::TempDir dir;
  const std::string node = dir.path() + "/ttyUSB0";
  std::ofstream(node) << "";
  const OpenFailure f = OpenFailureFromErrno(node, EACCES);
  EXPECT_EQ(f.kind, OpenFailureKind::kPermissionDenied);
  const group* own = getgrgid(getegid());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(f.group, own->gr_name);
  EXPECT_EQ(OpenFailureFromErrno(node, EBUSY).kind, OpenFailureKind::kInUse);
  EXPECT_EQ(OpenFailureFromErrno(node, EIO).kind, OpenFailureKind::kNoDevice);
}

}  // namespace
}  // namespace krt
