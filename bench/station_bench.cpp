// The station's own costs: `krt700 station` over in-process simulated lines.
//
//   bench_station --tool KRT700 --images DIR [--slots N] [--idle-s S] [--probes K]
//
//   idle      N slots whose lines never answer, for S seconds (default 16
//             slots, 20 s), then Ctrl-C: the station's processor time, its
//             slots' included (they are its reaped children), over the wall
//             time: idle_cpu_share (of one core)
//   latency   one line with a bench of K probes (default 6) that start their
//             loader at 9600 bit/s on a line paced at the line rate, the
//             station asking for 115200: from each probe's loader coming on
//             the line (the simulator's own event) to the station's
//             probe-found line: detect_ms_median, detect_ms_max (the first
//             probe, on the line before the station starts, left out)
//   batch     one paced probe on one slot (the station from its start to its
//             end with --count 1), then one paced probe on each of N slots
//             (--count N): batch_ratio = the N-slot wall / the one-slot wall
//
// Prints name=value lines. Each figure comes from one run.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/child.h"
#include "sim/fault.h"
#include "sim/probe_bench.h"
#include "sim/simulator.h"

namespace krt::bench {
namespace {

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "bench_station: %s\n"
               "usage: bench_station --tool KRT700 --images DIR [--slots N] [--idle-s S] "
               "[--probes K]\n",
               why.c_str());
  std::exit(2);
}

struct Setup {
  std::string tool;
  std::string images;
  int slots = 16;
  int idle_s = 20;
  int probes = 6;
  std::string dir;  // records and such
};

std::vector<std::unique_ptr<sim::Simulator>> Lines(int count, const std::string& bench_text,
                                                   bool silent, bool pace,
                                                   std::function<void(const sim::ProbeEvent&)> on) {
  std::vector<std::unique_ptr<sim::Simulator>> sims;
  for (int i = 0; i < count; ++i) {
    sim::SimulatorOptions o;
    std::string error;
    if (silent) {
      o.faults.push_back(*sim::ParseFault("silent:code=probe", &error));
    } else {
      // Each line its own serial numbers.
      std::string text = bench_text;
      for (std::size_t at; (at = text.find('#')) != std::string::npos;) {
        text[at] = static_cast<char>('A' + i % 26);
      }
      if (!sim::ParseProbes(text, o.probes, &error)) {
        std::fprintf(stderr, "bench_station: %s\n", error.c_str());
        std::exit(1);
      }
      o.swap_ms = 1500;
    }
    o.rate = 9600;
    o.pace = pace;
    o.on_probe = on;
    sims.push_back(std::make_unique<sim::Simulator>(std::move(o)));
    if (!sims.back()->Start(&error)) {
      std::fprintf(stderr, "bench_station: %s\n", error.c_str());
      std::exit(1);
    }
  }
  return sims;
}

std::vector<std::string> StationArgs(const Setup& s,
                                     const std::vector<std::unique_ptr<sim::Simulator>>& sims,
                                     const std::string& records, std::vector<std::string> extra) {
  std::vector<std::string> args = {"--records", "sqlite:" + records, "--images", s.images,
                                   "--json",    "--speed",           "115200"};
  for (const auto& sim : sims) {
    args.push_back("--port");
    args.push_back(sim->DevicePath());
  }
  args.push_back("station");
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

ChildOptions Quiet() {
  ChildOptions o;
  o.err = ChildStream::Null();
  return o;
}

void Idle(const Setup& s) {
  auto sims = Lines(s.slots, "", /*silent=*/true, /*pace=*/false, {});
  ChildProcesses processes;
  std::string why;
  const double t0 = NowSeconds();
  const int child =
      processes.Start(s.tool, StationArgs(s, sims, s.dir + "/idle.sqlite3", {}), Quiet(), why);
  if (child < 0) {
    std::fprintf(stderr, "bench_station: %s\n", why.c_str());
    std::exit(1);
  }
  while (NowSeconds() - t0 < s.idle_s) processes.ReadOutput(200);
  processes.Interrupt(static_cast<std::size_t>(child), SIGINT);
  while (processes.AnyStreamOpen()) processes.ReadOutput(200);
  const ChildEnd end = processes.Reap(static_cast<std::size_t>(child));
  const double wall = NowSeconds() - t0;
  std::printf("idle_slots=%d\nidle_wall_s=%.2f\nidle_user_s=%.3f\nidle_sys_s=%.3f\n", s.slots, wall,
              end.user_s, end.sys_s);
  std::printf("idle_cpu_share=%.5f\nidle_exit=%d\n", (end.user_s + end.sys_s) / wall, end.status);
}

void Latency(const Setup& s) {
  std::mutex mutex;
  std::vector<double> on_times;
  std::string bench;
  for (int i = 0; i < s.probes; ++i) bench += "L#00000" + std::to_string(i) + " 1 5\n";
  auto sims = Lines(1, bench, false, /*pace=*/true, [&](const sim::ProbeEvent& e) {
    if (e.kind != sim::ProbeEvent::Kind::kOn) return;
    std::lock_guard<std::mutex> lock(mutex);
    on_times.push_back(NowSeconds());
  });
  ChildProcesses processes;
  std::string why;
  const int child = processes.Start(
      s.tool,
      StationArgs(s, sims, s.dir + "/latency.sqlite3", {"--count", std::to_string(s.probes)}),
      Quiet(), why);
  if (child < 0) std::exit(1);
  std::vector<double> found_times;
  std::string pending;
  while (processes.AnyStreamOpen()) {
    for (const ChildOutput& o : processes.ReadOutput(100)) {
      if (!o.is_out) continue;
      const double now = NowSeconds();
      pending += o.data;
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        if (pending.substr(0, nl).find("\"event\":\"probe-found\"") != std::string::npos) {
          found_times.push_back(now);
        }
        pending.erase(0, nl + 1);
      }
    }
  }
  processes.Reap(static_cast<std::size_t>(child));
  std::vector<double> ms;
  std::lock_guard<std::mutex> lock(mutex);
  for (std::size_t i = 1; i < found_times.size() && i < on_times.size(); ++i) {
    ms.push_back((found_times[i] - on_times[i]) * 1000);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("detect_count=%zu\n", ms.size());
  if (!ms.empty()) {
    std::printf("detect_ms_median=%.0f\ndetect_ms_max=%.0f\n", ms[ms.size() / 2], ms.back());
  }
}

double Batch(const Setup& s, int slots, const std::string& name) {
  auto sims = Lines(slots, "B#000001 1 5\n", false, /*pace=*/true, {});
  const ChildRun run = RunChild(
      s.tool,
      StationArgs(s, sims, s.dir + "/" + name + ".sqlite3", {"--count", std::to_string(slots)}),
      Quiet());
  std::printf("%s_slots=%d\n%s_wall_s=%.3f\n%s_exit=%d\n", name.c_str(), slots, name.c_str(),
              run.wall_s, name.c_str(), run.end.status);
  return run.wall_s;
}

}  // namespace
}  // namespace krt::bench

int main(int argc, char** argv) {
  using namespace krt::bench;
  Setup s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--tool") {
      s.tool = value();
    } else if (a == "--images") {
      s.images = value();
    } else if (a == "--slots") {
      s.slots = std::atoi(value().c_str());
    } else if (a == "--idle-s") {
      s.idle_s = std::atoi(value().c_str());
    } else if (a == "--probes") {
      s.probes = std::atoi(value().c_str());
    } else {
      Usage("unknown argument '" + a + "'");
    }
  }
  if (s.tool.empty() || s.images.empty() || s.slots < 1 || s.probes < 2) Usage("missing values");
  s.dir = (std::filesystem::temp_directory_path() /
           ("krt700-bench-station-" + std::to_string(getpid())))
              .string();
  std::filesystem::create_directories(s.dir);
  Idle(s);
  Latency(s);
  const double one = Batch(s, 1, "single");
  const double many = Batch(s, s.slots, "batch");
  std::printf("batch_ratio=%.4f\n", one > 0 ? many / one : 0.0);
  std::error_code ec;
  std::filesystem::remove_all(s.dir, ec);
  return 0;
}
