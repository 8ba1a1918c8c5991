#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/child_process.h"

extern char** environ;

namespace krt {
namespace {

double Seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The caller's environment with the changes asked for.
std::vector<std::string> ChildEnvironment(const ChildOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool changed = false;
    for (const auto& [name, value] : options.environment) {
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
          entry[name.size()] == '=') {
        changed = true;
      }
    }
    if (!changed) env.push_back(entry);
  }
  for (const auto& [name, value] : options.environment) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

// What the spawn's file actions and attributes need, released in one place.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

}  // namespace

struct ChildProcesses::State {
  struct Child {
    pid_t pid = -1;
    int in = -1;  // the caller's end of an input pipe
    int out = -1;
    int err = -1;
  };
  std::vector<Child> children;

  ChildEnd Collect(std::size_t child, int options) {
    Child& c = children.at(child);
    ChildEnd end;
    if (c.pid <= 0) return end;
    int status = 0;
    rusage usage{};
    pid_t r;
    do {
      r = wait4(c.pid, &status, options, &usage);
    } while (r < 0 && errno == EINTR);
    if (r != c.pid) return end;
    c.pid = -1;
    end.ended = true;
    if (WIFEXITED(status)) end.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
      end.signalled = true;
      end.status = 128 + WTERMSIG(status);
    }
    end.user_s = Seconds(usage.ru_utime);
    end.sys_s = Seconds(usage.ru_stime);
    return end;
  }
};

ChildProcesses::ChildProcesses() : state_(std::make_unique<State>()) {}

ChildProcesses::~ChildProcesses() {
  for (std::size_t i = 0; i < state_->children.size(); ++i) {
    State::Child& c = state_->children[i];
    CloseIfOpen(c.in);
    CloseIfOpen(c.out);
    CloseIfOpen(c.err);
    if (c.pid > 0) {
      kill(c.pid, SIGKILL);
      state_->Collect(i, 0);
    }
  }
}

int ChildProcesses::Start(const std::string& program, const std::vector<std::string>& args,
                          const ChildOptions& options, std::string& why) {
  // Pipes: [0] read end, [1] write end; the caller keeps the one that is not
  // the child's. Every descriptor made here is closed on exec; the child's
  // copies on 0, 1 and 2 are not.
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  auto close_all = [&pipes] {
    for (auto& p : pipes) {
      CloseIfOpen(p[0]);
      CloseIfOpen(p[1]);
    }
  };
  SpawnSetup setup;
  const bool on_terminal = !options.terminal.empty();
  const ChildStream* streams[3] = {&options.in, &options.out, &options.err};
  for (int fd = 0; fd < 3; ++fd) {
    if (on_terminal && fd < 2) continue;
    const ChildStream& s = *streams[fd];
    switch (s.kind) {
      case ChildStream::Kind::kInherit:
        break;
      case ChildStream::Kind::kNull:
        posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", O_RDWR, 0);
        break;
      case ChildStream::Kind::kFile: {
        // Opened here, so that a file that cannot be opened is this call's
        // error, not a child that ends at once.
        const int flags = fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
        const int file = open(s.path.c_str(), flags | O_CLOEXEC, 0644);
        if (file < 0) {
          why = SystemError("cannot open " + s.path);
          close_all();
          return -1;
        }
        pipes[fd][fd == 0 ? 0 : 1] = file;
        posix_spawn_file_actions_adddup2(&setup.actions, file, fd);
        break;
      }
      case ChildStream::Kind::kPipe:
        if (pipe2(pipes[fd], O_CLOEXEC) != 0) {
          why = SystemError("cannot make a pipe");
          close_all();
          return -1;
        }
        posix_spawn_file_actions_adddup2(&setup.actions, pipes[fd][fd == 0 ? 0 : 1], fd);
        break;
    }
  }
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (on_terminal) {
    // A session of its own, where opening the terminal makes it the
    // controlling one (the session starts before the file actions run).
    flags |= POSIX_SPAWN_SETSID;
    posix_spawn_file_actions_addopen(&setup.actions, 0, options.terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, 0, 1);
  } else if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attributes, 0);
  }
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  if (options.default_signals) {
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    flags |= POSIX_SPAWN_SETSIGDEF;
  }
  posix_spawnattr_setflags(&setup.attributes, flags);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // The child gets its three streams and nothing else: descriptors the caller
  // opened without close-on-exec (the page server's sockets, for one) would
  // otherwise live on in every slot process, holding a connection open after
  // the server closed it, and the listening port after the station ended.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif

  std::vector<std::string> argv_text{options.name.empty() ? program : options.name};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv = Pointers(argv_text);
  std::vector<std::string> env_text = ChildEnvironment(options);
  std::vector<char*> envp = Pointers(env_text);
  // Output the caller has buffered must not appear twice or out of order.
  std::fflush(nullptr);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes,
                                 argv.data(), envp.data());
  if (failed != 0) {
    errno = failed;
    why = SystemError("cannot start " + program);
    close_all();
    return -1;
  }
  State::Child child;
  child.pid = pid;
  // The caller's ends of its pipes stay; the child's ends and files go.
  if (options.in.kind == ChildStream::Kind::kPipe && !on_terminal) std::swap(child.in, pipes[0][1]);
  if (options.out.kind == ChildStream::Kind::kPipe && !on_terminal) {
    std::swap(child.out, pipes[1][0]);
  }
  if (options.err.kind == ChildStream::Kind::kPipe) std::swap(child.err, pipes[2][0]);
  close_all();
  state_->children.push_back(child);
  return static_cast<int>(state_->children.size() - 1);
}

bool ChildProcesses::AnyStreamOpen() const {
  for (const State::Child& c : state_->children) {
    if (c.out >= 0 || c.err >= 0) return true;
  }
  return false;
}

std::vector<ChildOutput> ChildProcesses::ReadOutput(int timeout_ms) {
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
  const int n = poll(fds.data(), fds.size(), timeout_ms);
  for (std::size_t i = 0; n > 0 && i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    const auto [index, is_out] = owners[i];
    char buffer[4096];
    const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    ChildOutput output;
    output.child = index;
    output.is_out = is_out;
    if (got <= 0) {
      State::Child& c = state_->children[index];
      CloseIfOpen(is_out ? c.out : c.err);
      output.ended = true;
    } else {
      output.data.assign(buffer, static_cast<std::size_t>(got));
    }
    outputs.push_back(std::move(output));
  }
  return outputs;
}

bool ChildProcesses::WriteInput(std::size_t child, const std::string& data) {
  const int fd = state_->children.at(child).in;
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // EPIPE (SIGPIPE is ignored by the callers that write)
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void ChildProcesses::CloseInput(std::size_t child) { CloseIfOpen(state_->children.at(child).in); }

void ChildProcesses::CloseOutput(std::size_t child) { CloseIfOpen(state_->children.at(child).out); }

void ChildProcesses::Interrupt(std::size_t child, int sig) {
  const State::Child& c = state_->children.at(child);
  if (c.pid > 0) kill(c.pid, sig);
}

void ChildProcesses::Kill(std::size_t child) { Interrupt(child, SIGKILL); }

ChildEnd ChildProcesses::Reap(std::size_t child) { return state_->Collect(child, 0); }

ChildEnd ChildProcesses::TryReap(std::size_t child) { return state_->Collect(child, WNOHANG); }

}  // namespace krt
