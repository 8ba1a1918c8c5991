// Prints the modem control lines of a serial device as the driver holds them,
// read with TIOCMGET from a descriptor of its own, so that a test can look at
// a line another program holds open: "DTR=0 RTS=0 CTS=1 DSR=1 CD=1".
//
// The device is opened without becoming the controlling terminal and without
// waiting for carrier; nothing is changed on it. Built static for the test
// machine, which has no C library of its own.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <errno.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: modem_lines DEVICE\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY | O_NOCTTY | O_NONBLOCK);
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
  printf("DTR=%d RTS=%d CTS=%d DSR=%d CD=%d\n", !!(lines & TIOCM_DTR), !!(lines & TIOCM_RTS),
         !!(lines & TIOCM_CTS), !!(lines & TIOCM_DSR), !!(lines & TIOCM_CD));
  close(fd);
  return 0;
}
