// The child-process launcher, on each platform: where a child's streams go,
// the environment it gets, its exit status, and the ways a start fails. The
// child is this test program run again: asked by KRT_CHILD_ACT, it does one
// small act before the test framework starts and ends.
#include "platform/child_process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace krt {
namespace {

// A line feed the child writes in text mode, as it reaches the caller.
#ifdef _WIN32
const std::string kNewline = "\r\n";
#else
const std::string kNewline = "\n";
#endif

const char* EnvOr(const char* name, const char* otherwise) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : otherwise;
}

// The acts a child can be asked for; each ends the process.
int ActIfAsked() {
  const std::string act = EnvOr("KRT_CHILD_ACT", "");
  if (act.empty()) return 0;
  int status = 0;
  if (act == "streams") {
    std::fputs("to out\n", stdout);
    std::fputs("to err\n", stderr);
    status = 3;
  } else if (act == "environment") {
    std::printf("%s|%s", EnvOr("KRT_CHILD_VALUE", "<unset>"), EnvOr("KRT_CHILD_GONE", "<unset>"));
  } else if (act == "wait-for-input") {
    // Reads standard input to its end: a child that lives as long as the
    // caller holds its input open.
    char buffer[256];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    std::fputs("input ended", stdout);
#ifndef _WIN32
  } else if (act == "descriptor") {
    // Whether the descriptor named is open here.
    const int fd = std::atoi(EnvOr("KRT_CHILD_VALUE", "-1"));
    std::fputs(fcntl(fd, F_GETFD) >= 0 ? "open" : "closed", stdout);
#endif
  } else {
    status = 99;
  }
  std::fflush(nullptr);
  std::_Exit(status);
}

[[maybe_unused]] const int kActed = ActIfAsked();

std::string SelfPath() {
#ifdef _WIN32
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, n);
#else
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "";
#endif
}

ChildOptions Acting(const std::string& act) {
  ChildOptions o;
  o.environment = {{"KRT_CHILD_ACT", act}};
  return o;
}

// Starts the child, gathers both outputs to their end and reaps it.
struct Ran {
  int index = -1;
  std::string why;
  std::string out;
  std::string err;
  ChildEnd end;
};
Ran RunToEnd(const ChildOptions& options, const std::string& program = SelfPath()) {
  Ran r;
  ChildProcesses processes;
  r.index = processes.Start(program, {}, options, r.why);
  if (r.index < 0) return r;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (processes.AnyStreamOpen() && std::chrono::steady_clock::now() < give_up) {
    for (const ChildOutput& o : processes.ReadOutput(1000)) (o.is_out ? r.out : r.err) += o.data;
  }
  r.end = processes.Reap(static_cast<std::size_t>(r.index));
  return r;
}

// A child that runs until the caller closes its input pipe.
int StartHeld(ChildProcesses& processes, std::string& why) {
  ChildOptions o = Acting("wait-for-input");
  o.in = ChildStream::Pipe();
  return processes.Start(SelfPath(), {}, o, why);
}

TEST(ChildProcessTest, OutputsComeBackApartAndTheExitStatusWithThem) {
  const Ran r = RunToEnd(Acting("streams"));
  ASSERT_GE(r.index, 0) << r.why;
  EXPECT_EQ(r.out, "to out" + kNewline);
  EXPECT_EQ(r.err, "to err" + kNewline);
  EXPECT_TRUE(r.end.ended);
  EXPECT_FALSE(r.end.signalled);
  EXPECT_EQ(r.end.status, 3);
}

TEST(ChildProcessTest, TheChildsEnvironmentIsTheCallersWithTheChanges) {
#ifdef _WIN32
  _putenv_s("KRT_CHILD_GONE", "here");
#else
  setenv("KRT_CHILD_GONE", "here", 1);
#endif
  ChildOptions o = Acting("environment");
  o.environment.emplace_back("KRT_CHILD_VALUE", "a value = with blanks");
  o.environment.emplace_back("KRT_CHILD_GONE", std::nullopt);
  const Ran r = RunToEnd(o);
  ASSERT_GE(r.index, 0) << r.why;
  EXPECT_EQ(r.out, "a value = with blanks|<unset>");
  // The caller's own environment is as it was.
  EXPECT_STREQ(EnvOr("KRT_CHILD_GONE", "<unset>"), "here");
  EXPECT_STREQ(EnvOr("KRT_CHILD_ACT", "<unset>"), "<unset>");
}

#ifndef _WIN32
TEST(ChildProcessTest, AChildGetsNoDescriptorBeyondItsThreeStreams) {
  // A socket the caller holds without close-on-exec, as a network library
  // opens them: a child that kept it would hold the caller's connections (and
  // its listening port) open after the caller closed or lost them.
  const int held = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 3);
  ASSERT_EQ(fcntl(held, F_GETFD) & FD_CLOEXEC, 0);
  ChildOptions o = Acting("descriptor");
  o.environment.emplace_back("KRT_CHILD_VALUE", std::to_string(held));
  const Ran r = RunToEnd(o);
  close(held);
  ASSERT_GE(r.index, 0) << r.why;
  EXPECT_EQ(r.out, "closed");
  EXPECT_EQ(r.end.status, 0);
}
#endif

TEST(ChildProcessTest, OutputToAFileAndInputFromTheNullDevice) {
  test::TempDir dir;
  const std::string path = dir.path() + "/out.txt";
  ChildOptions o = Acting("streams");
  o.out = ChildStream::File(path);
  o.err = ChildStream::Null();
  const Ran r = RunToEnd(o);
  ASSERT_GE(r.index, 0) << r.why;
  EXPECT_EQ(r.end.status, 3);
  EXPECT_EQ(r.out + r.err, "");
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "to out" + kNewline);

  // Standard input on the null device ends at once.
  const Ran waited = RunToEnd(Acting("wait-for-input"));
  EXPECT_EQ(waited.out, "input ended");
  EXPECT_EQ(waited.end.status, 0);
}

TEST(ChildProcessTest, AChildWithAnInputPipeLivesUntilTheCallerClosesIt) {
  ChildProcesses processes;
  std::string why;
  const int index = StartHeld(processes, why);
  ASSERT_GE(index, 0) << why;
  const auto child = static_cast<std::size_t>(index);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(processes.TryReap(child).ended);
  processes.CloseInput(child);
  std::string out;
  while (processes.AnyStreamOpen()) {
    for (const ChildOutput& output : processes.ReadOutput(1000)) out += output.data;
  }
  const ChildEnd end = processes.Reap(child);
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(out, "input ended");
  // Reaped once: a second reap has nothing to collect.
  EXPECT_FALSE(processes.Reap(child).ended);
}

TEST(ChildProcessTest, KillEndsAChildThatWouldRunOn) {
  ChildProcesses processes;
  std::string why;
  const int index = StartHeld(processes, why);
  ASSERT_GE(index, 0) << why;
  processes.Kill(static_cast<std::size_t>(index));
  const ChildEnd end = processes.Reap(static_cast<std::size_t>(index));
  EXPECT_TRUE(end.ended);
#ifndef _WIN32
  EXPECT_TRUE(end.signalled);
  EXPECT_EQ(end.status, 128 + SIGKILL);
#endif
}

TEST(ChildProcessTest, AStartThatCannotBeMadeSaysWhyAndLeavesNoChild) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string program;
    ChildOptions options;
    std::string named;  // the path the reason names
  };
  ChildOptions to_missing_dir = Acting("streams");
  to_missing_dir.out = ChildStream::File(dir.path() + "/no/such/dir/out.txt");
  ChildOptions from_missing_file = Acting("wait-for-input");
  from_missing_file.in = ChildStream::File(dir.path() + "/missing.txt");
  const Case cases[] = {
      {"no program", dir.path() + "/no-such-program", Acting("streams"),
       dir.path() + "/no-such-program"},
      {"output file in a missing folder", SelfPath(), to_missing_dir,
       dir.path() + "/no/such/dir/out.txt"},
      {"input file missing", SelfPath(), from_missing_file, dir.path() + "/missing.txt"},
  };
  for (const Case& c : cases) {
    ChildProcesses processes;
    std::string why;
    EXPECT_EQ(processes.Start(c.program, {}, c.options, why), -1) << c.name;
    EXPECT_NE(why.find(c.named), std::string::npos) << c.name << ": " << why;
    EXPECT_FALSE(processes.AnyStreamOpen()) << c.name;
  }
}

}  // namespace
}  // namespace krt
