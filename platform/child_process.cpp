/*
 * Starts a program with posix_spawn and collects its end with wait4. SpawnChild puts the given
 * descriptors on the child's standard input, output and error, and can give the child a process
 * group of its own. WaitChild blocks until the end, and TryWaitChild only checks for it.
 */
#include "platform/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace krt {
namespace {

double Seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

ChildEnd Collect(pid_t pid, int options) {
  ChildEnd end;
  int status = 0;
  rusage usage{};
  pid_t r;
  do {
    r = wait4(pid, &status, options, &usage);
  } while (r < 0 && errno == EINTR);
  // TryWaitChild on a running child gets 0 from wait4, and an error gets -1; both leave ended
  // false.
  if (r != pid) return end;
  end.ended = true;
  if (WIFEXITED(status)) end.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    end.signalled = true;
    // A death by signal reports 128 plus the signal's number, as a shell does: SIGKILL (9) gives
    // 137.
    end.status = 128 + WTERMSIG(status);
  }
  end.user_s = Seconds(usage.ru_utime);
  end.sys_s = Seconds(usage.ru_stime);
  return end;
}

}  // namespace

pid_t SpawnChild(const std::string& program, const std::vector<std::string>& args,
                 const ChildStreams& streams, const std::string& name) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams.in >= 0) posix_spawn_file_actions_adddup2(&actions, streams.in, 0);
  if (streams.out >= 0) posix_spawn_file_actions_adddup2(&actions, streams.out, 1);
  if (streams.err >= 0) posix_spawn_file_actions_adddup2(&actions, streams.err, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (streams.own_process_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's own process id its group id.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  std::vector<std::string> all{name.empty() ? program : name};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int failed =
      posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    // posix_spawn returns its error instead of setting errno, so the error is copied into errno
    // for the caller.
    errno = failed;
    return -1;
  }
  return pid;
}

ChildEnd WaitChild(pid_t pid) { return Collect(pid, 0); }

ChildEnd TryWaitChild(pid_t pid) { return Collect(pid, WNOHANG); }

}  // namespace krt
