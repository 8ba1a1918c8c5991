// The children of the parallel mode: this program started again once a port,
// its standard input empty and its standard output and error on pipes that
// the parent reads. One implementation a platform: fork, execv and poll on
// POSIX (child_process_posix.cpp), CreateProcess and anonymous pipes on
// Windows (child_process_win32.cpp).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace krt::cli {

// What came from a child: a piece of one of its streams, or that stream's end.
struct ChildOutput {
  std::size_t child = 0;  // the index Start returned
  bool is_out = true;     // standard output, else standard error
  std::string data;       // empty when the stream ended
  bool ended = false;
};

class ChildProcesses {
 public:
  ChildProcesses();
  ~ChildProcesses();
  ChildProcesses(const ChildProcesses&) = delete;
  ChildProcesses& operator=(const ChildProcesses&) = delete;

  // Starts `program` with `args` (after the program name). Its index (0, 1,
  // ...), or -1 with `why` set when it could not be started.
  int Start(const std::string& program, const std::vector<std::string>& args, std::string& why);

  // True while any started child still has a stream open.
  bool AnyStreamOpen() const;

  // Waits at most `timeout_ms` for output of any child and returns what has
  // come (nothing when the time passed).
  std::vector<ChildOutput> Wait(int timeout_ms);

  // Passes an interrupt on to a child still running: the signal `sig` on
  // POSIX (each child has a process group of its own, so a Ctrl-C on the
  // terminal reaches the parent alone, which passes every interrupt on exactly
  // once); on Windows a semaphore the child waits on (child_process_win32.cpp).
  void Interrupt(std::size_t child, int sig);

  // Waits for the child to end and returns its exit status (128 + the signal
  // on POSIX when a signal ended it).
  int Reap(std::size_t child);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace krt::cli
