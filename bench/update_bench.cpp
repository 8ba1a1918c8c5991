// The whole tool against the line's limit: `krt700 update` against a
// `krt700-sim` process, the tool's wall, user and system time, and the bytes
// that crossed the line both ways as the simulator counted them.
//
//   bench_update --tool KRT700 --sim KRT700_SIM --images DIR [--unpaced]
//                [--rate N] [--firmware-version N] [--logic-version N]
//                [--timeout SECONDS] [--tool-option ARG]...
//
// The simulated probe starts at the rate (default 115200), so the link
// start-up needs one speed probe and no speed change, with firmware 1.02 and
// logic 1.00 (so that an image set of 1.03 / 1.01 programs both). It paces
// both directions at the line rate with no processing delay, unless
// --unpaced. The tool's standard output goes to a pipe this program drains,
// as when a script reads it. A tool still running after the time-out
// (default 1800 s) is killed and the run fails. Each --tool-option is
// passed to the tool after "update" (--merge-records, for instance); with
// --logic-version 101 the logic is current and only the firmware is updated.
//
// Prints name=value lines:
//   wall_s user_s sys_s cpu_share    the tool's times (getrusage of the child)
//   bytes_received bytes_sent        what crossed the line, per the simulator
//   line_s                           (received + sent) x 10 / rate
//   pauses                           the start-up's 300 ms pauses of a clean run
//   bound_s ratio                    line_s + 0.3 x pauses; wall_s / bound_s
//   requests transactions_per_s      the requests the probe answered
//   clean_startup passed exit        one probe, no speed change; "update passed"
//   answer_late_us_mean/_max         how late the simulator wrote the last byte
//                                    of its paced answers (its own precision)
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/child.h"

namespace krt::bench {
namespace {

constexpr double kStartUpPauseS = 0.300;

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "bench_update: %s\n"
               "usage: bench_update --tool KRT700 --sim KRT700_SIM --images DIR [--unpaced]\n"
               "                    [--rate N] [--firmware-version N] [--logic-version N]\n"
               "                    [--timeout SECONDS] [--tool-option ARG]...\n",
               why.c_str());
  std::exit(2);
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "bench_update: %s\n", why.c_str());
  std::exit(1);
}

std::map<std::string, long long> ReadStats(const std::string& path) {
  std::map<std::string, long long> stats;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    stats[line.substr(0, eq)] = std::atoll(line.c_str() + eq + 1);
  }
  return stats;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int Run(int argc, char** argv) {
  std::string tool;
  std::string sim;
  std::string images;
  std::string rate = "115200";
  std::string firmware_version = "102";
  std::string logic_version = "100";
  std::vector<std::string> tool_options;
  bool paced = true;
  double timeout_s = 1800;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--tool") {
      tool = value();
    } else if (a == "--sim") {
      sim = value();
    } else if (a == "--images") {
      images = value();
    } else if (a == "--rate") {
      rate = value();
    } else if (a == "--firmware-version") {
      firmware_version = value();
    } else if (a == "--logic-version") {
      logic_version = value();
    } else if (a == "--unpaced") {
      paced = false;
    } else if (a == "--tool-option") {
      tool_options.push_back(value());
    } else if (a == "--timeout") {
      timeout_s = std::atof(value().c_str());
    } else {
      Usage("unknown argument " + a);
    }
  }
  if (tool.empty() || sim.empty() || images.empty()) Usage("--tool, --sim and --images are needed");
  const double bit_rate = std::atof(rate.c_str());
  if (bit_rate <= 0) Usage("bad --rate");

  char dir_template[] = "/tmp/krt700-bench.XXXXXX";
  const char* tmp = mkdtemp(dir_template);
  if (tmp == nullptr) Fail("cannot make a temporary directory");
  const std::string dir = tmp;
  const std::string stats_path = dir + "/sim.stats";
  // The tool's settings stay those of a fresh user.
  setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);

  // The simulator: its standard input is a pipe held open here, so that it
  // ends with this program whatever happens.
  ChildProcesses processes;
  std::string why;
  std::vector<std::string> sim_args = {
      "--rate",      rate,      "--firmware-version", firmware_version,  "--logic-version",
      logic_version, "--stats", stats_path,           "--stdin-lifetime"};
  if (paced) sim_args.push_back("--pace");
  ChildOptions sim_options;
  sim_options.in = ChildStream::Pipe();
  sim_options.err = ChildStream::File(dir + "/sim.err");
  const int sim_child = processes.Start(sim, sim_args, sim_options, why);
  if (sim_child < 0) Fail(why);
  const std::size_t sim_index = static_cast<std::size_t>(sim_child);
  // Its first line names the device.
  std::string sim_out;
  for (const double end = NowSeconds() + 10; sim_out.find('\n') == std::string::npos;) {
    if (NowSeconds() >= end || !processes.AnyStreamOpen()) break;
    for (const ChildOutput& o : processes.ReadOutput(50)) sim_out += o.data;
  }
  const std::string device = sim_out.substr(0, sim_out.find('\n'));
  if (device.empty() || device.size() == sim_out.size()) {
    Fail("the simulator did not start: " + ReadAll(dir + "/sim.err"));
  }

  // The tool, its output on a pipe drained here.
  ChildOptions tool_io;
  tool_io.err = ChildStream::File(dir + "/tool.err");
  const double t0 = NowSeconds();
  std::vector<std::string> tool_args = {"--port",   device, "--speed", rate,
                                        "--images", images, "update"};
  tool_args.insert(tool_args.end(), tool_options.begin(), tool_options.end());
  const int tool_child = processes.Start(tool, tool_args, tool_io, why);
  if (tool_child < 0) Fail(why);
  const std::size_t tool_index = static_cast<std::size_t>(tool_child);
  std::string output;
  bool timed_out = false;
  for (bool open = true; open;) {
    if (NowSeconds() - t0 > timeout_s) {
      // A tool that never ends would hold the script forever.
      processes.Kill(tool_index);
      timed_out = true;
      break;
    }
    for (const ChildOutput& o : processes.ReadOutput(1000)) {
      if (o.child != tool_index) continue;
      if (o.ended) open = false;
      output += o.data;
    }
  }
  const ChildEnd end = processes.Reap(tool_index);
  const double wall_s = NowSeconds() - t0;

  // Stopping the simulator writes its counters.
  processes.Interrupt(sim_index, SIGTERM);
  processes.CloseInput(sim_index);
  const ChildEnd sim_end = processes.Reap(sim_index);
  if (sim_end.status != 0) Fail("the simulator failed: " + ReadAll(dir + "/sim.err"));
  std::map<std::string, long long> stats = ReadStats(stats_path);
  if (stats.empty()) Fail("no counters in " + stats_path);

  const long long received = stats["bytes_received"];
  const long long sent = stats["bytes_sent"];
  const double line_s = static_cast<double>(received + sent) * 10.0 / bit_rate;
  const bool clean = stats["speed_probes"] == 1 && stats["speed_changes"] == 0;
  // A clean start-up has the one pause before the speed probe at the wanted
  // rate; a search would add one a rate tried and one after the speed change.
  const int pauses = 1;
  const double bound_s = line_s + kStartUpPauseS * pauses;
  const bool passed = end.status == 0 && output.find("update passed") != std::string::npos;
  const long long answers = stats["paced_answers"];

  std::printf("wall_s=%.3f\n", wall_s);
  std::printf("user_s=%.3f\n", end.user_s);
  std::printf("sys_s=%.3f\n", end.sys_s);
  std::printf("cpu_share=%.5f\n", (end.user_s + end.sys_s) / wall_s);
  std::printf("bytes_received=%lld\n", received);
  std::printf("bytes_sent=%lld\n", sent);
  std::printf("line_s=%.3f\n", line_s);
  std::printf("pauses=%d\n", pauses);
  std::printf("bound_s=%.3f\n", bound_s);
  std::printf("ratio=%.4f\n", wall_s / bound_s);
  std::printf("requests=%lld\n", stats["requests"]);
  std::printf("transactions_per_s=%.0f\n", static_cast<double>(stats["requests"]) / wall_s);
  std::printf("clean_startup=%d\n", clean ? 1 : 0);
  std::printf("passed=%d\n", passed ? 1 : 0);
  std::printf("exit=%d\n", end.status);
  std::printf(
      "answer_late_us_mean=%.1f\n",
      answers > 0 ? static_cast<double>(stats["answer_late_ns_total"]) / answers / 1000.0 : 0.0);
  std::printf("answer_late_us_max=%.1f\n",
              static_cast<double>(stats["answer_late_ns_max"]) / 1000.0);
  // The tool's own share: from each answer's last byte to the first byte of
  // its next request, apart from the simulator's lateness above.
  std::printf("turnaround_count=%lld\n", stats["turnaround_count"]);
  std::printf("turnaround_us_median=%.1f\n",
              static_cast<double>(stats["turnaround_ns_median"]) / 1000.0);
  std::printf("turnaround_us_p99=%.1f\n", static_cast<double>(stats["turnaround_ns_p99"]) / 1000.0);
  std::printf("turnaround_us_max=%.1f\n", static_cast<double>(stats["turnaround_ns_max"]) / 1000.0);
  std::printf("turnaround_s_total=%.3f\n", static_cast<double>(stats["turnaround_ns_total"]) / 1e9);
  if (timed_out) std::fprintf(stderr, "bench_update: the tool ran past %.0f s\n", timeout_s);
  if (!passed) {
    std::fprintf(stderr, "bench_update: the update did not pass (exit %d)\n%s%s", end.status,
                 output.c_str(), ReadAll(dir + "/tool.err").c_str());
  }
  for (const char* f : {"/sim.stats", "/sim.err", "/tool.err"}) unlink((dir + f).c_str());
  rmdir((dir + "/config").c_str());
  rmdir(dir.c_str());
  return passed ? 0 : 1;
}

}  // namespace
}  // namespace krt::bench

int main(int argc, char** argv) { return krt::bench::Run(argc, argv); }
