// A program run as a child process for tests (the simulator executable, the
// tool), through the platform's launcher: its outputs are gathered while the
// test waits, and it is killed when the object goes, if still running.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.h"

namespace krt::test {

inline std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Standard input on a pipe held open until CloseStdin, both outputs on pipes.
inline ChildOptions PipedStreams() {
  ChildOptions o;
  o.in = ChildStream::Pipe();
  return o;
}

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const ChildOptions& options = PipedStreams()) {
    std::string why;
    index_ = processes_.Start(program, args, options, why);
    if (index_ < 0) ADD_FAILURE() << why;
    out_open_ =
        index_ >= 0 && options.terminal.empty() && options.out.kind == ChildStream::Kind::kPipe;
    err_open_ = index_ >= 0 && options.err.kind == ChildStream::Kind::kPipe;
  }

  // The first line of standard output not yet taken, without its line feed.
  std::string FirstLine(int timeout_ms) {
    const std::int64_t end = NowMs() + timeout_ms;
    std::size_t nl;
    while ((nl = out.find('\n', taken_)) == std::string::npos) {
      if (NowMs() >= end || !Pump(50)) return "(no line: " + out.substr(taken_) + ")";
    }
    const std::string line = out.substr(taken_, nl - taken_);
    taken_ = nl + 1;
    return line;
  }

  // Reads both outputs until standard error holds `text` or `timeout_ms`
  // passed; whether it came.
  bool AwaitErr(const std::string& text, int timeout_ms) {
    const std::int64_t end = NowMs() + timeout_ms;
    while (err.find(text) == std::string::npos) {
      if (NowMs() >= end || !Pump(50)) return err.find(text) != std::string::npos;
    }
    return true;
  }

  // Everything on standard error, read to its end (at most 10 s).
  std::string Stderr() {
    const std::int64_t end = NowMs() + 10000;
    while (err_open_ && NowMs() < end) Pump(50);
    return err;
  }

  void CloseStdin() {
    if (index_ >= 0) processes_.CloseInput(Index());
  }
  void Signal(int sig) {
    if (index_ >= 0) processes_.Interrupt(Index(), sig);
  }

  // Reads both outputs to their end, then waits for the child to end;
  // `ended` false when that did not happen within `timeout_ms`. The outputs
  // come first: a child that has ended may still have output in the pipes.
  ChildEnd Finish(int timeout_ms) {
    const std::int64_t end = NowMs() + timeout_ms;
    while (Pump(50)) {
      if (NowMs() >= end) return {};
    }
    for (;;) {
      if (index_ < 0) return {};
      const ChildEnd e = processes_.TryReap(Index());
      if (e.ended) return e;
      if (NowMs() >= end) return {};
      usleep(5000);
    }
  }

  // The exit status, or -1 when it did not end in time (or by a signal).
  int Wait(int timeout_ms) {
    const ChildEnd e = Finish(timeout_ms);
    return e.ended && !e.signalled ? e.status : -1;
  }

  std::string out;
  std::string err;

 private:
  std::size_t Index() const { return static_cast<std::size_t>(index_); }

  // One wait for output; false once both outputs have ended.
  bool Pump(int ms) {
    if (!out_open_ && !err_open_) return false;
    for (const ChildOutput& o : processes_.ReadOutput(ms)) {
      if (o.ended) {
        (o.is_out ? out_open_ : err_open_) = false;
      } else {
        (o.is_out ? out : err) += o.data;
      }
    }
    return out_open_ || err_open_;
  }

  ChildProcesses processes_;
  int index_ = -1;
  std::size_t taken_ = 0;  // how much of `out` FirstLine has taken
  bool out_open_ = false;
  bool err_open_ = false;
};

}  // namespace krt::test
