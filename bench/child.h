// Programs run as child processes by the measuring programs, through the
// platform's launcher: started, their standard output gathered when asked,
// and waited for with their processor time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace krt::bench {

inline double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One run of a program to its end.
struct ChildRun {
  bool started = false;
  ChildEnd end;
  double wall_s = 0;  // from the start to the reap
  std::string out;    // standard output when `options.out` is a pipe
};

// Runs `program` with `args` to its end, reading its pipes meanwhile.
inline ChildRun RunChild(const std::string& program, const std::vector<std::string>& args,
                         const ChildOptions& options) {
  ChildRun run;
  ChildProcesses processes;
  std::string why;
  const double t0 = NowSeconds();
  const int child = processes.Start(program, args, options, why);
  if (child < 0) return run;
  run.started = true;
  while (processes.AnyStreamOpen()) {
    for (const ChildOutput& o : processes.ReadOutput(1000)) {
      if (o.is_out) run.out += o.data;
    }
  }
  run.end = processes.Reap(static_cast<std::size_t>(child));
  run.wall_s = NowSeconds() - t0;
  return run;
}

}  // namespace krt::bench
