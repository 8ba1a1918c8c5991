// Starting a program as a child process and waiting for it: the one launcher
// of the command-line tool's parallel runner, the tests and the benchmarks.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace krt {

// What the child gets: descriptors for its standard input, output and error
// (-1 leaves the stream as the caller has it) and whether it leads a process
// group of its own (so that a Ctrl-C on the terminal reaches the caller alone).
struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
  bool own_process_group = false;
};

// Starts `program` (a path) with `args`; its argv[0] is `name`, or `program`
// when `name` is empty. The pid, or -1 with errno set.
pid_t SpawnChild(const std::string& program, const std::vector<std::string>& args,
                 const ChildStreams& streams, const std::string& name = "");

// How a child ended and the processor time it used.
struct ChildEnd {
  bool ended = false;      // false: still running (TryWaitChild) or not a child of ours
  bool signalled = false;  // ended by a signal
  int status = -1;         // the exit status, or 128 + the signal
  double user_s = 0;
  double sys_s = 0;
};

// Waits for the child to end (through interrupted waits).
ChildEnd WaitChild(pid_t pid);

// Collects the child if it has ended; `ended` false while it runs.
ChildEnd TryWaitChild(pid_t pid);

}  // namespace krt
