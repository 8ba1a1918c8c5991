// Programs run as child processes by the measuring programs: spawned with
// their standard streams where the caller wants them, and waited for with
// their resource usage.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace krt::bench {

inline double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

using krt::ChildEnd;
using krt::ChildStreams;

// Starts `program` with `args`; the pid, or -1.
inline pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
                   const ChildStreams& streams) {
  return krt::SpawnChild(program, args, streams);
}

inline ChildEnd Wait(pid_t pid) { return krt::WaitChild(pid); }

}  // namespace krt::bench
