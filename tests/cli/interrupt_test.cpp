// Ctrl-C and termination requests: below the seam, the flows against the
// simulated probe with the interrupt asked for while a chosen request is on
// the line; and the built krt700, signalled as a user or a service manager
// would signal it.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "cli/json_reader.h"
#include "cli/tool.h"
#include "firmware/update_command.h"
#include "link/interrupt.h"
#include "link/serial_port.h"
#include "logic/erase_command.h"
#include "setup/transmit_command.h"
#include "tests/flows/flow_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace krt::test {
namespace {

using cli::Command;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Which message of the line a case waits for: the `nth` request whose payload
// `matches`.
struct Trigger {
  std::function<bool(const sim::Bytes&)> matches;
  int nth = 1;
};

Trigger Code(int code, int nth = 1) {
  return {[code](const sim::Bytes& p) { return !p.empty() && p[0] == code; }, nth};
}

// The request that writes the firmware signature closes a firmware programming.
Trigger FirmwareSignature() {
  return {[](const sim::Bytes& p) {
            return p.size() == 11 && p[0] == kCmdProgramFlash && p[1] == 0x01 && p[2] == 0x04 &&
                   p[3] == 0 && p[4] == 0 && p[5] == 0 && p[6] == 4;
          },
          1};
}

// Codes of the line's messages after the one that triggered, -1 for a
// link-level message; the trigger's index, once it came.
class LineWatch {
 public:
  explicit LineWatch(Trigger trigger) : trigger_(std::move(trigger)) {}

  // On the simulator's line thread, after the request was carried out and
  // before its answer leaves. `at_trigger` runs there, once.
  void See(const sim::LineMessage& m, const std::function<void()>& at_trigger) {
    bool now = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (triggered_) {
        after_.push_back(m.kind == sim::MessageKind::kRequest && !m.payload.empty() ? m.payload[0]
                                                                                    : -1);
      } else if (m.kind == sim::MessageKind::kRequest && trigger_.matches(m.payload) &&
                 ++seen_ == trigger_.nth) {
        triggered_ = now = true;
      }
    }
    if (now) at_trigger();
  }

  bool Triggered() const {
    std::lock_guard<std::mutex> lock(mu_);
    return triggered_;
  }
  std::vector<int> After() const {
    std::lock_guard<std::mutex> lock(mu_);
    return after_;
  }

 private:
  const Trigger trigger_;
  mutable std::mutex mu_;
  int seen_ = 0;
  bool triggered_ = false;
  std::vector<int> after_;
};

// ---------------------------------------------------------------------------
// Below the seam: the flows run on this thread; the simulator asks for the
// interrupt from its line thread while the tool waits for the answer.

struct FlowCase {
  const char* name;
  Command command;
  bool probe_behind;  // firmware and logic one version behind the images
  Trigger trigger;
  const char* fault;       // a simulator fault, or ""
  std::vector<int> after;  // codes that still reached the line
  bool passed;             // the flow still passed
  const char* note;        // what the tool then says the probe holds
};

void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

class InterruptedFlowTest : public FlowTest, public ::testing::WithParamInterface<FlowCase> {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    ClearInterrupt();
    ForgetProbeChanges();
  }
  void TearDown() override {
    FlowTest::TearDown();
    ClearInterrupt();
    ForgetProbeChanges();
  }
};

constexpr int kAccess = kCmdSetLogicAccess;
constexpr char kFirmwareIncomplete[] =
    "the probe's firmware is incomplete; krt700 update will finish it";
constexpr char kNewFirmware[] =
    "the probe holds the new firmware; krt700 update will finish the update";

TEST_P(InterruptedFlowTest, TheRequestOnTheLineFinishesAndOnlyLogicAccessOffFollows) {
  const FlowCase& c = GetParam();
  LineWatch watch(c.trigger);
  sim::SimulatorOptions o = c.probe_behind ? ProbeBehindImages() : DefaultSim();
  if (!c.probe_behind) o.model.logic_version = 100;  // firmware current, logic behind
  if (*c.fault != '\0') o.faults.push_back(Fault(c.fault));
  o.on_message = [&watch](const sim::LineMessage& m) { watch.See(m, [] { RequestInterrupt(); }); };
  StartSim(std::move(o));

  OpenDialog(ui_, state_);
  Outcome outcome = ConnectCommand(ui_, state_);
  if (outcome == Outcome::kPassed) {
    switch (c.command) {
      case Command::kUpdate:
        outcome = UpdateCommand(ui_, state_);
        break;
      case Command::kErase:
        outcome = EraseCommand(ui_, state_);
        break;
      case Command::kNetsetup:
        outcome = TransmitCommand(ui_, state_);
        break;
      default:
        break;
    }
  }
  ASSERT_TRUE(watch.Triggered());
  EXPECT_TRUE(InterruptRequested());
  EXPECT_THAT(watch.After(), ElementsAreArray(c.after));
  EXPECT_FALSE(sim_->LogicAccess());
  const bool passed = outcome == Outcome::kPassed;
  EXPECT_EQ(passed, c.passed) << ui_.status;
  EXPECT_EQ(cli::InterruptedNote(c.command, SentProbeChanges(), passed), c.note);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptedFlowTest,
    ::testing::Values(
        FlowCase{"AtConnect",
                 Command::kUpdate,
                 true,
                 Code(kCmdIdentifyFirst),
                 "",
                 {},
                 false,
                 "nothing on the probe was changed"},
        FlowCase{"AtTheFirstFlashErase",
                 Command::kUpdate,
                 true,
                 Code(kCmdEraseSector),
                 "",
                 {},
                 false,
                 kFirmwareIncomplete},
        FlowCase{"AtAFlashRecord",
                 Command::kUpdate,
                 true,
                 Code(kCmdProgramFlash, 10),
                 "",
                 {},
                 false,
                 kFirmwareIncomplete},
        // The answer is lost: the deadline is met and the request is not
        // sent again.
        FlowCase{"AtAFlashRecordWhoseAnswerIsLost",
                 Command::kUpdate,
                 true,
                 Code(kCmdProgramFlash, 10),
                 "drop:at=10,code=104",
                 {},
                 false,
                 kFirmwareIncomplete},
        FlowCase{"AtTheFirmwareSignature",
                 Command::kUpdate,
                 true,
                 FirmwareSignature(),
                 "",
                 {},
                 false,
                 kNewFirmware},
        FlowCase{"AtLogicAccessOn",
                 Command::kUpdate,
                 true,
                 Code(kCmdSetLogicAccess),
                 "",
                 {kAccess},
                 false,
                 kNewFirmware},
        FlowCase{"AtAFuseRow",
                 Command::kUpdate,
                 true,
                 Code(kCmdProgramFuseRow, 5),
                 "",
                 {kAccess},
                 false,
                 "the probe's logic is incomplete; krt700 update will finish it"},
        FlowCase{"AtTheVerification",
                 Command::kUpdate,
                 true,
                 Code(kCmdReadFuseRow, 3),
                 "",
                 {kAccess},
                 false,
                 "the probe holds the new firmware and logic; the logic was not verified"},
        // The last request of the flow finishes, and with it the flow.
        FlowCase{"AtTheClosingIdentification",
                 Command::kUpdate,
                 false,
                 Code(kCmdIdentify, 2),
                 "",
                 {},
                 true,
                 "the command had finished; the firmware was not started"},
        FlowCase{"EraseAtTheLogicErase",
                 Command::kErase,
                 true,
                 Code(kCmdEraseLogic),
                 "",
                 {kAccess},
                 false,
                 "the probe is erased in part; krt700 erase will finish it"},
        FlowCase{"NetsetupAtTheSectorErase",
                 Command::kNetsetup,
                 true,
                 Code(kCmdEraseSector),
                 "",
                 {},
                 false,
                 "the probe's network setup is incomplete; krt700 netsetup will write it again"},
        FlowCase{"NetsetupAtTheRecord",
                 Command::kNetsetup,
                 true,
                 Code(kCmdProgramFlash),
                 "",
                 {},
                 false,
                 "the network setup was written but not read back"}),
    [](const ::testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The built krt700, signalled.

// krt700 as a child process: its own settings directory, the three signals
// at their default action whatever this process does with them, standard
// input /dev/null, both outputs on pipes.
class Krt700 : public test::ChildProcess {
 public:
  Krt700(const std::vector<std::string>& args, const std::string& config_home)
      : ChildProcess(KRT700_EXE, args, Options(config_home)) {}

  // Reads both outputs to their end and reaps the process; false when it did
  // not end within `timeout_ms`.
  bool Finish(int timeout_ms, ChildEnd& end) {
    end = ChildProcess::Finish(timeout_ms);
    return end.ended;
  }

 private:
  static ChildOptions Options(const std::string& config_home) {
    ChildOptions o;
    o.environment = {{"XDG_CONFIG_HOME", config_home}};
    o.default_signals = true;
    return o;
  }
};

// A simulated probe whose line thread stops inside a chosen request, after it
// was carried out and before its answer leaves, until released: the request
// is in flight for as long as the test wants.
class HeldProbe {
 public:
  explicit HeldProbe(Trigger trigger) : watch_(std::move(trigger)) {
    sim::SimulatorOptions o;
    o.rate = 115200;
    o.model.firmware_version = 102;  // the images are 1.03 and 1.01
    o.model.logic_version = 100;
    o.on_message = [this](const sim::LineMessage& m) {
      watch_.See(m, [this] {
        std::unique_lock<std::mutex> lock(mu_);
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
      });
    };
    sim_ = std::make_unique<sim::Simulator>(std::move(o));
    std::string error;
    EXPECT_TRUE(sim_->Start(&error)) << error;
  }
  ~HeldProbe() {
    Release();
    sim_->Stop();
  }

  bool AwaitHeld(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  sim::Simulator& sim() { return *sim_; }
  std::vector<int> After() const { return watch_.After(); }

 private:
  LineWatch watch_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
  std::unique_ptr<sim::Simulator> sim_;
};

constexpr char kNotice[] = "krt700: interrupted";
constexpr int kGenerousMs = 30000;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

std::string LastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const std::size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// A process's state letter and parent from /proc/PID/stat ('\0' when it is
// gone).
struct ProcStat {
  char state = '\0';
  pid_t parent = 0;
  std::string name;
};
ProcStat StatOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  ProcStat s;
  if (open == std::string::npos || close == std::string::npos) return s;
  s.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  rest >> s.state >> s.parent;
  return s;
}

// The processes whose parent is `parent`.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    if (StatOf(static_cast<pid_t>(pid)).parent == parent) out.push_back(static_cast<pid_t>(pid));
  }
  closedir(dir);
  return out;
}

class SignalledToolTest : public ::testing::Test {
 protected:
  std::vector<std::string> Against(const sim::Simulator& sim, std::vector<std::string> more) {
    std::vector<std::string> args = {"--port", sim.DevicePath(), "--speed",
                                     "115200", "--images",       images_};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  TempDir config_;
  std::string images_ = Images({103, 101, "COPJED70", 8192});
};

struct SignalCase {
  const char* name;
  int signal;
  bool json;
  Trigger trigger;
  std::vector<int> after;
  const char* note;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalledUpdateTest : public SignalledToolTest,
                            public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalledUpdateTest, EndsWith130TheLineFreeAndOneLineOnWhatTheProbeHolds) {
  const SignalCase& c = GetParam();
  HeldProbe probe(c.trigger);
  std::vector<std::string> more = {"update"};
  if (c.json) more.push_back("--json");
  Krt700 tool(Against(probe.sim(), more), config_.path());
  ASSERT_TRUE(probe.AwaitHeld(kGenerousMs)) << tool.err;

  tool.Signal(c.signal);
  // The tool has taken the signal while its request is still in flight.
  ASSERT_TRUE(tool.AwaitErr(kNotice, kGenerousMs)) << tool.err;
  probe.Release();
  ChildEnd status;
  ASSERT_TRUE(tool.Finish(kGenerousMs, status));
  ASSERT_FALSE(status.signalled) << tool.err;
  EXPECT_EQ(status.status, 130) << tool.out << tool.err;

  // Nothing but logic access off followed: the firmware was not started.
  EXPECT_THAT(probe.After(), ElementsAreArray(c.after));
  EXPECT_EQ(probe.sim().FirmwareStarts(), 0u);
  EXPECT_FALSE(probe.sim().LogicAccess());
  // The line is free at once.
  EXPECT_NE(PosixSerialPlatform().Open(probe.sim().DevicePath()), nullptr);

  const std::string last = LastLine(tool.out);
  if (c.json) {
    const std::optional<cli::JsonValue> result = cli::ParseJson(last);
    ASSERT_TRUE(result.has_value()) << last;
    EXPECT_EQ(result->value("event", ""), "result");
    EXPECT_EQ(result->value("result", ""), "interrupted");
    EXPECT_EQ(result->value("note", ""), c.note);
  } else {
    EXPECT_EQ(last, std::string("update interrupted: ") + c.note);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignalledUpdateTest,
    ::testing::Values(SignalCase{"CtrlCWhileTheFlashIsProgrammed",
                                 SIGINT,
                                 false,
                                 Code(kCmdProgramFlash, 5),
                                 {},
                                 kFirmwareIncomplete},
                      SignalCase{"TerminatedWhileTheLogicIsProgrammedInJson",
                                 SIGTERM,
                                 true,
                                 Code(kCmdProgramFuseRow, 3),
                                 {kAccess},
                                 "the probe's logic is incomplete; krt700 update will finish it"},
                      SignalCase{"HungUpWhileConnecting",
                                 SIGHUP,
                                 false,
                                 Code(kCmdIdentifyFirst),
                                 {},
                                 "nothing on the probe was changed"}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

TEST_F(SignalledToolTest, ASecondCtrlCEndsTheToolAtOnce) {
  // A sector erase may take its 10 s: the first Ctrl-C waits for it, the
  // second does not.
  HeldProbe probe(Code(kCmdEraseSector));
  Krt700 tool(Against(probe.sim(), {"update"}), config_.path());
  ASSERT_TRUE(probe.AwaitHeld(kGenerousMs)) << tool.err;
  tool.Signal(SIGINT);
  ASSERT_TRUE(tool.AwaitErr(kNotice, kGenerousMs)) << tool.err;
  tool.Signal(SIGINT);
  // The erase is still held unanswered while the tool ends: killed by the
  // signal itself, not ended after the erase's deadline (that would be an
  // exit with 130).
  ChildEnd status;
  ASSERT_TRUE(tool.Finish(kGenerousMs, status));
  ASSERT_TRUE(status.signalled) << tool.err;
  EXPECT_EQ(status.status, 128 + SIGINT);
  probe.Release();
  EXPECT_THAT(probe.After(), ElementsAre());
}

TEST_F(SignalledToolTest, AParallelRunPassesTheInterruptToEveryPortAndSaysSoInItsSummary) {
  HeldProbe first(Code(kCmdProgramFlash, 3));
  HeldProbe second(Code(kCmdProgramFlash, 3));
  const std::string a = first.sim().DevicePath();
  const std::string b = second.sim().DevicePath();
  Krt700 tool({"--port", a, "--port", b, "--speed", "115200", "--images", images_, "update"},
              config_.path());
  ASSERT_TRUE(first.AwaitHeld(kGenerousMs)) << tool.err;
  ASSERT_TRUE(second.AwaitHeld(kGenerousMs)) << tool.err;

  // To the parent alone, as a service manager would send it; each child says
  // it was interrupted on its standard error, which the parent passes on.
  tool.Signal(SIGTERM);
  ASSERT_TRUE(tool.AwaitErr("[" + a + "] " + kNotice, kGenerousMs)) << tool.err;
  ASSERT_TRUE(tool.AwaitErr("[" + b + "] " + kNotice, kGenerousMs)) << tool.err;
  first.Release();
  second.Release();
  ChildEnd status;
  ASSERT_TRUE(tool.Finish(kGenerousMs, status));
  ASSERT_FALSE(status.signalled) << tool.err;
  EXPECT_EQ(status.status, 130) << tool.out;

  for (HeldProbe* probe : {&first, &second}) {
    EXPECT_THAT(probe->After(), ElementsAre());
    EXPECT_EQ(probe->sim().FirmwareStarts(), 0u);
  }
  const std::vector<std::string> lines = Lines(tool.out);
  for (const std::string& port : {a, b}) {
    bool found = false;
    for (const std::string& line : lines) {
      if (line.rfind(port + " ", 0) == 0 && line.find(" interrupted ") != std::string::npos) {
        found = true;
        EXPECT_THAT(line, HasSubstr(kFirmwareIncomplete));
      }
    }
    EXPECT_TRUE(found) << port << " not shown as interrupted:\n" << tool.out;
  }
  EXPECT_EQ(LastLine(tool.out), "update: 0 passed, 0 failed, 2 interrupted");
}

TEST_F(SignalledToolTest, AnInterruptAfterEveryPortOfAParallelRunHasPassedLeavesTheRunPassed) {
  // Both children are held at their first request; the parent is stopped,
  // so that the children end while it cannot see them, and the interrupt is
  // its first news once it goes on.
  HeldProbe first(Code(kCmdIdentifyFirst));
  HeldProbe second(Code(kCmdIdentifyFirst));
  const std::string a = first.sim().DevicePath();
  const std::string b = second.sim().DevicePath();
  Krt700 tool({"--port", a, "--port", b, "--speed", "115200", "--images", images_, "identify"},
              config_.path());
  ASSERT_TRUE(first.AwaitHeld(kGenerousMs)) << tool.err;
  ASSERT_TRUE(second.AwaitHeld(kGenerousMs)) << tool.err;
  pid_t parent = 0;
  for (pid_t pid : ChildrenOf(getpid())) {
    if (StatOf(pid).name == "krt700") parent = pid;
  }
  ASSERT_NE(parent, 0);
  const std::vector<pid_t> children = ChildrenOf(parent);
  ASSERT_EQ(children.size(), 2u);
  // Each child leads a process group of its own: a Ctrl-C on the terminal
  // reaches the parent alone, which passes it on once.
  for (pid_t pid : children) EXPECT_EQ(getpgid(pid), pid);
  EXPECT_NE(getpgid(parent), getpgid(children[0]));
  tool.Signal(SIGSTOP);
  first.Release();
  second.Release();
  // Both children have ended (and wait to be reaped by the stopped parent).
  const std::int64_t end = NowMs() + kGenerousMs;
  auto ended = [&children] {
    for (pid_t pid : children) {
      if (StatOf(pid).state != 'Z') return false;
    }
    return true;
  };
  while (!ended() && NowMs() < end) usleep(20000);
  ASSERT_TRUE(ended());
  tool.Signal(SIGTERM);
  tool.Signal(SIGCONT);

  ChildEnd status;
  ASSERT_TRUE(tool.Finish(kGenerousMs, status));
  ASSERT_FALSE(status.signalled) << tool.err;
  EXPECT_THAT(tool.err, HasSubstr(kNotice));
  EXPECT_EQ(status.status, 0) << tool.out << tool.err;
  for (const std::string& port : {a, b}) {
    bool found = false;
    for (const std::string& line : Lines(tool.out)) {
      if (line.rfind(port + " ", 0) == 0) {
        found = true;
        EXPECT_THAT(line, HasSubstr(" passed "));
      }
    }
    EXPECT_TRUE(found) << port << " has no row:\n" << tool.out;
  }
  EXPECT_EQ(LastLine(tool.out), "identify: 2 passed, 0 failed");
}

TEST_F(SignalledToolTest, ASecondCtrlCEndsEveryPortOfAParallelRunAtOnceAndTheSummaryStillComes) {
  HeldProbe first(Code(kCmdEraseSector));
  HeldProbe second(Code(kCmdEraseSector));
  const std::string a = first.sim().DevicePath();
  const std::string b = second.sim().DevicePath();
  Krt700 tool({"--port", a, "--port", b, "--speed", "115200", "--images", images_, "update"},
              config_.path());
  ASSERT_TRUE(first.AwaitHeld(kGenerousMs)) << tool.err;
  ASSERT_TRUE(second.AwaitHeld(kGenerousMs)) << tool.err;
  tool.Signal(SIGINT);
  ASSERT_TRUE(tool.AwaitErr("[" + a + "] " + kNotice, kGenerousMs)) << tool.err;
  ASSERT_TRUE(tool.AwaitErr("[" + b + "] " + kNotice, kGenerousMs)) << tool.err;
  tool.Signal(SIGINT);
  // Both erases are still held unanswered while the run ends: each child
  // was ended by the second interrupt, not after its erase's deadline (a
  // child that got there would report what its probe holds).
  ChildEnd status;
  ASSERT_TRUE(tool.Finish(kGenerousMs, status));
  ASSERT_FALSE(status.signalled) << tool.err;
  EXPECT_EQ(status.status, 130) << tool.out;
  for (const std::string& port : {a, b}) {
    bool found = false;
    for (const std::string& line : Lines(tool.out)) {
      if (line.rfind(port + " ", 0) == 0) {
        found = true;
        EXPECT_THAT(line, HasSubstr(" interrupted "));
        EXPECT_THAT(line, HasSubstr("ended at once by a second interrupt"));
      }
    }
    EXPECT_TRUE(found) << port << " has no row:\n" << tool.out;
  }
  EXPECT_EQ(LastLine(tool.out), "update: 0 passed, 0 failed, 2 interrupted");
  first.Release();
  second.Release();
}

}  // namespace
}  // namespace krt::test
