// The long options of a command line, read one argument at a time in the one
// style both programs (krt700 and krt700-sim) accept: "--name value",
// "--name=value" and "--flag". Each program keeps its own table of names and
// its own messages; this reader only splits the arguments.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace krt {

class CommandLine {
 public:
  explicit CommandLine(std::vector<std::string> args) : args_(std::move(args)) {}
  // The arguments after the program name.
  CommandLine(int argc, char** argv);

  // Steps to the next argument; false when there is none left.
  bool Next();

  // The current argument is an option: it starts with "--".
  bool IsOption() const;
  // The current argument; for "--name=value" only "--name".
  const std::string& Name() const { return name_; }

  // The option's value: its "=value" part or else the argument after it,
  // which is then consumed. False when there is neither.
  bool Value(std::string& out);
  // The "=value" part of an option whose value is optional: it never takes
  // the next argument. Nullopt when there is none.
  const std::optional<std::string>& InlineValue() const { return inline_value_; }
  // Sets `out` for an option that takes no value; false when it was given
  // one with "=".
  bool Flag(bool& out);

 private:
  std::vector<std::string> args_;
  std::size_t next_ = 0;
  std::string name_;
  std::optional<std::string> inline_value_;
};

}  // namespace krt
