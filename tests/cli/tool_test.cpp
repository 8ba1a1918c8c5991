// krt700 as users run it: the built executable against simulated probes on
// pseudo-terminals, each command, its exit status and its output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <regex>

#include "cli/json.h"
#include "cli/json_reader.h"
#include "sim/simulator.h"
#include "tests/cli/tool_runner.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/images.h"
#include "tests/support/temp_dir.h"

namespace krt::test {
namespace {

using cli::JsonValue;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Every line of a --json run, parsed; the test fails on a line that is not a
// JSON object with an "event".
std::vector<JsonValue> JsonLines(const ToolRun& run) {
  std::vector<JsonValue> values;
  for (const std::string& line : run.OutLines()) {
    std::optional<JsonValue> v = cli::ParseJson(line);
    EXPECT_TRUE(v.has_value()) << line;
    // A line that is not JSON fails the test and is skipped, so the object and event checks below
    // run only on parsed values.
    if (!v) continue;
    EXPECT_TRUE(v->is_object()) << line;
    EXPECT_FALSE(cli::StringAt(*v, "event").empty()) << line;
    values.push_back(std::move(*v));
  }
  return values;
}

// Collects one member from every line whose event matches, in output order, for checks such as all
// status texts or all messages.
std::vector<std::string> Events(const std::vector<JsonValue>& lines, const std::string& event,
                                const std::string& member) {
  std::vector<std::string> out;
  for (const JsonValue& v : lines) {
    if (cli::StringAt(v, "event") == event) out.push_back(cli::StringAt(v, member));
  }
  return out;
}

// Each test gets its own settings folder, the shared image set and the simulators it starts. They
// are owned by sims_, so references to them stay valid until the fixture is destroyed.
class ToolTest : public ::testing::Test {
 protected:
  // Versions are given as integers the tool shows with two decimals, 102 as 1.02. The casts narrow
  // them to the widths of the model's fields: eight bits for firmware, sixteen for logic.
  static sim::SimulatorOptions Probe(int firmware = 102, int logic = 100) {
    sim::SimulatorOptions o;
    o.rate = 115200;
    o.model.firmware_version = static_cast<std::uint8_t>(firmware);
    o.model.logic_version = static_cast<std::uint16_t>(logic);
    return o;
  }

  sim::Simulator& StartSim(sim::SimulatorOptions o = Probe()) {
    sims_.push_back(std::make_unique<sim::Simulator>(std::move(o)));
    std::string error;
    EXPECT_TRUE(sims_.back()->Start(&error)) << error;
    return *sims_.back();
  }

  // The options every run against `sim` needs; the images are 1.03 and 1.01.
  std::vector<std::string> Against(const sim::Simulator& sim, std::vector<std::string> more) {
    // Port, speed and images come first, the command and its options after them.
    std::vector<std::string> args = {"--port", sim.DevicePath(), "--speed",
                                     "115200", "--images",       images_};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  ToolRun Run(const std::vector<std::string>& args, ToolSetup setup = {}) {
    // The settings home is always overwritten with the test's folder, so settings written with
    // WriteSettings reach the child whatever setup the caller built.
    setup.config_home = config_.path();
    return RunKrt700(args, setup);
  }

  // Counts the requests of one code in the simulator's log, which grows over every run against it
  // until ClearLog; the comparison adds 1 for each match.
  static int RequestsOf(const sim::Simulator& sim, int code) {
    int n = 0;
    for (const auto& r : sim.Requests()) n += r.code == code;
    return n;
  }

  TempDir config_;
  std::string images_ = Images({103, 101, "COPJED70", 8192});
  std::vector<std::unique_ptr<sim::Simulator>> sims_;
};

TEST_F(ToolTest, UpdateInJsonEndsInAPassedResultWithTheNewestVersions) {
  sim::Simulator& sim = StartSim(Probe(102, 100));
  const ToolRun run = Run(Against(sim, {"--json", "update"}));
  EXPECT_EQ(run.exit_status, 0) << run.err;
  const std::vector<JsonValue> lines = JsonLines(run);
  ASSERT_FALSE(lines.empty());

  // The last line of a run is its result event, carrying the probe as read at the end and the
  // newest versions in the images.
  const JsonValue& result = lines.back();
  EXPECT_EQ(result.value("event", ""), "result");
  EXPECT_EQ(result.value("command", ""), "update");
  EXPECT_EQ(result.value("result", ""), "passed");
  EXPECT_EQ(result.value("status", ""), "Updating firmware and logic passed!");
  ASSERT_TRUE(result.contains("probe"));
  ASSERT_TRUE(result.contains("newest"));
  const JsonValue& probe = result.at("probe");
  EXPECT_EQ(probe.value("serial", ""), "12345678");
  // The MAC ends with the serial's first six characters, "123456" here, as the control-byte test
  // below also expects.
  EXPECT_EQ(probe.value("mac", ""), "02A7F3123456");
  EXPECT_EQ(probe.value("loader", ""), "1.02");
  EXPECT_EQ(probe.value("firmware", ""), "1.03");
  EXPECT_EQ(probe.value("logic", ""), "1.01");
  EXPECT_EQ(result.at("newest").value("firmware", ""), "1.03");
  EXPECT_EQ(result.at("newest").value("logic", ""), "1.01");

  // Progress of all three long steps, each rising to its end (the logic steps
  // count rows done before each row, so they end at 99).
  std::map<std::string, std::vector<double>> progress;
  // Groups each progress event's percentage by task, in output order.
  for (const JsonValue& v : lines) {
    if (v.value("event", "") != "progress") continue;
    ASSERT_TRUE(v.contains("percent"));
    progress[v.value("task", "")].push_back(v.at("percent").get<double>());
  }
  // operator[] makes an empty vector for a task that never reported, so the emptiness check below
  // fails for it.
  for (const char* task : {"firmware", "logic-program", "logic-verify"}) {
    const std::vector<double>& p = progress[task];
    ASSERT_FALSE(p.empty()) << task;
    // is_sorted allows equal neighbours, so a repeated percentage is fine; only a fall fails.
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end())) << task;
    EXPECT_GE(p.back(), std::string(task) == "firmware" ? 100 : 99) << task;
  }
  const std::vector<std::string> statuses = Events(lines, "status", "text");
  EXPECT_THAT(statuses, Contains("Firmware: Programming Flash ... passed!"));
  EXPECT_THAT(statuses, Contains("Starting firmware please wait...."));
  // A passed update shows no message events, only statuses.
  EXPECT_THAT(Events(lines, "message", "text"), IsEmpty());
  // Left as OK leaves: the firmware started, the link closed.
  EXPECT_EQ(sim.FirmwareStarts(), 1u);
}

TEST_F(ToolTest, AReaderThatGoesAwayDoesNotStopTheUpdateHalfway) {
  sim::Simulator& sim = StartSim(Probe(102, 100));
  ToolSetup gone;
  // The child's standard output is closed as soon as it starts, as in a pipeline whose reader
  // exits at once.
  gone.close_output = true;
  const ToolRun run = Run(Against(sim, {"--json", "update"}), gone);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  // The start of the image is in flash and the firmware was started once, so the update carried on
  // after its output could no longer be written.
  EXPECT_EQ(sim.Flash(0x01040000, 5), (sim::Bytes{0xAA, 0x55, 0x55, 0xAA, 103}));
  EXPECT_EQ(sim.FirmwareStarts(), 1u);
}

TEST_F(ToolTest, IdentifyForPeopleAndWithoutStartingTheFirmware) {
  sim::Simulator& sim = StartSim(Probe(102, 100));
  ToolRun run = Run(Against(sim, {"identify"}));
  EXPECT_EQ(run.exit_status, 0) << run.err;
  // For people the run gives exactly these lines, with nothing on standard error.
  EXPECT_THAT(run.OutLines(),
              ElementsAre("Connecting to KRT Loader ...", "Connecting to KRT Loader passed!",
                          "Starting firmware please wait....",
                          "Probe:  SN 12345678  MAC 02A7F3123456  loader 1.02  firmware 1.02  "
                          "logic 1.00",
                          "Newest: firmware 1.03  logic 1.01", "identify passed"));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(sim.FirmwareStarts(), 1u);

  // The start count is cumulative over runs against the same simulator, so staying at 1 shows that
  // --no-start started nothing.
  run = Run(Against(sim, {"identify", "--no-start"}));
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_THAT(run.out, Not(HasSubstr("Starting firmware")));
  EXPECT_EQ(sim.FirmwareStarts(), 1u);
}

TEST_F(ToolTest, FailedConnectIsExitStatusOne) {
  sim::SimulatorOptions no_probe = Probe();
  // With loader_word 0 the simulator does not answer as the loader the tool expects, so connecting
  // fails.
  no_probe.model.loader_word = 0;
  sim::Simulator& sim = StartSim(no_probe);
  ToolRun run = Run(Against(sim, {"--json", "update"}));
  EXPECT_EQ(run.exit_status, 1);
  std::vector<JsonValue> lines = JsonLines(run);
  EXPECT_THAT(Events(lines, "message", "text"), ElementsAre("There is no KRT700 connected!"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().value("result", ""), "failed");
  EXPECT_EQ(lines.back().value("status", ""), "Connecting to KRT loader failed!");
  // Code 103 is the request the message calls erase; none is sent once connecting has failed.
  EXPECT_EQ(RequestsOf(sim, 103), 0) << "no erase after a failed Connect";

  // A device that is not there: a failed Connect too, not a usage error.
  run = Run({"--port", config_.File("no-such-tty"), "identify"});
  // A port path that does not exist is an ordinary failed connect with status 1, and the message
  // goes to standard output.
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.out, HasSubstr("Tovlane: Cannot connect to KRT loader!"));
  EXPECT_THAT(run.out, HasSubstr("identify failed"));
}

TEST_F(ToolTest, EraseWithYesAndTheQuestionOnATerminal) {
  sim::Simulator& sim = StartSim(Probe(102, 100));
  ToolRun run = Run(Against(sim, {"--json", "erase", "--yes"}));
  EXPECT_EQ(run.exit_status, 0) << run.err;
  std::vector<JsonValue> lines = JsonLines(run);
  // After erasing, the probe reports its firmware as unknown, and the first four bytes of the
  // firmware area read as 0xFF, the value of erased flash.
  EXPECT_EQ(lines.back().value("status", ""), "Erasing Flash and EPLD passed!");
  EXPECT_EQ(lines.back().at("probe").value("firmware", ""), "unknown");
  EXPECT_EQ(sim.Flash(0x01040000, 4), sim::Bytes(4, 0xFF));

  // Asked on a terminal: "n" keeps everything, "y" erases.
  sim.ClearLog();
  ToolSetup terminal;
  terminal.terminal = true;
  // Typed at once into the pseudo-terminal; the tool reads it as the answer to its question.
  terminal.typed = "n\n";
  run = Run(Against(sim, {"erase"}), terminal);
  // Answering n ends with status 1 and no erase request. The log was cleared before these runs, so
  // the six requests counted after the y answer come from that run alone.
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.out, HasSubstr("Tovlane: Erase Flash and EPLD? [y/N]"));
  EXPECT_EQ(RequestsOf(sim, 103), 0);
  terminal.typed = "y\n";
  run = Run(Against(sim, {"erase"}), terminal);
  EXPECT_EQ(run.exit_status, 0) << run.out;
  EXPECT_EQ(RequestsOf(sim, 103), 6);
}

TEST_F(ToolTest, NetsetupWritesTheOptionsOrTheStoredAddresses) {
  sim::Simulator& sim = StartSim();
  ToolRun run = Run(Against(
      sim, {"netsetup", "--ip", "10.1.2.3", "--mask", "255.0.0.0", "--gateway", "10.0.0.1"}));
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_THAT(run.OutLines(), Contains("Writing setup data passed"));
  // The twelve bytes at this address are the octets of the IP address, mask and gateway, in that
  // order.
  EXPECT_EQ(sim.Flash(0x01008008, 12), (sim::Bytes{10, 1, 2, 3, 255, 0, 0, 0, 10, 0, 0, 1}));

  // A settings file with stored addresses; netsetup without options writes those instead.
  WriteSettings(config_.path(),
                "[KRT700 PPC6xx/7xx]\nKrtIP=172.16.0.9\nSubnet=255.255.0.0\nGateway=172.16.0.1\n");
  run = Run(Against(sim, {"netsetup"}));
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(sim.Flash(0x01008008, 12), (sim::Bytes{172, 16, 0, 9, 255, 255, 0, 0, 172, 16, 0, 1}));
}

TEST_F(ToolTest, VerifyComparesWithoutWritingAndNamesTheFirstDifference) {
  // A probe that reports 1.03 but never had the image programmed.
  sim::Simulator& sim = StartSim(Probe(103, 101));
  // Verify only reads: it fails with status 1 at the first address where flash and image differ,
  // and neither code 103 nor code 104 reaches the probe.
  ToolRun run = Run(Against(sim, {"--json", "verify"}));
  EXPECT_EQ(run.exit_status, 1);
  std::vector<JsonValue> lines = JsonLines(run);
  EXPECT_EQ(lines.back().value("status", ""), "Firmware: Verifying Flash ... failed!");
  EXPECT_EQ(lines.back().value("first_difference", ""), "0x01040005");
  EXPECT_THAT(Events(lines, "message", "text"),
              ElementsAre("Flash differs from the firmware image at 0x01040005!"));
  EXPECT_EQ(RequestsOf(sim, 103) + RequestsOf(sim, 104), 0);

  // After an update from 1.02 the image reads back whole.
  sim::Simulator& updated = StartSim(Probe(102, 101));
  // An update from 1.02 programs the image, so the verify after it passes.
  ASSERT_EQ(Run(Against(updated, {"update"})).exit_status, 0);
  updated.ClearLog();
  run = Run(Against(updated, {"verify"}));
  EXPECT_EQ(run.exit_status, 0) << run.out;
  EXPECT_THAT(run.OutLines(), Contains("Firmware: Verifying Flash ... passed!"));
  EXPECT_EQ(RequestsOf(updated, 103) + RequestsOf(updated, 104), 0);
  // Five reads of 1491 bytes cover 7455 bytes, and a sixth reads the remaining 737.
  EXPECT_EQ(RequestsOf(updated, 101), 6);  // 8192 bytes in reads of 1491
}

TEST_F(ToolTest, PortsListsTheMapping) {
  // The serial devices are those of a fake machine with one built-in UART,
  // whatever this machine has.
  FakeSysfs sys;
  sys.AddUart("ttyS0", "4");
  // The child inherits this variable, since RunKrt700 changes only XDG_CONFIG_HOME and HOME, so
  // the tool lists the fake machine's devices.
  setenv("KRT700_DEVICE_ROOT", sys.root().c_str(), 1);
  // Unsets the variable when the test leaves, even after a failed ASSERT returns early, so later
  // tests see the real devices.
  struct Unset {
    ~Unset() { unsetenv("KRT700_DEVICE_ROOT"); }
  } unset;
  sim::Simulator& sim = StartSim();
  // COM3 is mapped to the simulator and COM4 to a device that does not exist. ComPort=2 is the
  // entry the listing marks stored, COM3 at index 2, so a run without --port reaches the
  // simulator.
  WriteSettings(config_.path(), "[KRT700 PPC6xx/7xx]\nComPort=2\n[Ports]\nCOM3=" +
                                    sim.DevicePath() + "\nCOM4=/dev/krt-none\n");
  const ToolRun run = Run({"--json", "ports"});
  EXPECT_EQ(run.exit_status, 0);
  const std::vector<JsonValue> lines = JsonLines(run);
  // Nineteen ports, COM1 to COM19 as the range error below names them, plus the result line make
  // 20.
  ASSERT_EQ(lines.size(), 20u);
  // COM1 is the fake machine's UART, assigned without any mapping in the settings.
  EXPECT_EQ(lines[0].value("device", ""), sys.Abs("dev/ttyS0"));
  EXPECT_EQ(lines[0].value("source", ""), "assigned");
  const JsonValue& com3 = lines[2];
  EXPECT_EQ(com3.value("name", ""), "COM3");
  EXPECT_EQ(com3.value("device", ""), sim.DevicePath());
  EXPECT_TRUE(com3.at("exists").get<bool>());
  EXPECT_TRUE(com3.at("mapped").get<bool>());
  EXPECT_TRUE(com3.at("stored").get<bool>());
  EXPECT_EQ(lines[3].value("device", ""), "/dev/krt-none");
  EXPECT_FALSE(lines[3].at("exists").get<bool>());
  // COM5 falls back to a device name the settings do not map.
  EXPECT_EQ(lines[4].value("device", ""), "/dev/ttyS4");
  EXPECT_FALSE(lines[4].at("mapped").get<bool>());
  EXPECT_EQ(lines.back().value("event", ""), "result");
  // Listing ports sends nothing to any probe.
  EXPECT_THAT(sim.Messages(), IsEmpty());

  // The mapped name works as --port, and the stored port is the default.
  EXPECT_EQ(Run({"--port", "COM3", "--speed", "115200", "identify"}).exit_status, 0);
  EXPECT_EQ(Run({"--speed", "115200", "identify"}).exit_status, 0);
}

// One usage error case. Its name becomes the test name's suffix, its arguments are run with each
// SIM turned into the simulator's device path, and error is a piece the one line on standard error
// must hold.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  const char* error;
};

class UsageErrorTest : public ToolTest, public ::testing::WithParamInterface<UsageCase> {};

// Every usage error gives status 2, nothing on standard output, one line on standard error
// starting with the program's name, and no message to the probe.
TEST_P(UsageErrorTest, OneLineExitTwoNothingSent) {
  sim::Simulator& sim = StartSim();
  std::vector<std::string> args = GetParam().args;
  for (std::string& a : args) {
    if (a == "SIM") a = sim.DevicePath();
  }
  const ToolRun run = Run(args);
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.out, "");
  ASSERT_EQ(run.ErrLines().size(), 1u) << run.err;
  EXPECT_THAT(run.err, AllOf(HasSubstr("krt700: "), HasSubstr(GetParam().error)));
  EXPECT_THAT(sim.Messages(), IsEmpty());
}

// The lambda names each instance after its case, so a failure shows which arguments failed.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageErrorTest,
    ::testing::Values(
        UsageCase{"unknown_option", {"--port", "SIM", "--fast", "update"}, "unknown option"},
        UsageCase{"bad_speed", {"--port", "SIM", "--speed", "12345", "update"}, "--speed 12345"},
        UsageCase{"missing_images",
                  {"--port", "SIM", "--images", "/no/such/dir", "update"},
                  "no such directory"},
        UsageCase{"port_out_of_range", {"--port", "COM20", "identify"}, "COM1 to COM19"},
        UsageCase{"invalid_ip",
                  {"--port", "SIM", "netsetup", "--ip", "192.168.1"},
                  "--ip '192.168.1': Invalid IP address!"},
        UsageCase{"broadcast_ip",
                  {"--port", "SIM", "netsetup", "--ip", "255.255.255.255"},
                  "Invalid IP address!"},
        UsageCase{"long_mask",
                  {"--port", "SIM", "netsetup", "--mask", "255.255.255.0000"},
                  "--mask '255.255.255.0000': Please enter no more than 15 characters."},
        UsageCase{"erase_without_terminal", {"--port", "SIM", "erase"}, "--yes"},
        UsageCase{"parallel_erase_without_yes",
                  {"--port", "SIM", "--port", "COM2", "erase"},
                  "needs --yes"},
        UsageCase{
            "same_device_twice", {"--port", "SIM", "--port", "SIM", "identify"}, "given twice"},
        UsageCase{"no_command", {"--port", "SIM"}, "no command"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolTest, EveryCommandHasHelp) {
  // The empty entry asks for help without a command. HasSubstr of an empty string always matches,
  // so only the usage line is checked there.
  for (const char* command : {"", "identify", "update", "erase", "netsetup", "ports", "verify"}) {
    std::vector<std::string> args = {"--help"};
    if (*command != '\0') args.insert(args.begin(), command);
    const ToolRun run = Run(args);
    EXPECT_EQ(run.exit_status, 0) << command;
    EXPECT_THAT(run.out, HasSubstr("usage: krt700")) << command;
    EXPECT_THAT(run.out, HasSubstr(command));
  }
}

TEST_F(ToolTest, TraceDumpsTheLineOnStandardError) {
  sim::Simulator& sim = StartSim();
  const ToolRun run = Run(Against(sim, {"--json", "--trace", "identify"}));
  EXPECT_EQ(run.exit_status, 0);
  // The first identification request, code 114 (0x72), as a frame and on the wire.
  const std::regex sent(R"(^\d\d:\d\d:\d\d\.\d{6} frame sent +3 bytes  [0-9A-F]{2} 01 72$)");
  // Raw writes are checked only for their first two bytes.
  const std::regex written(R"(^\d\d:\d\d:\d\d\.\d{6} raw written +\d+ bytes  10 02 .*)");
  const std::regex received(R"(^\d\d:\d\d:\d\d\.\d{6} frame received +\d+ bytes .*)");
  int sent_lines = 0, written_lines = 0, received_lines = 0;
  for (const std::string& line : run.ErrLines()) {
    sent_lines += std::regex_match(line, sent);
    written_lines += std::regex_match(line, written);
    received_lines += std::regex_match(line, received);
  }
  EXPECT_GE(sent_lines, 1) << run.err;
  EXPECT_GE(written_lines, 1) << run.err;
  // At least two frames received, each answering a request.
  EXPECT_GE(received_lines, 2) << run.err;
  // Standard output stays JSON only.
  JsonLines(run);
}

TEST_F(ToolTest, ProbeTextsThatAreNoUtf8StayValidJson) {
  sim::SimulatorOptions o = Probe();
  // Split so that "78" is not read as more hex digits of \xFF.
  o.model.serial_number =
      "1\"3\\5\xFF"
      "78";
  sim::Simulator& sim = StartSim(o);
  const ToolRun run = Run(Against(sim, {"--json", "identify"}));
  EXPECT_EQ(run.exit_status, 0);
  const std::vector<JsonValue> lines = JsonLines(run);
  // The byte 0xFF, which is not valid UTF-8, comes back as C3 BF, the UTF-8 form of code point
  // U+00FF; the quote and backslash come back unchanged.
  EXPECT_EQ(lines.back().at("probe").value("serial", ""),
            "1\"3\\5\xC3\xBF"
            "78");
}

// A probe whose serial number holds an escape sequence and a NUL: people see
// both as visible escapes on a whole line, programs get the exact bytes.
TEST_F(ToolTest, ControlBytesFromTheProbeAreShownVisiblyAndKeptExactInJson) {
  sim::SimulatorOptions o = Probe();
  // The explicit length of 8 keeps the NUL: ESC, '[', '2', 'J', NUL, '5', '6', '7'. Without it the
  // string would end before the NUL.
  const std::string serial(
      "\x1b[2J\0"
      "567",
      8);
  o.model.serial_number = serial;
  sim::Simulator& sim = StartSim(o);
  const ToolRun people = Run(Against(sim, {"identify"}));
  EXPECT_EQ(people.exit_status, 0) << people.err;
  // The MAC's tail repeats the serial's first six bytes, so it shows the same escapes.
  EXPECT_THAT(people.OutLines(),
              Contains("Probe:  SN \\x1b[2J\\x00567  MAC 02A7F3\\x1b[2J\\x005  loader 1.02  "
                       "firmware 1.02  logic 1.00"));
  EXPECT_EQ(people.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(people.out.find('\0'), std::string::npos);

  const ToolRun programs = Run(Against(sim, {"--json", "identify"}));
  EXPECT_EQ(programs.exit_status, 0);
  const std::vector<JsonValue> lines = JsonLines(programs);
  ASSERT_FALSE(lines.empty());
  ASSERT_TRUE(lines.back().contains("probe"));
  const JsonValue& probe = lines.back().at("probe");
  // JSON gives back the exact bytes, NUL included.
  EXPECT_EQ(probe.value("serial", ""), serial);
  EXPECT_EQ(probe.value("mac", ""), "02A7F3" + serial.substr(0, 6));

  // The summary table of a run on several ports shows it the same way.
  const sim::Simulator& plain = StartSim();
  // Two ports make the tool print a summary table after the runs.
  const ToolRun both = Run({"--speed", "115200", "--images", images_, "--port", sim.DevicePath(),
                            "--port", plain.DevicePath(), "identify"});
  EXPECT_EQ(both.exit_status, 0) << both.out;
  // Each backslash of the escaped serial is doubled once for the C++ literal and once for the
  // regex, so "\\\\x1b" matches a backslash followed by x1b.
  const std::regex row("^" + sim.DevicePath() +
                       " +passed +\\\\x1b\\[2J\\\\x00567 +1\\.02 +1\\.00 +Connecting.*");
  int rows = 0;
  for (const std::string& line : both.OutLines()) rows += std::regex_match(line, row);
  EXPECT_EQ(rows, 1) << both.out;
  EXPECT_EQ(both.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(both.out.find('\0'), std::string::npos);
}

TEST_F(ToolTest, ATerminalGetsOneUpdatingProgressBar) {
  sim::Simulator& sim = StartSim(Probe(102, 101));
  ToolSetup terminal;
  terminal.terminal = true;
  const ToolRun run = Run(Against(sim, {"update"}), terminal);
  EXPECT_EQ(run.exit_status, 0) << run.out;
  // The percentages come as a bar rewritten in place, not as lines.
  EXPECT_THAT(run.out, HasSubstr("\rFirmware: Programming Flash ... ["));
  EXPECT_THAT(run.out, HasSubstr("] 100%"));
  EXPECT_THAT(run.out, HasSubstr(" left\x1b[K"));
  EXPECT_THAT(run.out, Not(HasSubstr("\r\nFirmware: Programming Flash ... ( ")));
  // The output's LF arrives as CR LF because the runner sets ONLCR on the pseudo-terminal.
  EXPECT_THAT(run.out, HasSubstr("\r\nFirmware: Programming Flash ... passed!\r\n"));
}

// Three probes at once, the second of which is no KRT700.
class ParallelTest : public ToolTest {
 protected:
  // The middle simulator does not answer as a loader, so each parallel run has one failing port
  // between two passing ones.
  void SetUp() override {
    sim::SimulatorOptions bad = Probe(102, 100);
    bad.model.loader_word = 0;
    for (const sim::SimulatorOptions& o : {Probe(102, 100), bad, Probe(102, 100)}) {
      ports_.push_back(StartSim(o).DevicePath());
    }
  }
  // One --port per simulator in the order started, then the command; the summary and the checks
  // below follow that order.
  std::vector<std::string> AllPorts(std::vector<std::string> more) {
    std::vector<std::string> args = {"--speed", "115200", "--images", images_};
    for (const std::string& p : ports_) {
      args.push_back("--port");
      args.push_back(p);
    }
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::vector<std::string> ports_;
};

TEST_F(ParallelTest, JsonLinesTaggedWithTheirPortAndASummary) {
  const ToolRun run = Run(AllPorts({"--json", "update"}));
  // One failing port makes the whole run exit with 1.
  EXPECT_EQ(run.exit_status, 1);
  const std::vector<JsonValue> lines = JsonLines(run);
  ASSERT_FALSE(lines.empty());
  std::map<std::string, std::string> results;
  // Every line but the last comes from one port and is tagged with it; the last is the summary.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string port = lines[i].value("port", "");
    EXPECT_THAT(ports_, Contains(port));
    // The tag comes first, the child's own members after it.
    EXPECT_EQ(lines[i].begin().key(), "port");
    if (lines[i].value("event", "") == "result") results[port] = lines[i].value("result", "");
  }
  EXPECT_EQ(results[ports_[0]], "passed");
  EXPECT_EQ(results[ports_[1]], "failed");
  EXPECT_EQ(results[ports_[2]], "passed");

  const JsonValue& summary = lines.back();
  EXPECT_EQ(summary.value("event", ""), "summary");
  EXPECT_EQ(summary.value("result", ""), "failed");
  ASSERT_TRUE(summary.contains("ports"));
  const auto& per_port = summary.at("ports");
  // One entry per port, in the order of the ports.
  ASSERT_EQ(per_port.size(), 3u);
  EXPECT_EQ(per_port[1].value("result", ""), "failed");
  EXPECT_EQ(per_port[1].value("status", ""), "Connecting to KRT loader failed!");
  EXPECT_EQ(per_port[0].value("status", ""), "Updating firmware and logic passed!");
  // The passing probes hold 103 at this address, the same number as the image's firmware version.
  for (int i : {0, 2}) EXPECT_EQ(sims_[i]->Flash(0x01040004, 1), sim::Bytes{103});
}

TEST_F(ParallelTest, PlainLinesAndASummaryTable) {
  const ToolRun run = Run(AllPorts({"identify"}));
  EXPECT_EQ(run.exit_status, 1);
  // Plain lines are prefixed with their port in brackets.
  EXPECT_THAT(run.OutLines(),
              Contains("[" + ports_[1] + "] Tovlane: There is no KRT700 connected!"));
  EXPECT_THAT(run.OutLines(), Contains("[" + ports_[0] + "] Connecting to KRT Loader passed!"));
  // The summary table has one row per port, and the failed row ends with its status.
  const std::regex passed("^" + ports_[0] + " +passed +12345678 +1\\.02 +1\\.00 +Connecting.*");
  const std::regex failed("^" + ports_[1] + " +failed .*Connecting to KRT loader failed!$");
  int passed_rows = 0, failed_rows = 0;
  for (const std::string& line : run.OutLines()) {
    passed_rows += std::regex_match(line, passed);
    failed_rows += std::regex_match(line, failed);
  }
  EXPECT_EQ(passed_rows, 1) << run.out;
  EXPECT_EQ(failed_rows, 1) << run.out;
  // The last summary line counts results across ports.
  EXPECT_THAT(run.OutLines(), Contains("identify: 2 passed, 1 failed"));
}

// What a terminal shows after `out`, line by line: the text as the cursor
// movements the rows use left it (carriage return, cursor up, erase to the
// end of the line or of the screen). `finished` gets every line as it was
// when the cursor left it with a line feed.
std::vector<std::string> Screen(const std::string& out, std::vector<std::string>& finished) {
  std::vector<std::string> lines(1);
  std::size_t row = 0;
  std::size_t col = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char ch = out[i];
    // A CSI sequence: the digits after ESC [ are read as a decimal count, and only A, K and J act;
    // any other final character is skipped.
    if (ch == '\x1b' && i + 1 < out.size() && out[i + 1] == '[') {
      std::size_t j = i + 2;
      std::size_t n = 0;
      while (j < out.size() && out[j] >= '0' && out[j] <= '9') n = n * 10 + (out[j++] - '0');
      // A sequence cut off at the end of the text stops the replay there.
      if (j == out.size()) break;
      // Moves the cursor up n rows, clamped at the top row.
      if (out[j] == 'A') row = row >= n ? row - n : 0;
      // K and J cut the current row at the cursor; J also drops every row below it.
      if (out[j] == 'K' || out[j] == 'J') lines[row].resize(std::min(col, lines[row].size()));
      if (out[j] == 'J') lines.resize(row + 1);
      i = j;
    } else if (ch == '\r') {
      col = 0;
    } else if (ch == '\n') {
      // The row is copied into finished as it stands before the cursor moves down, which is how
      // bars that were drawn and later overwritten are kept.
      finished.push_back(lines[row]);
      ++row;
      col = 0;
      // Moving below the last row adds an empty one.
      if (row == lines.size()) lines.emplace_back();
    } else {
      std::string& line = lines[row];
      // Writing past the end pads with spaces: "ab" with the cursor at 4 and 'x' written gives "ab
      // x".
      if (col < line.size()) {
        line[col] = ch;
      } else {
        line.resize(col, ' ');
        line.push_back(ch);
      }
      ++col;
    }
  }
  // The row that the final line feed opened is dropped if nothing was written to it.
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

// On a terminal each port has one row, rewritten in place: a step's progress
// is a bar labelled with the step's status text, never its "( n% )" text;
// at the end each row holds its port's result and final status, in the
// order of the ports, above the summary.
TEST_F(ParallelTest, ATerminalGetsOneRowAPortWithBarsForTheSteps) {
  // The passing probes answer each request 4 ms late: programming takes long
  // enough (about 2 s of firmware records, 0.5 s of fuse rows) for the rows
  // to be drawn several times on the way, 10 times a second.
  sims_.clear();
  // Clearing sims_ stopped SetUp's simulators, so their ports go too before three new ones start.
  ports_.clear();
  sim::SimulatorOptions slow = Probe(102, 100);
  slow.process_delay_ms = 4;
  sim::SimulatorOptions bad = Probe(102, 100);
  bad.model.loader_word = 0;
  // The order is slow, bad, slow, so the failing port is again the middle one.
  for (const sim::SimulatorOptions& o : {slow, bad, slow})
    ports_.push_back(StartSim(o).DevicePath());
  ToolSetup terminal;
  terminal.terminal = true;
  const ToolRun run = Run(AllPorts({"update"}), terminal);
  EXPECT_EQ(run.exit_status, 1) << run.out;
  // No "( n% )" text reaches a terminal.
  EXPECT_THAT(run.out, Not(HasSubstr("% )")));
  std::vector<std::string> finished;
  const std::vector<std::string> screen = Screen(run.out, finished);

  const std::regex rows[] = {
      std::regex("^" + ports_[0] + " +passed: Updating firmware and logic passed!$"),
      std::regex("^" + ports_[1] + " +failed: Connecting to KRT loader failed!$"),
      std::regex("^" + ports_[2] + " +passed: Updating firmware and logic passed!$"),
  };
  // Finds the first port's final row; the next two screen rows must be the other ports' final
  // rows.
  std::size_t first_row = screen.size();
  for (std::size_t i = 0; i < screen.size(); ++i) {
    if (std::regex_match(screen[i], rows[0])) {
      first_row = i;
      break;
    }
  }
  // Keeps the index below inside screen. It also fails when the row was not found, since first_row
  // is then screen.size().
  ASSERT_LT(first_row + 2, screen.size()) << run.out;
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_TRUE(std::regex_match(screen[first_row + k], rows[k])) << screen[first_row + k];
  }
  // Each port's row is on the screen once, rewritten in place, never
  // repeated; the port's other line is its row in the summary table.
  for (const std::string& port : ports_) {
    int rows_shown = 0;
    int lines_shown = 0;
    // A port's final row has a colon after the result and its summary table row does not;
    // lines_shown counts both.
    const std::regex row("^" + port + " +(passed|failed): .*");
    for (const std::string& line : screen) {
      rows_shown += std::regex_match(line, row) ? 1 : 0;
      lines_shown += line.rfind(port + " ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(rows_shown, 1) << port << "\n" << run.out;
    EXPECT_EQ(lines_shown, 2) << port << "\n" << run.out;
  }
  EXPECT_EQ(screen.back(), "update: 2 passed, 1 failed");

  // On the way, the passing ports' rows showed bars labelled with the steps
  // (the label shortened to leave the bar its room).
  for (const std::string& port : {ports_[0], ports_[2]}) {
    for (const char* step : {"Firmware: Prog", "Logic: Prog"}) {
      // Bars are looked for in finished, because the final screen shows only results. The label
      // may be cut short, so only its start is matched.
      const std::regex bar("^" + port + " +" + step + ".* \\[[# ]+\\] +[0-9]+%.*");
      int bars = 0;
      for (const std::string& line : finished) bars += std::regex_match(line, bar) ? 1 : 0;
      EXPECT_GT(bars, 0) << port << " " << step << "\n" << run.out;
    }
  }
}

TEST_F(ParallelTest, AllPassingIsExitStatusZero) {
  // Drops the failing port from the arguments; its simulator still runs but is never named.
  ports_.erase(ports_.begin() + 1);
  const ToolRun run = Run(AllPorts({"--json", "identify"}));
  // With only passing ports, the run gives status 0 and a passed summary.
  EXPECT_EQ(run.exit_status, 0) << run.out;
  EXPECT_EQ(JsonLines(run).back().value("result", ""), "passed");
}

}  // namespace
}  // namespace krt::test
