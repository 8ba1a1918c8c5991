/*
 * Implements the command-line side of the dialog seam. The flows' status texts, messages,
 * questions and progress become visible-text lines for people, a progress bar redrawn in place on
 * a terminal, or JSON Lines objects. bar_shown_ records that the cursor sits at the end of a bar
 * line. Every line for people goes through Print, which ends the bar first so that text never
 * lands on it. step_start_s_, reset by every status text, is the start time the progress meter is
 * given. VisibleText and the task-name helpers are shared with other commands.
 */
#include "cli/cli_ui.h"

#include "link/link.h"

#include <chrono>
#include <cstring>

#include "cli/system.h"

namespace krt::cli {
namespace {

double SteadySeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool ValidIndex(int index, int count) { return index >= 0 && index < count; }

}  // namespace

std::string VisibleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Printable ASCII is kept as it is; ESC (0x1b) becomes "\x1b" and 0xe9 becomes "\xe9", the
    // high nibble first.
    if (c >= 0x20 && c < 0x7F) {
      out += ch;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

namespace {
// These are the names ProgressTaskOfName accepts.
constexpr ProgressTask kTasks[] = {ProgressTask::kFirmware, ProgressTask::kLogicProgram,
                                   ProgressTask::kLogicVerify};
}  // namespace

const char* ProgressTaskName(ProgressTask task) {
  switch (task) {
    case ProgressTask::kFirmware:
      return "firmware";
    case ProgressTask::kLogicProgram:
      return "logic-program";
    case ProgressTask::kLogicVerify:
      return "logic-verify";
  }
  // A value outside the enumerators still gets a name.
  return "firmware";
}

// A null `task` only tests the name, and on false `*task` is left untouched.
bool ProgressTaskOfName(std::string_view name, ProgressTask* task) {
  for (const ProgressTask t : kTasks) {
    if (name == ProgressTaskName(t)) {
      if (task != nullptr) *task = t;
      return true;
    }
  }
  return false;
}

std::size_t TerminalColumns(std::FILE* stream) { return ConsoleColumns(stream); }

CliUi::CliUi(Format format, Terminal terminal, Answer answer)
    : clock(SteadySeconds), format_(format), terminal_(terminal), answer_(answer) {
  // step_start_s_ is set in the body, after `clock` has been initialised in the member list.
  step_start_s_ = clock();
}

// Ends a bar still shown, so that later output starts on a fresh line.
CliUi::~CliUi() { EndBar(); }

void CliUi::SetProgressUnits(ProgressTask task, double units, const std::string& unit) {
  units_[task] = {units, unit};
}

void CliUi::WriteLine(std::FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  // Each line is flushed at once, so a reading parent sees it without delay.
  std::fflush(stream);
}

void CliUi::EndBar() {
  if (!bar_shown_) return;
  std::fputc('\n', terminal_.out);
  std::fflush(terminal_.out);
  bar_shown_ = false;
}

void CliUi::Print(const std::string& line) {
  if (Json()) return;
  EndBar();
  WriteLine(terminal_.out, VisibleText(line));
}

void CliUi::Emit(const JsonObject& object) {
  if (!Json()) return;
  WriteLine(terminal_.out, object.Text());
}

void CliUi::SetStatus(const std::string& text) {
  last_status_ = text;
  // The log drops empty texts and immediate repeats: "a", "a", "b", "a" gives a, b, a.
  if (!text.empty() && (status_log_.empty() || status_log_.back() != text)) {
    status_log_.push_back(text);
  }
  if (Json()) {
    // In JSON mode every status text is emitted, empty texts and repeats included.
    Emit(JsonObject().Add("event", "status").Add("text", text));
    return;
  }
  // The emptied status line of the opening is no line of its own, and a text
  // written again unchanged (the logic steps write one a row) is no new line.
  if (!text.empty() && text != last_printed_) Print(text);
  last_printed_ = text;
  step_start_s_ = clock();
}

void CliUi::SetText(TextControl control, const std::string& text) {
  // The version texts are shown in the closing summary, from the members.
  (void)control;
  (void)text;
}

void CliUi::ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) {
  (void)icon;
  last_message_ = text;
  if (Json()) {
    Emit(JsonObject().Add("event", "message").Add("caption", caption).Add("text", text));
    return;
  }
  Print(caption + ": " + text);
}

bool CliUi::AskYesNo(const std::string& text, const std::string& caption, MessageIcon icon) {
  (void)icon;
  bool yes = false;
  // With --yes, nothing is read. Without --yes and with no terminal on input, the answer is no
  // without asking.
  if (answer_ == Answer::kYes) {
    yes = true;
    Print(caption + ": " + text + " yes (--yes)");
  } else if (terminal_.in_is_terminal) {
    EndBar();
    // The question goes where the user sees it: standard output when that is
    // the terminal and holds no JSON, else the error stream.
    std::FILE* prompt = !Json() && terminal_.out_is_terminal ? terminal_.out : terminal_.err;
    std::fprintf(prompt, "%s: %s [y/N] ", VisibleText(caption).c_str(), VisibleText(text).c_str());
    std::fflush(prompt);
    char line[64];
    // Only the first non-blank character counts: "  yes" is yes, while "n" or an empty line is no.
    // At end of input a newline closes the prompt line.
    if (std::fgets(line, sizeof line, terminal_.in) != nullptr) {
      const std::size_t n = std::strspn(line, " \t");
      yes = (line[n] == 'y' || line[n] == 'Y');
    } else {
      std::fputc('\n', prompt);
    }
  }
  // Emitted in every case, but it shows only in JSON mode.
  Emit(JsonObject()
           .Add("event", "question")
           .Add("caption", caption)
           .Add("text", text)
           .Add("answer", yes ? "yes" : "no"));
  return yes;
}

void CliUi::EnableButton(CommandButton button, bool enabled) { buttons_[button] = enabled; }

bool CliUi::Enabled(CommandButton button) const {
  const auto it = buttons_.find(button);
  // A button never set counts as disabled.
  return it != buttons_.end() && it->second;
}

void CliUi::Progress(ProgressTask task, const std::string& label, unsigned percent) {
  const std::string text = ProgressText(label, percent);
  last_status_ = text;
  if (Json()) {
    // The step's status text, as every status text is an event, then the
    // progress event, in one write: a reader (the parallel parent) gets the
    // pair together and takes the text as the progress's own.
    WriteLine(terminal_.out, JsonObject().Add("event", "status").Add("text", text).Text() + "\n" +
                                 JsonObject()
                                     .Add("event", "progress")
                                     .Add("task", ProgressTaskName(task))
                                     .Add("percent", percent)
                                     .Text());
    return;
  }
  // Off a terminal the status lines carry the percentages.
  if (!terminal_.out_is_terminal) {
    SetStatus(text);
    return;
  }
  bar_label_ = VisibleText(label);
  // A new bar is started for a new task, a falling percent or a changed label; 40 then 10 on the
  // same task starts a fresh line.
  if (!bar_shown_ || task != bar_task_ || percent < bar_percent_ || meter_.Label() != bar_label_) {
    EndBar();
    // count() avoids inserting an entry; a task without units gets zero units.
    const Units u = units_.count(task) != 0 ? units_[task] : Units{};
    meter_.Start(bar_label_, u.units, u.unit, step_start_s_);
  }
  bar_task_ = task;
  bar_percent_ = percent;
  // One column is kept free so the line does not wrap onto the next row.
  const std::string line = meter_.Line(percent, clock(), TerminalColumns(terminal_.out) - 1);
  // "\r" returns to the line start, and "\x1b[K" erases what remains of a longer earlier line.
  std::fprintf(terminal_.out, "\r%s\x1b[K", line.c_str());
  std::fflush(terminal_.out);
  bar_shown_ = true;
}

void CliUi::WriteControls(const ControlValues& values) {
  controls_ = values;
  // An index outside its list becomes -1, which selects nothing.
  if (!ValidIndex(controls_.port_index, kPortCount)) controls_.port_index = -1;
  if (!ValidIndex(controls_.speed_index, kSpeedCount)) controls_.speed_index = -1;
}

}  // namespace krt::cli
