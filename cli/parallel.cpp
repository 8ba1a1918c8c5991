#include "cli/parallel.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <set>

#include "cli/interrupt_signals.h"
#include "cli/json.h"
#include "cli/json_reader.h"
#include "cli/progress.h"
#include "cli/system.h"
#include "link/interrupt.h"
#include "link/link.h"
#include "platform/child_process.h"

namespace krt::cli {
namespace {

double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// One port's child process and what it has told so far.
struct Child {
  PortChoice port;
  int process = -1;       // its index among the child processes; -1 when it did not start
  bool out_open = false;  // its standard output
  bool err_open = false;  // its standard error
  std::string out_buffer;
  std::string err_buffer;

  std::string status;     // the last status text, progress texts excluded
  double step_start = 0;  // when it came
  // The child writes a step's progress as its status text followed by a
  // progress event; the event takes that text back, so the step keeps the
  // status text and start time it had before.
  std::string status_before;
  double step_start_before = 0;
  bool in_progress = false;  // since the last progress event, no other status
  ProgressTask task = ProgressTask::kFirmware;
  unsigned percent = 0;
  ProgressMeter meter;

  bool got_result = false;
  std::string result;  // "passed" / "failed"
  std::string final_status;
  std::string serial;
  std::string firmware;
  std::string logic;
  int exit_status = -1;  // -1 while running; 128 + signal when killed
  bool passed() const { return got_result && result == "passed" && exit_status == 0; }
  // Told so by the child, or ended without a result after an interrupt (a
  // second one ends the children at once).
  bool interrupted() const { return got_result ? result == "interrupted" : ended_after_interrupt; }
  bool ended_after_interrupt = false;  // reaped without a result once interrupted
  const char* result_word() const {
    return passed() ? "passed" : interrupted() ? "interrupted" : "failed";
  }
};

// The device a port choice stands for, to refuse the same device twice.
std::string DeviceKey(const PortChoice& port) {
  const std::string device = port.device.empty() ? DeviceForPort(port.text) : port.device;
  return CanonicalDevice(device);
}

// A port's name for the duplicate check: COM names in any letter case are
// one, paths are kept as they are.
std::string NameKey(std::string s) {
  if (s.find('/') != std::string::npos) return s;
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

class Runner {
 public:
  Runner(const Options& o, const Environment& env) : o_(o), env_(env) {}

  int Run(const std::vector<std::string>& args) {
    for (const PortChoice& port : o_.ports) {
      port_width_ = std::max(port_width_, port.text.size());
      Child child;
      child.port = port;
      child.step_start = Now();
      children_.push_back(std::move(child));
    }
    for (Child& c : children_) Spawn(c, ChildArguments(args, c.port.text));
    Loop();
    Summary();
    // An interrupt that came once every port had passed cut nothing short:
    // the run passed, as its summary says.
    bool all = true;
    for (const Child& c : children_) all = all && c.passed();
    if (all) return kExitPassed;
    return InterruptRequested() ? kExitInterrupted : kExitFailed;
  }

 private:
  bool Terminal() const { return !o_.json && env_.terminal.out_is_terminal; }

  void Spawn(Child& c, const std::vector<std::string>& args) {
    std::string why;
    // Standard input empty, both outputs on pipes read here; a process group
    // of its own, so that this process passes each interrupt on exactly once.
    ChildOptions options;
    options.name = "krt700";
    options.own_process_group = true;
    c.process = processes_.Start(env_.self, args, options, why);
    if (c.process < 0) {
      c.exit_status = 127;
      c.final_status = why;
      return;
    }
    c.out_open = c.err_open = true;
  }

  Child* ChildOf(std::size_t process) {
    for (Child& c : children_) {
      if (c.process == static_cast<int>(process)) return &c;
    }
    return nullptr;
  }

  // Passes each interrupt the parent has had on to every child still running.
  void ForwardInterrupts() {
    const int count = InterruptCount();
    for (; forwarded_ < count; ++forwarded_) {
      const int sig = LastInterruptSignal() != 0 ? LastInterruptSignal() : SIGINT;
      for (const Child& c : children_) {
        if (c.process >= 0 && c.exit_status < 0) {
          processes_.Interrupt(static_cast<std::size_t>(c.process), sig);
        }
      }
    }
  }

  void Loop() {
    double last_draw = 0;
    while (processes_.AnyStreamOpen()) {
      ForwardInterrupts();
      // Everything the children have written is taken before the rows are
      // drawn: a child writes a step's status and progress events in one
      // write, so once the pipes are empty no row shows half of such a pair,
      // however the reads cut the stream. The rounds are bounded so that a
      // child writing without pause cannot hold the drawing off for ever.
      std::vector<ChildOutput> outputs = processes_.ReadOutput(100);
      for (int round = 0; round < 256 && !outputs.empty(); ++round) {
        const std::vector<ChildOutput> more = processes_.ReadOutput(0);
        if (more.empty()) break;
        outputs.insert(outputs.end(), more.begin(), more.end());
      }
      for (const ChildOutput& output : outputs) {
        Child* child = ChildOf(output.child);
        if (child == nullptr) continue;
        Child& c = *child;
        const bool is_out = output.is_out;
        if (output.ended) {
          Flush(c, is_out);
          (is_out ? c.out_open : c.err_open) = false;
          if (!c.out_open && !c.err_open) Reap(c);
          continue;
        }
        std::string& pending = is_out ? c.out_buffer : c.err_buffer;
        pending += output.data;
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          const std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          is_out ? OutLine(c, line) : ErrLine(c, line);
        }
      }
      if (Terminal() && (dirty_ || Now() - last_draw >= 0.1)) {
        Draw();
        last_draw = Now();
      }
    }
    if (Terminal()) Draw();
  }

  void Flush(Child& c, bool is_out) {
    std::string& pending = is_out ? c.out_buffer : c.err_buffer;
    if (pending.empty()) return;
    const std::string line = pending;
    pending.clear();
    is_out ? OutLine(c, line) : ErrLine(c, line);
  }

  void Reap(Child& c) {
    c.exit_status = processes_.Reap(static_cast<std::size_t>(c.process)).status;
    c.ended_after_interrupt = InterruptRequested();
    if (!c.got_result && c.ended_after_interrupt) {
      c.final_status = "ended at once by a second interrupt; what the probe holds is not known";
    } else if (!c.got_result) {
      c.final_status = "no result (exit status " + std::to_string(c.exit_status) + ")";
    }
    dirty_ = true;
  }

  // A line of a child's standard error, shown with its port.
  void ErrLine(const Child& c, const std::string& line) {
    Above("[" + c.port.text + "] " + line, env_.terminal.err);
  }

  void OutLine(Child& c, const std::string& line) {
    const std::optional<JsonValue> v = ParseJson(line);
    if (!v || !v->is_object()) {
      if (o_.json) {
        // Not an object: passed on as a string member, so the output stays JSON Lines.
        Emit(JsonObject().Add("port", c.port.text).Add("event", "output").Add("text", line));
      } else {
        Above("[" + c.port.text + "] " + line, env_.terminal.out);
      }
      return;
    }
    if (o_.json) Emit(TagWithPort(line, c.port.text));
    const std::string event = StringAt(*v, "event");
    if (event == "status") {
      const std::string text = StringAt(*v, "text");
      c.status_before = c.status;
      c.step_start_before = c.step_start;
      c.status = text;
      c.step_start = Now();
      c.in_progress = false;
      dirty_ = true;
      if (!o_.json && !Terminal()) Above("[" + c.port.text + "] " + text, env_.terminal.out);
    } else if (event == "progress") {
      ProgressTask task = ProgressTask::kFirmware;
      const auto percent = v->find("percent");
      if (!ProgressTaskOfName(StringAt(*v, "task"), &task) || percent == v->end() ||
          !percent->is_number() || percent->get<double>() < 0 || percent->get<double>() > 100) {
        return;
      }
      // The status text just before was this progress's own: the step is
      // labelled with the one before it ("Firmware: Programming Flash ...").
      c.status = c.status_before;
      c.step_start = c.step_start_before;
      const auto p = static_cast<unsigned>(percent->get<double>());
      if (!c.in_progress || task != c.task || p < c.percent || c.meter.Label() != c.status) {
        c.meter.Start(c.status, 0, "", c.step_start);
      }
      c.task = task;
      c.percent = p;
      c.in_progress = true;
    } else if (event == "message") {
      if (!o_.json) {
        Above("[" + c.port.text + "] " + StringAt(*v, "caption") + ": " + StringAt(*v, "text"),
              env_.terminal.out);
      }
    } else if (event == "result") {
      c.got_result = true;
      c.result = StringAt(*v, "result");
      c.final_status = StringAt(*v, "status");
      // After an interrupt what the probe holds says more than the status.
      if (const std::string note = StringAt(*v, "note"); !note.empty()) c.final_status = note;
      if (const auto probe = v->find("probe"); probe != v->end()) {
        c.serial = StringAt(*probe, "serial");
        c.firmware = StringAt(*probe, "firmware");
        c.logic = StringAt(*probe, "logic");
      }
      dirty_ = true;
    }
  }

  void Emit(const JsonObject& object) { Emit(object.Text()); }
  void Emit(const std::string& text) {
    std::fputs(text.c_str(), env_.terminal.out);
    std::fputc('\n', env_.terminal.out);
    std::fflush(env_.terminal.out);
  }

  // A line above the devices' lines on a terminal, a plain line elsewhere.
  void Above(const std::string& line, std::FILE* stream) {
    if (Terminal() && drawn_) {
      std::fprintf(env_.terminal.out, "\x1b[%zuA\r\x1b[J", children_.size());
      std::fflush(env_.terminal.out);
      drawn_ = false;
    }
    std::fputs(line.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
    dirty_ = true;
  }

  std::string Row(const Child& c, std::size_t width) const {
    std::string head = c.port.text + std::string(port_width_ + 1 - c.port.text.size(), ' ');
    std::string text;
    if (c.exit_status >= 0) {
      text = std::string(c.result_word()) + ": " + c.final_status;
    } else if (c.in_progress) {
      text = c.meter.Line(c.percent, Now(), width > head.size() + 20 ? width - head.size() : 20);
    } else {
      text = c.status.empty() ? "starting ..." : c.status;
    }
    std::string row = head + text;
    if (row.size() > width) row.resize(width);
    return row;
  }

  void Draw() {
    const std::size_t width = TerminalColumns(env_.terminal.out) - 1;
    std::string block;
    if (drawn_) {
      block += "\x1b[";
      block += std::to_string(children_.size());
      block += 'A';
    }
    for (const Child& c : children_) {
      block += '\r';
      block += Row(c, width);
      block += "\x1b[K\n";
    }
    std::fputs(block.c_str(), env_.terminal.out);
    std::fflush(env_.terminal.out);
    drawn_ = true;
    dirty_ = false;
  }

  void Summary() {
    bool all = true;
    for (const Child& c : children_) all = all && c.passed();
    const char* overall = all ? "passed" : InterruptRequested() ? "interrupted" : "failed";
    if (o_.json) {
      std::string ports = "[";
      for (const Child& c : children_) {
        if (ports.size() > 1) ports += ',';
        ports += JsonObject()
                     .Add("port", c.port.text)
                     .Add("result", c.result_word())
                     .Add("exit", c.exit_status)
                     .Add("status", c.final_status)
                     .Text();
      }
      ports += "]";
      Emit(JsonObject()
               .Add("event", "summary")
               .Add("command", CommandName(o_.command))
               .Add("result", overall)
               .AddRaw("ports", ports));
      return;
    }
    std::FILE* out = env_.terminal.out;
    const int w = static_cast<int>(port_width_);
    std::fprintf(out, "\n%-*s %-11s %-11s %-9s %-8s %s\n", w, "PORT", "RESULT", "SERIAL",
                 "FIRMWARE", "LOGIC", "STATUS");
    // The serial number is the probe's own text: shown with visible escapes,
    // as every cell, and never cut short at a NUL.
    auto cell = [](const std::string& text) { return text.empty() ? "-" : VisibleText(text); };
    for (const Child& c : children_) {
      std::fprintf(out, "%-*s %-11s %-11s %-9s %-8s %s\n", w, VisibleText(c.port.text).c_str(),
                   c.result_word(), cell(c.serial).c_str(), cell(c.firmware).c_str(),
                   cell(c.logic).c_str(), VisibleText(c.final_status).c_str());
    }
    int failed = 0;
    int interrupted = 0;
    for (const Child& c : children_) {
      failed += !c.passed() && !c.interrupted() ? 1 : 0;
      interrupted += c.interrupted() ? 1 : 0;
    }
    std::fprintf(out, "%s: %zu passed, %d failed", CommandName(o_.command),
                 children_.size() - static_cast<std::size_t>(failed + interrupted), failed);
    if (interrupted > 0) std::fprintf(out, ", %d interrupted", interrupted);
    std::fputc('\n', out);
    std::fflush(out);
  }

  const Options& o_;
  const Environment& env_;
  std::vector<Child> children_;
  std::size_t port_width_ = 12;  // the port column: the longest port text
  bool drawn_ = false;
  bool dirty_ = true;
  int forwarded_ = 0;  // interrupts passed on to the children
  ChildProcesses processes_;
};

}  // namespace

std::vector<std::string> ChildArguments(const std::vector<std::string>& args,
                                        const std::string& port) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--port") {
      ++i;  // and its value
      continue;
    }
    if (a.rfind("--port=", 0) == 0 || a == "--json") continue;
    out.push_back(a);
  }
  out.push_back("--port");
  out.push_back(port);
  out.push_back("--json");
  return out;
}

std::string TagWithPort(const std::string& line, const std::string& port) {
  const std::size_t open = line.find_first_not_of(" \t");
  if (open == std::string::npos || line[open] != '{') return line;
  const std::size_t next = line.find_first_not_of(" \t", open + 1);
  const bool empty = next != std::string::npos && line[next] == '}';
  return "{\"port\":" + JsonString(port) + (empty ? "" : ",") + line.substr(open + 1);
}

const PortChoice* PortGivenTwice(const std::vector<PortChoice>& ports) {
  std::set<std::string> devices;
  std::set<std::string> names;
  for (const PortChoice& port : ports) {
    if (!names.insert(NameKey(port.text)).second || !devices.insert(DeviceKey(port)).second) {
      return &port;
    }
  }
  return nullptr;
}

int RunParallel(const Options& o, const std::vector<std::string>& args, const Environment& env) {
  if (const PortChoice* twice = PortGivenTwice(o.ports); twice != nullptr) {
    std::fprintf(env.terminal.err, "krt700: --port %s: that device is given twice\n",
                 twice->text.c_str());
    return kExitUsage;
  }
  // A child that dies must not take the parent with it.
  IgnoreBrokenPipe();
  // The parent sends nothing on any line: a second interrupt is passed on to
  // the children, which end at once, and the summary still comes.
  SetSecondInterrupt(SecondInterrupt::kCounted);
  return Runner(o, env).Run(args);
}

}  // namespace krt::cli
