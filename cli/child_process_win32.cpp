// Children on Windows: CreateProcessA with the standard handles set to NUL and
// to the write ends of two anonymous pipes. Anonymous pipes cannot be waited
// on together, so Wait looks at each with PeekNamedPipe and sleeps 10 ms
// between rounds while nothing has come.
//
// Each child is a console process group of its own, so a Ctrl-C on the
// console reaches the parent alone, which passes every interrupt on exactly
// once: through a semaphore the child inherits, named to it by the
// environment variable KRT700_INTERRUPT_HANDLE (interrupt_signals_win32.cpp
// waits on it). A console control event would not do: a process without a
// console of its own, such as one whose output goes to pipes, never gets one.
#include <windows.h>

#include <chrono>
#include <cstdint>

#include "cli/child_process.h"
#include "cli/interrupt_signals.h"

namespace krt::cli {
namespace {

// One argument as the C runtime's command-line parser reads it back:
// quoted when it holds blanks or quotes, quotes and the backslashes before
// them escaped.
std::string QuoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, '\\');
  quoted.push_back('"');
  return quoted;
}

std::string LastErrorText(const char* what) {
  return std::string(what) + " (error " + std::to_string(GetLastError()) + ")";
}

}  // namespace

struct ChildProcesses::State {
  struct Child {
    HANDLE process = nullptr;
    HANDLE interrupts = nullptr;  // released once per interrupt passed on
    HANDLE out = nullptr;
    HANDLE err = nullptr;
  };
  std::vector<Child> children;
};

ChildProcesses::ChildProcesses() : state_(std::make_unique<State>()) {}

ChildProcesses::~ChildProcesses() {
  for (State::Child& c : state_->children) {
    if (c.out != nullptr) CloseHandle(c.out);
    if (c.err != nullptr) CloseHandle(c.err);
    if (c.process != nullptr) CloseHandle(c.process);
    if (c.interrupts != nullptr) CloseHandle(c.interrupts);
  }
}

int ChildProcesses::Start(const std::string& program, const std::vector<std::string>& args,
                          std::string& why) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0)) {
    why = LastErrorText("cannot make a pipe");
    return -1;
  }
  if (!CreatePipe(&err_read, &err_write, &inherit, 0)) {
    why = LastErrorText("cannot make a pipe");
    CloseHandle(out_read);
    CloseHandle(out_write);
    return -1;
  }
  // The parent's ends stay in the parent.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  HANDLE interrupts = CreateSemaphoreA(&inherit, 0, 1 << 20, nullptr);
  HANDLE null = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);

  std::string command_line = QuoteArgument(program);
  for (const std::string& a : args) command_line += ' ' + QuoteArgument(a);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION info{};
  std::fflush(nullptr);
  // The child finds its semaphore in its environment, copied from ours at
  // its start; ours is put back at once.
  const std::string handle_text =
      interrupts != nullptr ? std::to_string(reinterpret_cast<std::uintptr_t>(interrupts)) : "";
  SetEnvironmentVariableA(kInterruptHandleVariable,
                          handle_text.empty() ? nullptr : handle_text.c_str());
  const BOOL started = null != INVALID_HANDLE_VALUE &&
                       CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &info);
  if (!started) why = LastErrorText("cannot start a process");
  SetEnvironmentVariableA(kInterruptHandleVariable, nullptr);
  // The child holds its own copies; the pipes end when the child does.
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
  if (!started) {
    CloseHandle(out_read);
    CloseHandle(err_read);
    if (interrupts != nullptr) CloseHandle(interrupts);
    return -1;
  }
  CloseHandle(info.hThread);
  state_->children.push_back({info.hProcess, interrupts, out_read, err_read});
  return static_cast<int>(state_->children.size() - 1);
}

bool ChildProcesses::AnyStreamOpen() const {
  for (const State::Child& c : state_->children) {
    if (c.out != nullptr || c.err != nullptr) return true;
  }
  return false;
}

std::vector<ChildOutput> ChildProcesses::Wait(int timeout_ms) {
  std::vector<ChildOutput> outputs;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (std::size_t i = 0; i < state_->children.size(); ++i) {
      State::Child& c = state_->children[i];
      for (const bool is_out : {true, false}) {
        HANDLE& pipe = is_out ? c.out : c.err;
        if (pipe == nullptr) continue;
        DWORD available = 0;
        ChildOutput output;
        output.child = i;
        output.is_out = is_out;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
          // The child's end is closed: it has ended (or closed the stream).
          CloseHandle(pipe);
          pipe = nullptr;
          output.ended = true;
          outputs.push_back(std::move(output));
          continue;
        }
        if (available == 0) continue;
        char buffer[4096];
        DWORD got = 0;
        if (ReadFile(pipe, buffer, available < sizeof buffer ? available : sizeof buffer, &got,
                     nullptr) &&
            got > 0) {
          output.data.assign(buffer, got);
          outputs.push_back(std::move(output));
        }
      }
    }
    if (!outputs.empty() || !AnyStreamOpen()) return outputs;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (waited.count() >= timeout_ms) return outputs;
    Sleep(10);
  }
}

void ChildProcesses::Interrupt(std::size_t child, int /*sig*/) {
  const State::Child& c = state_->children.at(child);
  if (c.process != nullptr && c.interrupts != nullptr) ReleaseSemaphore(c.interrupts, 1, nullptr);
}

int ChildProcesses::Reap(std::size_t child) {
  State::Child& c = state_->children.at(child);
  if (c.process == nullptr) return 127;
  WaitForSingleObject(c.process, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(c.process, &code);
  CloseHandle(c.process);
  c.process = nullptr;
  return static_cast<int>(code);
}

}  // namespace krt::cli
