// Prints the modem control lines of a serial device as its driver holds them,
// read with TIOCMGET: "DTR=0 RTS=0 CTS=1 DSR=1 CD=1".
//
//   modem_lines DEVICE
//
// Opening a serial device raises DTR and RTS in the kernel's tty layer, even
// for a second descriptor of a line another program holds; a reader that
// opened the device would see its own doing. So when a process holds DEVICE
// open, the helper takes a duplicate of that process's descriptor
// (pidfd_getfd, which opens nothing) and asks on it, and says "held by PID".
// Only when nobody holds the device does it open the device itself ("opened").
// Built static for the test machine, which has no C library of its own.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// A descriptor of another process that refers to the device `rdev`, taken
// over with pidfd_getfd; -1 when no process holds it. `holder` gets the pid.
static int TakeHeldDescriptor(dev_t rdev, int* holder) {
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  const pid_t self = getpid();
  struct dirent* p;
  int result = -1;
  while (result < 0 && (p = readdir(proc)) != NULL) {
    const int pid = atoi(p->d_name);
    if (pid <= 0 || pid == self) continue;
    char dir_path[64];
    snprintf(dir_path, sizeof dir_path, "/proc/%d/fd", pid);
    DIR* fds = opendir(dir_path);
    if (!fds) continue;
    struct dirent* f;
    while ((f = readdir(fds)) != NULL) {
      const int fd = atoi(f->d_name);
      if (f->d_name[0] < '0' || f->d_name[0] > '9') continue;
      char fd_path[96];
      snprintf(fd_path, sizeof fd_path, "%s/%d", dir_path, fd);
      struct stat st;
      // stat follows the magic link to the open file without opening it.
      if (stat(fd_path, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != rdev) continue;
      const int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
      if (pidfd < 0) continue;
      result = (int)syscall(SYS_pidfd_getfd, pidfd, fd, 0);
      close(pidfd);
      if (result >= 0) {
        *holder = pid;
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return result;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: modem_lines DEVICE\n");
    return 2;
  }
  struct stat st;
  if (stat(argv[1], &st) != 0 || !S_ISCHR(st.st_mode)) {
    fprintf(stderr, "modem_lines: %s: not a character device\n", argv[1]);
    return 1;
  }
  int holder = 0;
  int fd = TakeHeldDescriptor(st.st_rdev, &holder);
  if (fd < 0) fd = open(argv[1], O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    fprintf(stderr, "modem_lines: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  int lines = 0;
  if (ioctl(fd, TIOCMGET, &lines) != 0) {
    fprintf(stderr, "modem_lines: %s: TIOCMGET: %s\n", argv[1], strerror(errno));
    close(fd);
    return 1;
  }
  printf("DTR=%d RTS=%d CTS=%d DSR=%d CD=%d ", !!(lines & TIOCM_DTR), !!(lines & TIOCM_RTS),
         !!(lines & TIOCM_CTS), !!(lines & TIOCM_DSR), !!(lines & TIOCM_CD));
  if (holder)
    printf("held by %d\n", holder);
  else
    printf("opened\n");
  close(fd);
  return 0;
}
