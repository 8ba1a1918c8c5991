// Runs a check as a user without privileges, so that permission checks run
// for every user the suite runs as: root reads and writes past file modes, so
// as root the check runs in a child process that has become "nobody" first.
// Only for tests that run no threads of their own at the time (it forks).
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace krt::test {

// True when `check` returned true, run as the calling user or, as root, as
// the user and group 65534 in a child process.
inline bool AsUnprivilegedUser(const std::function<bool()>& check) {
  if (geteuid() != 0) return check();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace krt::test
