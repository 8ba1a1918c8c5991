// The command line: what is accepted, and the one-line error for what is not.
#include "cli/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace krt::cli {
namespace {

using ::testing::HasSubstr;

// Splits at every space and drops empty words, so "update --merge-records= " gives just {"update",
// "--merge-records="}. A test that needs an empty argument passes a vector literal instead.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  std::string word;
  for (char c : line) {
    if (c == ' ') {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(word);
  return out;
}

// Global options are taken on both sides of the command. COM3 becomes port_index 2, since COMn
// maps to n-1, with an empty device. The speed 115200 becomes index 4, the same index SpeedIndexOf
// gives it further down, where 9600 is 0.
TEST(OptionsTest, GlobalOptionsBeforeAndAfterTheCommand) {
  const ParseResult r = ParseCommandLine(
      Split("--port COM3 update --speed=115200 --images /tmp --json --trace --no-start"));
  ASSERT_TRUE(r.ok) << r.error;
  const Options& o = r.options;
  EXPECT_EQ(o.command, Command::kUpdate);
  ASSERT_EQ(o.ports.size(), 1u);
  EXPECT_EQ(o.ports[0].port_index, 2);
  EXPECT_EQ(o.ports[0].device, "");
  EXPECT_EQ(o.speed_index, 4);
  EXPECT_EQ(o.images, "/tmp");
  EXPECT_TRUE(o.json && o.trace && o.no_start);
}

// A repeated --port adds ports in order. A path is kept as the device with port_index 0, and the
// lower-case name com19 is still read as index 18.
TEST(OptionsTest, CommandOptionsAndSeveralPorts) {
  ParseResult r = ParseCommandLine(
      Split("netsetup --ip 10.0.0.2 --mask=255.0.0.0 --gateway 10.0.0.1 --port /dev/a "
            "--port com19"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.options.ip, "10.0.0.2");
  EXPECT_EQ(r.options.mask, "255.0.0.0");
  EXPECT_EQ(r.options.gateway, "10.0.0.1");
  ASSERT_EQ(r.options.ports.size(), 2u);
  EXPECT_EQ(r.options.ports[0].device, "/dev/a");
  EXPECT_EQ(r.options.ports[0].port_index, 0);
  EXPECT_EQ(r.options.ports[1].port_index, 18);

  r = ParseCommandLine(Split("erase --yes"));
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.options.yes);
  // An empty address is the dialog's business (it refuses it), not the parser's.
  r = ParseCommandLine({"netsetup", "--ip", ""});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.options.ip, "");
}

// --merge-records takes its value only after '=': a word after it is the
// command, as with any other flag.
TEST(OptionsTest, MergeRecords) {
  // merge_records is 0 when the flag is absent, 1024 when it stands bare before or after the
  // command, and the number after '=' otherwise.
  struct Case {
    const char* line;
    std::uint16_t merge_records;
  } cases[] = {{"update", 0},
               {"update --merge-records", 1024},
               {"--merge-records update", 1024},
               {"update --merge-records=4", 4},
               {"--merge-records=512 update", 512},
               {"update --merge-records=1488", 1488}};
  for (const Case& c : cases) {
    const ParseResult r = ParseCommandLine(Split(c.line));
    ASSERT_TRUE(r.ok) << c.line << ": " << r.error;
    EXPECT_EQ(r.options.command, Command::kUpdate) << c.line;
    EXPECT_EQ(r.options.merge_records, c.merge_records) << c.line;
  }
  // The usage text of update has to advertise the flag.
  EXPECT_THAT(UsageText(Command::kUpdate), HasSubstr("--merge-records"));
}

// An optional value is taken only after '=', wherever the command stands;
// "--name=" gives the empty value, which is refused, and a word after the
// option is never its value.
TEST(OptionsTest, OptionalValueOnlyAfterEquals) {
  struct Case {
    const char* line;
    std::uint16_t merge_records;  // when accepted
    const char* error;            // else a part of the error
  } cases[] = {
      {"--merge-records update", 1024, nullptr},
      {"update --merge-records", 1024, nullptr},
      {"--merge-records=512 update", 512, nullptr},
      {"--port COM1 station --merge-records", 1024, nullptr},
      {"--merge-records= update", 0, "--merge-records=: give a multiple of 4"},
      {"update --merge-records= ", 0, "--merge-records=: give a multiple of 4"},
      {"--merge-records 512 update", 0, "unknown command '512'"},
      {"update --merge-records 512", 0, "unexpected argument '512'"},
      {"--merge-records=512 --merge-records update", 1024, nullptr},
  };
  // A null error means the line must be accepted with the given merge_records; otherwise the error
  // must contain that text. "512" is reported as an unknown command when it stands where the
  // command is expected, and as an unexpected argument after the command. The last case shows that
  // a later bare flag overrides an earlier =512 and gives 1024.
  for (const Case& c : cases) {
    const ParseResult r = ParseCommandLine(Split(c.line));
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok) << c.line << ": " << r.error;
      EXPECT_EQ(r.options.merge_records, c.merge_records) << c.line;
    } else {
      EXPECT_FALSE(r.ok) << c.line;
      EXPECT_THAT(r.error, HasSubstr(c.error)) << c.line;
    }
  }
}

// "--name=" gives a value option the empty value; the next argument stays
// what it is (a command, another option), never the option's value.
TEST(OptionsTest, EmptyValueAfterEqualsNeverTakesTheNextArgument) {
  // An explicit empty --ip= is accepted and leaves "netsetup" to be read as the command.
  ParseResult r = ParseCommandLine({"--ip=", "netsetup"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.options.command, Command::kNetsetup);
  EXPECT_EQ(r.options.ip, "");

  // The empty mask does not swallow --gateway, so the gateway keeps its value.
  r = ParseCommandLine({"netsetup", "--mask=", "--gateway", "10.0.0.1"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.options.mask, "");
  EXPECT_EQ(r.options.gateway, "10.0.0.1");

  // Every value option is refused when its value is empty, and each error names what the option
  // needs. For --speed= the text shows the empty value as "--speed :". --json is refused even with
  // an empty value because it takes no value at all.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } refused[] = {
      {{"--images=", "update"}, "--images needs a directory"},
      {{"--port", "COM1", "--plan=", "station"}, "--plan needs a file"},
      {{"--records=", "history"}, "--records needs a location"},
      {{"--http=", "dashboard"}, "--http needs [ADDRESS:]PORT"},
      {{"--speed=", "9600", "update"}, "--speed : the speeds are"},
      {{"--json=", "update"}, "--json takes no value"},
  };
  for (const auto& c : refused) {
    r = ParseCommandLine(c.args);
    EXPECT_FALSE(r.ok) << c.args[0];
    EXPECT_THAT(r.error, HasSubstr(c.error)) << c.args[0];
  }
}

// station accepts its own options (plan, station, operator, count, force) and also mask, gateway
// and merge-records, which other commands own too.
TEST(OptionsTest, StationTakesItsOwnOptionsAndThoseItSharesWithNetsetupHistoryAndUpdate) {
  const ParseResult r = ParseCommandLine(
      Split("--port COM3 --port /dev/ttyUSB1 station --plan p.csv --mask 255.255.0.0 --gateway "
            "10.0.0.1 --station line-2 --operator ann --count 12 --force --merge-records=512"));
  ASSERT_TRUE(r.ok) << r.error;
  const Options& o = r.options;
  EXPECT_EQ(o.command, Command::kStation);
  EXPECT_EQ(o.ports.size(), 2u);
  EXPECT_EQ(o.plan, "p.csv");
  EXPECT_EQ(o.mask, "255.255.0.0");
  EXPECT_EQ(o.gateway, "10.0.0.1");
  EXPECT_EQ(o.station, "line-2");
  EXPECT_EQ(o.operator_name, "ann");
  EXPECT_EQ(o.count, 12);
  EXPECT_TRUE(o.force);
  EXPECT_EQ(o.merge_records, 512);

  // The optional value only after '=': the command is never read as one.
  const ParseResult merged = ParseCommandLine(Split("--port COM1 --merge-records station"));
  ASSERT_TRUE(merged.ok) << merged.error;
  EXPECT_EQ(merged.options.command, Command::kStation);
  EXPECT_EQ(merged.options.merge_records, 1024);

  // --ip-pool is parsed as one opaque string; the parser does not split the range.
  const ParseResult pool =
      ParseCommandLine(Split("--port COM1 station --ip-pool 10.0.0.1-10.0.0.9"));
  ASSERT_TRUE(pool.ok) << pool.error;
  EXPECT_EQ(pool.options.ip_pool, "10.0.0.1-10.0.0.9");
  EXPECT_THAT(UsageText(Command::kStation), HasSubstr("--ip-pool"));
  EXPECT_THAT(UsageText(Command::kNone), HasSubstr("station"));
}

// --help is accepted with or without a command and anywhere on the line.
TEST(OptionsTest, HelpNeedsNoCommand) {
  for (const char* line : {"--help", "update --help", "--help verify"}) {
    const ParseResult r = ParseCommandLine(Split(line));
    EXPECT_TRUE(r.ok && r.options.help) << line;
  }
  // Every command's usage text must carry the program's usage line, the --port option and the
  // command's own name.
  for (Command c : {Command::kNone, Command::kIdentify, Command::kUpdate, Command::kErase,
                    Command::kNetsetup, Command::kPorts, Command::kVerify}) {
    EXPECT_THAT(UsageText(c), HasSubstr("usage: krt700"));
    EXPECT_THAT(UsageText(c), HasSubstr("--port P"));
    EXPECT_THAT(UsageText(c), HasSubstr(CommandName(c)));
  }
}

struct BadLine {
  const char* line;
  const char* error;
};

class BadCommandLineTest : public ::testing::TestWithParam<BadLine> {};

// Every refusal must be a single line, with no newline in the error.
TEST_P(BadCommandLineTest, RefusedWithOneLineNamingTheProblem) {
  const ParseResult r = ParseCommandLine(Split(GetParam().line));
  ASSERT_FALSE(r.ok);
  EXPECT_THAT(r.error, HasSubstr(GetParam().error));
  EXPECT_EQ(r.error.find('\n'), std::string::npos);
}

// An option used with a command that does not own it is refused with an error naming an owner.
// merge-records must be a decimal multiple of 4 from 4 to 1488, so 0, 6, 1492, -4, 0x400 and an
// overflowing number are all refused. station needs a port and refuses --plan together with
// --ip-pool, and --count refuses 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadCommandLineTest,
    ::testing::Values(BadLine{"", "no command"}, BadLine{"flash", "unknown command 'flash'"},
                      BadLine{"update --force", "--force is an option of station, not of update"},
                      BadLine{"-v update", "unknown option '-v'"},
                      BadLine{"update --speed 14400", "--speed 14400"},
                      BadLine{"update --speed fast", "--speed fast"},
                      BadLine{"update --speed", "--speed needs a value"},
                      BadLine{"update --port COM0", "COM1 to COM19"},
                      BadLine{"update --port COM20", "COM1 to COM19"},
                      BadLine{"update --port ttyUSB0", "device path"},
                      BadLine{"update --images=", "--images needs a directory"},
                      BadLine{"update --yes", "--yes is an option of erase"},
                      BadLine{"identify --ip 1.2.3.4", "--ip is an option of netsetup"},
                      BadLine{"update erase", "only one command"},
                      BadLine{"update now", "unexpected argument 'now'"},
                      BadLine{"update --json=1", "--json takes no value"},
                      BadLine{"update --merge-records=0", "--merge-records=0: give a multiple"},
                      BadLine{"update --merge-records=6", "multiple of 4 from 4 to 1488"},
                      BadLine{"update --merge-records=1492", "--merge-records=1492"},
                      BadLine{"update --merge-records=99999999", "--merge-records=99999999"},
                      BadLine{"update --merge-records=", "--merge-records="},
                      BadLine{"update --merge-records=-4", "--merge-records=-4"},
                      BadLine{"update --merge-records=0x400", "--merge-records=0x400"},
                      BadLine{"update --merge-records 512", "unexpected argument '512'"},
                      BadLine{"verify --merge-records", "--merge-records is an option of update"},
                      BadLine{"erase --merge-records=512", "is an option of update"},
                      BadLine{"station", "station needs --port"},
                      BadLine{"--port COM1 station --count 0", "--count 0"},
                      BadLine{"--port COM1 station --count", "--count needs a value"},
                      BadLine{"--port COM1 station --plan=", "--plan needs a file"},
                      BadLine{"--port COM1 station --plan a --ip-pool 1.1.1.1-1.1.1.2",
                              "--plan and --ip-pool"},
                      BadLine{"--port COM1 station --ip 1.2.3.4", "--ip is an option of netsetup"},
                      BadLine{"update --plan a.csv", "--plan is an option of station"},
                      BadLine{"netsetup --operator ann", "--operator is an option of history"}));

// ParsePort gives either a port_index for COM1 to COM19 or a device for a path such as ./ttyFake.
// On failure it returns nothing and fills why, including for zero-padded, trailing-garbage,
// negative and overflowing numbers. SpeedIndexOf refuses a leading sign and any speed not in its
// list.
TEST(PortTest, NamesAndPaths) {
  EXPECT_EQ(ParsePort("COM1", nullptr)->port_index, 0);
  EXPECT_EQ(ParsePort("COM19", nullptr)->port_index, 18);
  EXPECT_EQ(ParsePort("./ttyFake", nullptr)->device, "./ttyFake");
  for (const char* bad :
       {"COM", "COM0", "COM20", "COM1x", "COM-1", "COM0000001", "COM99999999999", "", "tty"}) {
    std::string why;
    EXPECT_FALSE(ParsePort(bad, &why).has_value()) << bad;
    EXPECT_FALSE(why.empty());
  }
  EXPECT_EQ(SpeedIndexOf("9600"), 0);
  EXPECT_EQ(SpeedIndexOf("115200"), 4);
  EXPECT_FALSE(SpeedIndexOf("+9600").has_value());
  EXPECT_FALSE(SpeedIndexOf("230400").has_value());
}

}  // namespace
}  // namespace krt::cli
