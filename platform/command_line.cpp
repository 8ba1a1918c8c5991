/*
 * Splits each argument after the program name into a name and an optional "=value" part, keeping a
 * cursor into the list so that Value can consume the following argument when no inline value was
 * given.
 */
#include "platform/command_line.h"

namespace krt {

CommandLine::CommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) args_.emplace_back(argv[i]);
}

bool CommandLine::Next() {
  if (next_ >= args_.size()) return false;
  const std::string& arg = args_[next_++];
  // Set before IsOption, which tests name_; a non-option argument keeps its "=" whole.
  name_ = arg;
  inline_value_.reset();
  if (IsOption()) {
    // Only the first "=" splits, so "--a=b=c" gives "--a" and "b=c".
    if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
      name_ = arg.substr(0, eq);
      inline_value_ = arg.substr(eq + 1);
    }
  }
  return true;
}

bool CommandLine::IsOption() const { return name_.size() >= 2 && name_.compare(0, 2, "--") == 0; }

bool CommandLine::Value(std::string& out) {
  if (inline_value_) {
    out = *inline_value_;
    return true;
  }
  if (next_ >= args_.size()) return false;
  out = args_[next_++];
  return true;
}

bool CommandLine::Flag(bool& out) {
  if (inline_value_) return false;
  out = true;
  return true;
}

}  // namespace krt
