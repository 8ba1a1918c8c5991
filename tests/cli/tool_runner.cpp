#include "tests/cli/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/child_process.h"

namespace krt::test {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

std::vector<std::string> ToolRun::OutLines() const { return SplitLines(out); }
std::vector<std::string> ToolRun::ErrLines() const { return SplitLines(err); }

void WriteSettings(const std::string& config_home, const std::string& text) {
  std::filesystem::create_directories(config_home + "/Kelvaro");
  std::ofstream(config_home + "/Kelvaro/Tovlane.ini", std::ios::trunc) << text;
}

ToolRun RunKrt700(const std::vector<std::string>& args, const ToolSetup& setup) {
  ToolRun run;
  ChildOptions options;
  // The settings directory of its own; none at all (nor a home) when empty.
  options.environment = {{"XDG_CONFIG_HOME", std::nullopt}};
  if (setup.config_home.empty()) {
    options.environment.emplace_back("HOME", std::nullopt);
  } else {
    options.environment.emplace_back("XDG_CONFIG_HOME", setup.config_home);
  }
  int master = -1;
  int slave = -1;
  if (setup.terminal) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
    options.terminal = ptsname(master);
    // The terminal as a user's: line editing and CR LF output. Set here, and
    // this side kept open until the child has it, so that the settings stay.
    slave = open(options.terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
      close(master);
      return run;
    }
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON;
    t.c_iflag |= ICRNL;
    tcsetattr(slave, TCSANOW, &t);
  }
  ChildProcesses processes;
  std::string why;
  const int started = processes.Start(KRT700_EXE, args, options, why);
  if (slave >= 0) close(slave);
  if (started < 0) {
    if (master >= 0) close(master);
    run.exit_status = 127;
    return run;
  }
  const std::size_t child = static_cast<std::size_t>(started);
  bool out_open = true;
  bool err_open = true;
  if (setup.close_output) {
    // The reader of standard output goes: the pipe's end, or the terminal's.
    if (setup.terminal) {
      close(master);
      master = -1;
    } else {
      processes.CloseOutput(child);
    }
    out_open = false;
  }
  if (master >= 0 && !setup.typed.empty()) {
    if (write(master, setup.typed.data(), setup.typed.size()) < 0) {
      // the child sees no answer and takes it as No
    }
  }

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(setup.timeout_ms);
  std::size_t next_keys = 0;
  std::size_t searched = 0;  // where the next key's text is looked for from
  while (out_open || err_open) {
    if (master >= 0 && next_keys < setup.type_when.size()) {
      const auto& [text, keys] = setup.type_when[next_keys];
      const std::size_t at = run.out.find(text, searched);
      if (at != std::string::npos && write(master, keys.data(), keys.size()) >= 0) {
        searched = at + text.size();
        ++next_keys;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      processes.Kill(child);
      break;
    }
    // Standard output is a pipe among the child's outputs, or the terminal's
    // other side, read here between short waits for standard error.
    for (const ChildOutput& o : processes.ReadOutput(master >= 0 ? 0 : 100)) {
      if (o.ended) {
        (o.is_out ? out_open : err_open) = false;
      } else {
        (o.is_out ? run.out : run.err) += o.data;
      }
    }
    if (master >= 0 && out_open) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) {
          run.out.append(buffer, static_cast<std::size_t>(n));
        } else {
          // The end of the terminal once the child has gone (EIO).
          out_open = false;
        }
      }
    } else if (master >= 0 && err_open) {
      usleep(20000);
    }
  }
  if (master >= 0) close(master);
  const ChildEnd end = processes.Reap(child);
  run.exit_status = end.status;
  return run;
}

}  // namespace krt::test
