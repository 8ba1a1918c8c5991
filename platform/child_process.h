// Programs started as child processes and waited for: the one launcher of the
// command-line tool's parallel runner, the tests and the benchmarks. Each
// child's standard streams go where the caller says (pipes the caller reads,
// a file, the null device, a terminal, or the caller's own), its environment
// is the caller's with the changes asked for, and its end comes back with its
// exit status and processor time. One implementation a platform:
// posix_spawn, poll and wait4 on POSIX (child_process_posix.cpp);
// CreateProcess, anonymous pipes and a semaphore for interrupts on Windows
// (child_process_win32.cpp).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace krt {

// Where one standard stream of a child goes.
struct ChildStream {
  enum class Kind {
    kInherit,  // the caller's own stream
    kNull,     // the null device
    kPipe,     // a pipe: the caller reads the child's output (ReadOutput) or
               // holds its input open until CloseInput
    kFile,     // `path`: read for standard input; created or truncated and
               // written for the outputs
  };
  Kind kind = Kind::kInherit;
  std::string path;

  static ChildStream Inherit() { return {}; }
  static ChildStream Null() { return {Kind::kNull, {}}; }
  static ChildStream Pipe() { return {Kind::kPipe, {}}; }
  static ChildStream File(std::string path) { return {Kind::kFile, std::move(path)}; }
};

struct ChildOptions {
  ChildStream in = ChildStream::Null();
  ChildStream out = ChildStream::Pipe();
  ChildStream err = ChildStream::Pipe();
  // POSIX: a terminal the child starts a session of its own on, as its
  // controlling terminal and its standard input and output (`in` and `out`
  // are then not used); the caller talks to the terminal's other side.
  std::string terminal;
  // The child's argv[0] (the first word of its command line on Windows);
  // the program's path when empty.
  std::string name;
  // Variables set (a value) or removed (no value) in the child's copy of the
  // caller's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  // The child leads a process group of its own, so that a Ctrl-C on the
  // terminal reaches the caller alone; the caller passes interrupts on with
  // Interrupt. On Windows the child finds in kInterruptHandleVariable a
  // semaphore that Interrupt releases (a console control event would not
  // reach a child whose outputs are pipes).
  bool own_process_group = false;
  // POSIX: the child starts with SIGINT, SIGTERM and SIGHUP at their default
  // action, whatever the caller does with them (an ignored signal otherwise
  // stays ignored across the start). No signal is blocked in a child.
  bool default_signals = false;
};

// Windows: the environment variable naming, to a child started with its own
// process group, the semaphore released once per interrupt passed on.
inline constexpr char kInterruptHandleVariable[] = "KRT700_INTERRUPT_HANDLE";

// A piece of one child's standard output or error, or that stream's end.
struct ChildOutput {
  std::size_t child = 0;  // the index Start returned
  bool is_out = true;     // standard output, else standard error
  std::string data;       // empty when the stream ended
  bool ended = false;
};

// How a child ended and the processor time it used.
struct ChildEnd {
  bool ended = false;      // false: still running (TryReap), or never started
  bool signalled = false;  // ended by a signal (POSIX)
  int status = -1;         // the exit status, or 128 + the signal
  double user_s = 0;
  double sys_s = 0;
};

class ChildProcesses {
 public:
  ChildProcesses();
  // Closes the caller's ends of the pipes; a child not yet reaped is killed
  // and reaped, so that none outlives its owner.
  ~ChildProcesses();
  ChildProcesses(const ChildProcesses&) = delete;
  ChildProcesses& operator=(const ChildProcesses&) = delete;

  // Starts `program` (a path; no search) with `args` after its name. Its
  // index (0, 1, ...), or -1 with `why` set when it could not be started
  // (a file that could not be opened, a program that is not there).
  int Start(const std::string& program, const std::vector<std::string>& args,
            const ChildOptions& options, std::string& why);

  // True while any child's output pipe is still open.
  bool AnyStreamOpen() const;

  // Waits at most `timeout_ms` (0: not at all) for output of any child and
  // returns what has come; nothing when the time passed. Each ended stream
  // is reported once, then closed.
  std::vector<ChildOutput> ReadOutput(int timeout_ms);

  // Writes `data` whole to a child's input pipe; false when the child's input
  // is not a pipe, or is closed, or the child has gone (its reader ended).
  bool WriteInput(std::size_t child, const std::string& data);

  // Closes the caller's end of a child's input pipe: the child reads its end.
  void CloseInput(std::size_t child);

  // Closes the caller's end of a child's standard output pipe, as a reader
  // that goes away does: the child's further writes fail.
  void CloseOutput(std::size_t child);

  // Passes an interrupt on to a child still running: the signal `sig` on
  // POSIX, a release of its semaphore on Windows (own_process_group).
  void Interrupt(std::size_t child, int sig);

  // Ends a child still running at once (SIGKILL; TerminateProcess).
  void Kill(std::size_t child);

  // Waits for the child to end; TryReap only collects it when it has ended.
  // A child is reaped once; later calls return `ended` false.
  ChildEnd Reap(std::size_t child);
  ChildEnd TryReap(std::size_t child);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace krt
