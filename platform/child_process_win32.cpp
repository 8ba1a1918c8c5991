// Children on Windows: CreateProcessW with the standard handles set to
// inheritable copies of what the caller asked for (the write ends of
// anonymous pipes, files, NUL). Each child inherits exactly its own handles
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), never those made meanwhile for its
// siblings. Paths, arguments and the environment are UTF-8 to the caller and
// go to Windows in wide characters. Anonymous pipes cannot be waited on together,
// so ReadOutput looks at each with PeekNamedPipe and sleeps 10 ms between
// rounds while nothing has come.
//
// A child started with its own process group is a console process group of
// its own, so that a Ctrl-C on the console reaches the caller alone, which
// passes every interrupt on exactly once: through a semaphore the child
// inherits, named to it by the environment variable kInterruptHandleVariable.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/child_process.h"
#include "platform/wide_text.h"

namespace krt {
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

// The program's path as CreateProcessW takes it: CreateProcess looks for the
// program in buffers of MAX_PATH characters, also where the rest of Windows
// takes longer paths, so a longer path is given by its short (8.3) form.
std::wstring ProgramPathForStart(const std::string& program) {
  std::wstring path = WideText(program);
  if (path.size() < MAX_PATH) return path;
  const DWORD n = GetShortPathNameW(path.c_str(), nullptr, 0);
  if (n == 0) return path;
  std::wstring short_path(n, L'\0');
  const DWORD got = GetShortPathNameW(path.c_str(), short_path.data(), n);
  if (got == 0 || got >= n) return path;
  short_path.resize(got);
  return short_path;
}

std::string LastErrorText(const std::string& what) {
  return what + " (error " + std::to_string(GetLastError()) + ")";
}

void CloseIfOpen(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

double Seconds(const FILETIME& t) {
  ULARGE_INTEGER v;
  v.LowPart = t.dwLowDateTime;
  v.HighPart = t.dwHighDateTime;
  return static_cast<double>(v.QuadPart) / 1e7;
}

// Sets the caller's environment variables for the start of a child and puts
// the old values back when it goes: CreateProcess copies the environment at
// the start, and the caller starts its children from one thread.
class EnvironmentChanges {
 public:
  explicit EnvironmentChanges(
      const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    for (const auto& [name, value] : changes) {
      const std::wstring wide_name = WideText(name);
      std::optional<std::wstring> old;
      const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
      if (n > 0) {
        std::wstring text(n, L'\0');
        const DWORD got = GetEnvironmentVariableW(wide_name.c_str(), text.data(), n);
        text.resize(got < n ? got : 0);
        old = text;
      }
      saved_.emplace_back(wide_name, old);
      SetEnvironmentVariableW(wide_name.c_str(), value ? WideText(*value).c_str() : nullptr);
    }
  }
  ~EnvironmentChanges() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      SetEnvironmentVariableW(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    }
  }
  EnvironmentChanges(const EnvironmentChanges&) = delete;
  EnvironmentChanges& operator=(const EnvironmentChanges&) = delete;

 private:
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

// The attribute list that hands a child only the handles named in it.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      list_ = list;
      if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
        DeleteProcThreadAttributeList(list_);
        list_ = nullptr;
      }
    }
  }
  ~InheritedHandles() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

struct ChildProcesses::State {
  struct Child {
    HANDLE process = nullptr;
    HANDLE interrupts = nullptr;  // released once per interrupt passed on
    HANDLE in = nullptr;          // the caller's end of an input pipe
    HANDLE out = nullptr;
    HANDLE err = nullptr;
  };
  std::vector<Child> children;

  ChildEnd Collect(std::size_t child, DWORD wait_ms) {
    Child& c = children.at(child);
    ChildEnd end;
    if (c.process == nullptr || WaitForSingleObject(c.process, wait_ms) != WAIT_OBJECT_0) {
      return end;
    }
    DWORD code = 1;
    GetExitCodeProcess(c.process, &code);
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(c.process, &created, &exited, &kernel, &user)) {
      end.user_s = Seconds(user);
      end.sys_s = Seconds(kernel);
    }
    CloseIfOpen(c.process);
    CloseIfOpen(c.interrupts);
    end.ended = true;
    end.status = static_cast<int>(code);
    return end;
  }
};

ChildProcesses::ChildProcesses() : state_(std::make_unique<State>()) {}

ChildProcesses::~ChildProcesses() {
  for (std::size_t i = 0; i < state_->children.size(); ++i) {
    State::Child& c = state_->children[i];
    CloseIfOpen(c.in);
    CloseIfOpen(c.out);
    CloseIfOpen(c.err);
    if (c.process != nullptr) {
      TerminateProcess(c.process, 1);
      state_->Collect(i, INFINITE);
    }
    CloseIfOpen(c.interrupts);
  }
}

int ChildProcesses::Start(const std::string& program, const std::vector<std::string>& args,
                          const ChildOptions& options, std::string& why) {
  if (!options.terminal.empty()) {
    why = "a terminal for a child is not supported on this system";
    return -1;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // [i][0]: the child's handle of stream i; [i][1]: the caller's pipe end.
  HANDLE handles[3][2] = {{nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}};
  HANDLE interrupts = nullptr;
  auto close_all = [&] {
    for (auto& h : handles) {
      CloseIfOpen(h[0]);
      CloseIfOpen(h[1]);
    }
    CloseIfOpen(interrupts);
  };
  const ChildStream* streams[3] = {&options.in, &options.out, &options.err};
  const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    const ChildStream& s = *streams[i];
    HANDLE& mine = handles[i][0];
    switch (s.kind) {
      case ChildStream::Kind::kInherit: {
        const HANDLE own = GetStdHandle(std_ids[i]);
        if (own != nullptr && own != INVALID_HANDLE_VALUE) {
          DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &mine, 0, TRUE,
                          DUPLICATE_SAME_ACCESS);
        }
        break;
      }
      case ChildStream::Kind::kNull:
      case ChildStream::Kind::kFile: {
        const std::string path = s.kind == ChildStream::Kind::kNull ? "NUL" : s.path;
        const std::wstring wide_path = WideText(path);
        mine =
            i == 0
                ? CreateFileW(wide_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherit, OPEN_EXISTING, 0, nullptr)
                : CreateFileW(wide_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherit,
                              s.kind == ChildStream::Kind::kNull ? OPEN_EXISTING : CREATE_ALWAYS, 0,
                              nullptr);
        if (mine == INVALID_HANDLE_VALUE) {
          mine = nullptr;
          why = LastErrorText("cannot open " + path);
          close_all();
          return -1;
        }
        break;
      }
      case ChildStream::Kind::kPipe: {
        HANDLE read_end = nullptr, write_end = nullptr;
        if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
          why = LastErrorText("cannot make a pipe");
          close_all();
          return -1;
        }
        mine = i == 0 ? read_end : write_end;
        handles[i][1] = i == 0 ? write_end : read_end;
        // The caller's end stays with the caller.
        SetHandleInformation(handles[i][1], HANDLE_FLAG_INHERIT, 0);
        break;
      }
    }
  }
  auto environment = options.environment;
  if (options.own_process_group) {
    interrupts = CreateSemaphoreW(&inherit, 0, 1 << 20, nullptr);
    if (interrupts != nullptr) {
      environment.emplace_back(kInterruptHandleVariable,
                               std::to_string(reinterpret_cast<std::uintptr_t>(interrupts)));
    }
  }

  std::string command_line = QuoteArgument(options.name.empty() ? program : options.name);
  for (const std::string& a : args) command_line += ' ' + QuoteArgument(a);
  std::wstring wide_command_line = WideText(command_line);
  // The child's own handles and nothing else: its streams and its semaphore
  // (each once; the list refuses a handle named twice).
  std::vector<HANDLE> own;
  for (const HANDLE h : {handles[0][0], handles[1][0], handles[2][0], interrupts}) {
    if (h == nullptr) continue;
    bool seen = false;
    for (const HANDLE o : own) seen = seen || o == h;
    if (!seen) own.push_back(h);
  }
  const InheritedHandles inherited(own);
  if (inherited.list() == nullptr) {
    why = LastErrorText("cannot name the handles for " + program);
    close_all();
    return -1;
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = handles[0][0];
  startup.StartupInfo.hStdOutput = handles[1][0];
  startup.StartupInfo.hStdError = handles[2][0];
  startup.lpAttributeList = inherited.list();
  PROCESS_INFORMATION info{};
  std::fflush(nullptr);
  BOOL started = FALSE;
  {
    const EnvironmentChanges changes(environment);
    started = CreateProcessW(
        ProgramPathForStart(program).c_str(), wide_command_line.data(), nullptr, nullptr, TRUE,
        EXTENDED_STARTUPINFO_PRESENT | (options.own_process_group ? CREATE_NEW_PROCESS_GROUP : 0),
        nullptr, nullptr, &startup.StartupInfo, &info);
  }
  // The caller's copy of the semaphore is inherited by no later child.
  if (interrupts != nullptr) SetHandleInformation(interrupts, HANDLE_FLAG_INHERIT, 0);
  if (!started) {
    why = LastErrorText("cannot start " + program);
    close_all();
    return -1;
  }
  CloseHandle(info.hThread);
  State::Child child;
  child.process = info.hProcess;
  std::swap(child.interrupts, interrupts);
  std::swap(child.in, handles[0][1]);
  std::swap(child.out, handles[1][1]);
  std::swap(child.err, handles[2][1]);
  // The child holds its own copies; the pipes end when the child does.
  close_all();
  state_->children.push_back(child);
  return static_cast<int>(state_->children.size() - 1);
}

bool ChildProcesses::AnyStreamOpen() const {
  for (const State::Child& c : state_->children) {
    if (c.out != nullptr || c.err != nullptr) return true;
  }
  return false;
}

std::vector<ChildOutput> ChildProcesses::ReadOutput(int timeout_ms) {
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
          CloseIfOpen(pipe);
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

bool ChildProcesses::WriteInput(std::size_t child, const std::string& data) {
  const HANDLE in = state_->children.at(child).in;
  if (in == nullptr) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 20));
    if (!WriteFile(in, data.data() + done, chunk, &written, nullptr) || written == 0) return false;
    done += written;
  }
  return true;
}

void ChildProcesses::CloseInput(std::size_t child) { CloseIfOpen(state_->children.at(child).in); }

void ChildProcesses::CloseOutput(std::size_t child) { CloseIfOpen(state_->children.at(child).out); }

void ChildProcesses::Interrupt(std::size_t child, int /*sig*/) {
  const State::Child& c = state_->children.at(child);
  if (c.process != nullptr && c.interrupts != nullptr) ReleaseSemaphore(c.interrupts, 1, nullptr);
}

void ChildProcesses::Kill(std::size_t child) {
  const State::Child& c = state_->children.at(child);
  if (c.process != nullptr) TerminateProcess(c.process, 1);
}

ChildEnd ChildProcesses::Reap(std::size_t child) { return state_->Collect(child, INFINITE); }

ChildEnd ChildProcesses::TryReap(std::size_t child) { return state_->Collect(child, 0); }

}  // namespace krt
