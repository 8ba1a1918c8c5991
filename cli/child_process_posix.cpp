/*
 * Starts child processes with standard input on /dev/null and standard output and error on pipes,
 * then reads those pipes, passes signals on and collects exit statuses. State keeps one entry per
 * child, and Start returns that entry's index, which Interrupt and Reap take. Entries are never
 * removed, so an index stays valid for the object's lifetime. A caller starts children, calls Wait
 * until AnyStreamOpen is false, then reaps each child.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/child_process.h"

namespace krt::cli {

struct ChildProcesses::State {
  // A pid of -1 means not running or already reaped; an out or err of -1 means that stream has
  // been closed and reported as ended.
  struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
  };
  std::vector<Child> children;
};

ChildProcesses::ChildProcesses() : state_(std::make_unique<State>()) {}

ChildProcesses::~ChildProcesses() {
  for (State::Child& c : state_->children) {
    if (c.out >= 0) close(c.out);
    if (c.err >= 0) close(c.err);
  }
}

int ChildProcesses::Start(const std::string& program, const std::vector<std::string>& args,
                          std::string& why) {
  int out[2];
  int err[2];
  // O_CLOEXEC keeps the parent's pipe ends out of later children; dup2 clears the flag on the
  // copies the child keeps as its standard streams.
  if (pipe2(out, O_CLOEXEC) != 0) {
    why = std::string("cannot make a pipe: ") + std::strerror(errno);
    return -1;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    why = std::string("cannot make a pipe: ") + std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return -1;
  }
  // Everything the child needs is made before the fork.
  std::vector<std::string> all = {"krt700"};
  // argv[0] is the fixed name, whatever path `program` holds; the path goes only to execv.
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers point into `all`, so `all` must stay unchanged until execv.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* self = program.c_str();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The child gets its own process group, so a terminal's Ctrl-C reaches only the parent, which
    // passes it on through Interrupt.
    setpgid(0, 0);
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
        dup2(err[1], STDERR_FILENO) < 0) {
      _exit(127);
    }
    execv(self, argv.data());
    _exit(127);
  }
  // Without closing the write ends here, the parent's reads would never see end of file. This runs
  // before the fork result is checked, so a failed fork also releases them.
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    why = std::string("cannot start a process: ") + std::strerror(errno);
    return -1;
  }
  state_->children.push_back({pid, out[0], err[0]});
  return static_cast<int>(state_->children.size() - 1);
}

bool ChildProcesses::AnyStreamOpen() const {
  for (const State::Child& c : state_->children) {
    if (c.out >= 0 || c.err >= 0) return true;
  }
  return false;
}

std::vector<ChildOutput> ChildProcesses::Wait(int timeout_ms) {
  std::vector<ChildOutput> outputs;
  std::vector<pollfd> fds;
  std::vector<std::pair<std::size_t, bool>> owners;  // child, is its stdout
  for (std::size_t i = 0; i < state_->children.size(); ++i) {
    const State::Child& c = state_->children[i];
    if (c.out >= 0) {
      fds.push_back({c.out, POLLIN, 0});
      owners.emplace_back(i, true);
    }
    if (c.err >= 0) {
      fds.push_back({c.err, POLLIN, 0});
      owners.emplace_back(i, false);
    }
  }
  if (fds.empty()) return outputs;
  // A timeout gives 0 and an interrupted poll gives -1; in both cases the loop below does not run
  // and the result is empty.
  const int n = poll(fds.data(), fds.size(), timeout_ms);
  for (std::size_t i = 0; n > 0 && i < fds.size(); ++i) {
    // POLLHUP and POLLERR also set revents, so a hung-up pipe is read and returns 0.
    if (fds[i].revents == 0) continue;
    const auto [index, is_out] = owners[i];
    char buffer[4096];
    // Each call reads at most 4096 bytes per stream; any rest comes in a later call.
    const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    ChildOutput output;
    output.child = index;
    output.is_out = is_out;
    // End of file or a read error closes the stream. Its ended output makes AnyStreamOpen false
    // once both streams of every child have ended.
    if (got <= 0) {
      close(fds[i].fd);
      State::Child& c = state_->children[index];
      (is_out ? c.out : c.err) = -1;
      output.ended = true;
    } else {
      output.data.assign(buffer, static_cast<std::size_t>(got));
    }
    outputs.push_back(std::move(output));
  }
  return outputs;
}

void ChildProcesses::Interrupt(std::size_t child, int sig) {
  const State::Child& c = state_->children.at(child);
  if (c.pid > 0) kill(c.pid, sig);
}

int ChildProcesses::Reap(std::size_t child) {
  State::Child& c = state_->children.at(child);
  if (c.pid < 0) return 127;
  int wstatus = 0;
  while (waitpid(c.pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  c.pid = -1;
  // For example, exit(3) gives 3, death by SIGINT (2) gives 130, and anything else gives 1.
  return WIFEXITED(wstatus)     ? WEXITSTATUS(wstatus)
         : WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus)
                                : 1;
}

}  // namespace krt::cli
