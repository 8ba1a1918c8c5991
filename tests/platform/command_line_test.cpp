// The long-option reader both programs parse their arguments with.
#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace krt {
namespace {

// Reads `args` as a program whose options are --value (takes a value) and
// --flag (takes none); the trace names what each argument became.
std::string Trace(std::vector<std::string> args) {
  CommandLine line(std::move(args));
  std::string trace;
  while (line.Next()) {
    if (!trace.empty()) trace += ' ';
    if (!line.IsOption()) {
      trace += "arg:" + line.Name();
    } else if (line.Name() == "--value") {
      std::string v;
      trace += line.Value(v) ? "value:" + v : "value?";
    } else if (line.Name() == "--flag") {
      bool on = false;
      trace += line.Flag(on) && on ? "flag" : "flag=?";
    } else {
      trace += "unknown:" + line.Name();
    }
  }
  return trace;
}

TEST(CommandLineTest, SplitsOptionsValuesAndArguments) {
  const struct {
    std::vector<std::string> args;
    const char* trace;
  } cases[] = {
      {{}, ""},
      {{"--value", "9600", "update"}, "value:9600 arg:update"},
      {{"--value=9600", "update"}, "value:9600 arg:update"},
      {{"--value=", "x"}, "value: arg:x"},           // an empty value is still a value
      {{"--value=a=b"}, "value:a=b"},                // only the first '=' splits
      {{"--value", "--flag"}, "value:--flag"},       // the next argument, whatever it is
      {{"update", "--value"}, "arg:update value?"},  // nothing left to take
      {{"--flag", "--flag=1"}, "flag flag=?"},       // a flag refuses "=value"
      {{"-v", "--", "--fast=1"}, "arg:-v unknown:-- unknown:--fast"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + ' ';
    EXPECT_EQ(Trace(c.args), c.trace) << joined;
  }
}

TEST(CommandLineTest, TakesTheArgumentsAfterTheProgramName) {
  char program[] = "krt700";
  char option[] = "--value=1";
  char* argv[] = {program, option, nullptr};
  CommandLine line(2, argv);
  ASSERT_TRUE(line.Next());
  EXPECT_EQ(line.Name(), "--value");
  std::string v;
  EXPECT_TRUE(line.Value(v));
  EXPECT_EQ(v, "1");
  EXPECT_FALSE(line.Next());
}

}  // namespace
}  // namespace krt
