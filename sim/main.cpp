// krt700-sim: the simulated probe loader on a pseudo-terminal. It prints the
// device path as its first line and answers there until SIGINT or SIGTERM (or
// until its standard input closes, with --stdin-lifetime).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/termios_rates.h"
#include "platform/command_line.h"
#include "sim/simulator.h"

namespace {

using krt::sim::LineMessage;
using krt::sim::MessageKind;
using krt::sim::SimulatorOptions;

// The exit status for a rejected command line; 1 is used for failures at run time.
constexpr int kBadOptions = 2;

const char kUsage[] =
    "usage: krt700-sim [options]\n"
    "Simulates the KRT700 probe loader on a pseudo-terminal. The first line of\n"
    "output is the device path to open; the simulator runs until SIGINT/SIGTERM.\n"
    "\n"
    "  --rate N              start rate in bit/s (9600, 19200, 38400, 57600, 115200;\n"
    "                        default 9600)\n"
    "  --serial TEXT         serial number (default 12345678; 8 or 10 characters)\n"
    "  --loader-word N       loader version word (default 102)\n"
    "  --firmware-version N  start with firmware N (1-255) programmed\n"
    "  --logic-version N     start with logic N (1-999) programmed\n"
    "  --firmware-word N     report this firmware word instead of the programmed one\n"
    "  --logic-word N        report this logic word instead of the programmed one\n"
    "  --device-type N       logic device type byte (default 19)\n"
    "  --pace                send at the line rate (10 bits a byte)\n"
    "  --process-delay MS    wait MS milliseconds before each answer\n"
    "  --answer-rate N       answer every speed change with rate N and move there\n"
    "  --max-rate N          the highest rate the loader moves to (default 115200)\n"
    "  --link PATH           keep a symbolic link PATH to the device\n"
    "  --state FILE          load the probe's state from FILE, save it there on stop\n"
    "                        and after each firmware start\n"
    "  --fault FAULT         inject a fault, e.g. drop:at=3, status:at=2,code=104,\n"
    "                        silent:at=10 (repeatable; see sim/README.md)\n"
    "  --stats FILE          on stop, write the line's counters to FILE (bytes both\n"
    "                        ways, frames, pacing lateness), one name=value a line\n"
    "  --log                 one line a message received, on standard error\n"
    "  --stdin-lifetime      also stop when standard input is closed\n"
    "  --probes FILE         a bench: the probes of FILE take turns on the line, one\n"
    "                        a line: serial firmware-version logic-version\n"
    "                        [leave-ms=MS] [FAULT...] (see sim/README.md)\n"
    "  --swap-ms MS          with --probes: silence between two probes (default 0)\n"
    "  --help                this text\n";

// The counters of the line as name=value lines; false when the file cannot
// be written.
bool WriteStats(const std::string& path, const krt::sim::LineStats& s) {
  // Truncates any existing file; nothing is written when it cannot be opened.
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const struct {
    const char* name;
    long long value;
  } rows[] = {
      {"bytes_received", static_cast<long long>(s.bytes_received)},
      {"bytes_sent", static_cast<long long>(s.bytes_sent)},
      {"frames_received", static_cast<long long>(s.frames_received)},
      {"speed_probes", static_cast<long long>(s.speed_probes)},
      {"speed_changes", static_cast<long long>(s.speed_changes)},
      {"requests", static_cast<long long>(s.requests)},
      {"answers", static_cast<long long>(s.answers)},
      {"paced_chunks", static_cast<long long>(s.paced_chunks)},
      {"chunk_late_ns_total", static_cast<long long>(s.chunk_late_ns_total)},
      {"chunk_late_ns_max", static_cast<long long>(s.chunk_late_ns_max)},
      {"paced_answers", static_cast<long long>(s.paced_answers)},
      {"answer_late_ns_total", static_cast<long long>(s.answer_late_ns_total)},
      {"answer_late_ns_max", static_cast<long long>(s.answer_late_ns_max)},
      {"realtime", s.realtime ? 1 : 0},
  };
  // One name=value line per counter, in table order; realtime is written as 1 or 0.
  for (const auto& row : rows) std::fprintf(f, "%s=%lld\n", row.name, row.value);
  // The tool's turnaround: from an answer's last byte to its next request's
  // first one.
  const krt::sim::Spread turn = krt::sim::SpreadOf(s.turnaround_ns);
  // The turnaround figures come from SpreadOf, which sorts a copy of the samples; with no samples,
  // all of them print as their defaults.
  std::fprintf(f, "turnaround_count=%zu\nturnaround_ns_median=%lld\nturnaround_ns_p99=%lld\n",
               turn.count, static_cast<long long>(turn.median), static_cast<long long>(turn.p99));
  std::fprintf(f, "turnaround_ns_max=%lld\nturnaround_ns_total=%lld\n",
               static_cast<long long>(turn.max), static_cast<long long>(turn.total));
  // A write error is taken from the stream before closing, and a failed fclose also counts as
  // failure, since buffered lines are flushed there.
  const bool written = std::ferror(f) == 0;
  return std::fclose(f) == 0 && written;
}

// Every bad option ends the process at once with status 2, so the parsing below never continues
// past an error.
[[noreturn]] void BadOption(const std::string& text) {
  std::fprintf(stderr, "krt700-sim: %s (see --help)\n", text.c_str());
  std::exit(kBadOptions);
}

// Decimal or 0x-hexadecimal, capped at max. The empty and leading-minus checks stop strtoul from
// giving 0 for "" or wrapping "-1" to a huge value.
unsigned long Number(const char* option, const char* text, unsigned long max) {
  errno = 0;
  char* end = nullptr;
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const unsigned long v = std::strtoul(text, &end, hex ? 16 : 10);
  // text[0] is tested first, so text[1] is never read past the end of an empty string.
  if (text[0] == '\0' || text[0] == '-' || *end != '\0' || errno != 0 || v > max) {
    BadOption(std::string("bad value for --") + option + ": '" + text + "'");
  }
  return v;
}

// Numbers above 115200 are rejected by Number itself; smaller ones must be exactly one of the five
// loader rates.
std::uint32_t LoaderRate(const char* option, const char* text) {
  const unsigned long v = Number(option, text, 115200);
  for (std::uint32_t r : {9600u, 19200u, 38400u, 57600u, 115200u}) {
    if (v == r) return r;
  }
  // BadOption does not return, so this function needs no return statement after it.
  BadOption(std::string("--") + option + " must be 9600, 19200, 38400, 57600 or 115200");
}

void LogProbe(const krt::sim::ProbeEvent& e) {
  const std::string serial = krt::sim::EscapeSerial(e.serial_number);
  if (e.kind == krt::sim::ProbeEvent::Kind::kOn) {
    // Probe indices are shown counting from 1, and the serial is escaped so that control bytes
    // cannot reach the terminal.
    std::fprintf(stderr, "krt700-sim: probe %zu '%s' on the line\n", e.index + 1, serial.c_str());
  } else {
    std::fprintf(stderr, "krt700-sim: probe %zu '%s' off the line: %s\n", e.index + 1,
                 serial.c_str(), e.why.c_str());
  }
}

void LogMessage(const LineMessage& m) {
  std::string line;
  char part[96];
  switch (m.kind) {
    case MessageKind::kSpeedProbe:
      std::snprintf(part, sizeof part, "speed probe at %u bit/s", m.rate);
      line = part;
      break;
    case MessageKind::kSpeedChange: {
      const auto& p = m.payload;
      // Payload bytes 1 to 4 hold the asked rate, most significant first: 00 01 C2 00 gives
      // 115200.
      const unsigned asked =
          (unsigned{p[1]} << 24) | (unsigned{p[2]} << 16) | (unsigned{p[3]} << 8) | p[4];
      std::snprintf(part, sizeof part, "speed change to %u at %u bit/s", asked, m.rate);
      line = part;
      break;
    }
    case MessageKind::kOtherLink:
    case MessageKind::kRequest: {
      if (m.kind == MessageKind::kRequest && !m.payload.empty()) {
        const unsigned code = m.payload[0];
        // The code is also shown as a character when it is printable ASCII, otherwise as '?'.
        std::snprintf(part, sizeof part, "request %u '%c' seq %d at %u bit/s, %zu bytes:", code,
                      code >= 0x20 && code < 0x7F ? static_cast<char>(code) : '?', m.sequence(),
                      m.rate, m.payload.size());
      } else {
        std::snprintf(part, sizeof part, "%s at %u bit/s, %zu bytes:",
                      m.kind == MessageKind::kRequest ? "empty request" : "link message", m.rate,
                      m.payload.size());
      }
      line = part;
      // At most 16 payload bytes are shown in hex, then "..." when more follow.
      const std::size_t shown = std::min<std::size_t>(m.payload.size(), 16);
      for (std::size_t i = 0; i < shown; ++i) {
        std::snprintf(part, sizeof part, " %02X", m.payload[i]);
        line += part;
      }
      if (shown < m.payload.size()) line += " ...";
      break;
    }
  }
  std::fprintf(stderr, "krt700-sim: %s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  SimulatorOptions options;
  std::string stats_path;
  bool log = false;
  bool stdin_lifetime = false;
  std::string probes_path;
  // Set only when --swap-ms appears, so that even --swap-ms 0 without --probes is refused.
  bool swap_given = false;
  // The options a bench's file gives for each probe instead.
  std::string probe_option;
  krt::CommandLine line(argc, argv);
  while (line.Next()) {
    const std::string& name = line.Name();
    // Anything that is not an option is fatal; a word that starts with '-' is reported as an
    // unknown option rather than as an argument.
    if (!line.IsOption()) {
      if (name.size() > 1 && name[0] == '-') BadOption("unknown option '" + name + "'");
      BadOption("unexpected argument '" + name + "'");
    }
    std::string v;
    // The value of an option that takes one.
    const auto value = [&]() -> const char* {
      if (!line.Value(v)) BadOption(name + " needs a value");
      return v.c_str();
    };
    const auto flag = [&](bool& out) {
      if (!line.Flag(out)) BadOption(name + " takes no value");
    };
    if (name == "--rate") {
      options.rate = LoaderRate("rate", value());
    } else if (name == "--probes") {
      probes_path = value();
    } else if (name == "--swap-ms") {
      // Up to 86,400,000 ms; the cast to 32 bits cannot truncate at that cap.
      options.swap_ms = static_cast<std::uint32_t>(Number("swap-ms", value(), 86'400'000));
      swap_given = true;
    } else if (name == "--serial") {
      // Records the last per-probe option given, so the check against --probes can name it.
      probe_option = name;
      // The length is checked on the text value() just filled into v, which is then copied.
      if (std::strlen(value()) > 64) BadOption("--serial is longer than 64 characters");
      options.model.serial_number = v;
    } else if (name == "--loader-word") {
      options.model.loader_word =
          static_cast<std::uint16_t>(Number("loader-word", value(), 0xFFFF));
    } else if (name == "--firmware-version") {
      probe_option = name;
      options.model.firmware_version =
          static_cast<std::uint8_t>(Number("firmware-version", value(), 255));
    } else if (name == "--logic-version") {
      probe_option = name;
      options.model.logic_version =
          static_cast<std::uint16_t>(Number("logic-version", value(), 999));
    } else if (name == "--firmware-word") {
      options.model.firmware_word =
          static_cast<std::uint16_t>(Number("firmware-word", value(), 0xFFFF));
    } else if (name == "--logic-word") {
      options.model.logic_word = static_cast<std::uint16_t>(Number("logic-word", value(), 0xFFFF));
    } else if (name == "--device-type") {
      options.model.device_type = static_cast<std::uint8_t>(Number("device-type", value(), 255));
    } else if (name == "--pace") {
      flag(options.pace);
    } else if (name == "--process-delay") {
      options.process_delay_ms =
          static_cast<std::uint32_t>(Number("process-delay", value(), 600000));
    } else if (name == "--answer-rate") {
      // Any rate up to 4,000,000 that TermiosSpeedForRate maps to a speed is allowed, not only the
      // five loader rates.
      const auto rate = static_cast<std::uint32_t>(Number("answer-rate", value(), 4000000));
      speed_t speed = 0;
      if (!krt::TermiosSpeedForRate(rate, speed)) {
        BadOption("--answer-rate " + v + " is not a rate a serial line takes");
      }
      options.answer_rate = rate;
    } else if (name == "--max-rate") {
      options.max_rate = LoaderRate("max-rate", value());
    } else if (name == "--link") {
      options.link_path = value();
    } else if (name == "--state") {
      options.state_path = value();
    } else if (name == "--fault") {
      std::string why;
      const std::optional<krt::sim::Fault> f = krt::sim::ParseFault(value(), &why);
      if (!f) BadOption("bad --fault '" + v + "': " + why);
      options.faults.push_back(*f);
    } else if (name == "--stats") {
      stats_path = value();
    } else if (name == "--log") {
      flag(log);
    } else if (name == "--stdin-lifetime") {
      flag(stdin_lifetime);
    } else if (name == "--help") {
      // flag still rejects "--help=x"; the usage text is then printed and the program exits at
      // once, ignoring any options after it.
      bool help = false;
      flag(help);
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      BadOption("unknown option '" + name + "'");
    }
  }
  // Checked after the loop, so the two options may appear in either order.
  if (options.rate > options.max_rate) BadOption("--rate is above --max-rate");
  if (probes_path.empty()) {
    if (swap_given) BadOption("--swap-ms needs --probes");
  } else {
    // With --probes, each probe's serial and versions come from the file, so these options, and
    // --state, are refused.
    if (!probe_option.empty()) BadOption(probe_option + " does not go with --probes");
    if (!options.state_path.empty()) BadOption("--state does not go with --probes");
    std::string why;
    if (!krt::sim::LoadProbesFile(probes_path, options.probes, &why)) {
      BadOption("bad --probes file '" + probes_path + "': " + why);
    }
  }
  // Without --log, no callbacks are set, and nothing is printed per message.
  if (log) {
    options.on_message = LogMessage;
    options.on_probe = LogProbe;
  }

  // The stop signals are taken through a descriptor; blocking them before the
  // line thread starts keeps them off that thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A write to a closed pipe then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // SIGHUP is in the set too, so a hangup of the terminal stops the simulator cleanly like SIGINT
  // and SIGTERM.
  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::fprintf(stderr, "krt700-sim: cannot take signals: %s\n", std::strerror(errno));
    return 1;
  }

  krt::sim::Simulator simulator(options);
  std::string error;
  if (!simulator.Start(&error)) {
    std::fprintf(stderr, "krt700-sim: %s\n", error.c_str());
    return 1;
  }
  // The device path is printed only after Start succeeds and is flushed at once, so a parent
  // reading the first line can open the device.
  std::printf("%s\n", simulator.DevicePath().c_str());
  std::fflush(stdout);

  for (;;) {
    pollfd p[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // Standard input is polled only with --stdin-lifetime; a poll error other than EINTR also ends
    // the loop and stops the simulator.
    if (poll(p, stdin_lifetime ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents != 0) break;
    if (stdin_lifetime && p[1].revents != 0) {
      char scratch[256];
      const ssize_t n = read(STDIN_FILENO, scratch, sizeof scratch);
      // Input is read and thrown away; end of file, or a read error other than EINTR or EAGAIN,
      // stops the simulator.
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
  }
  // Stats are written even when Stop fails; a failed write returns 1 whatever Stop gave.
  close(signal_fd);
  const bool stopped = simulator.Stop(&error);
  if (!stopped) std::fprintf(stderr, "krt700-sim: %s\n", error.c_str());
  if (!stats_path.empty() && !WriteStats(stats_path, simulator.Stats())) {
    std::fprintf(stderr, "krt700-sim: cannot write %s: %s\n", stats_path.c_str(),
                 std::strerror(errno));
    return 1;
  }
  return stopped ? 0 : 1;
}
