// The station's own costs: `krt700 station` over in-process simulated lines.
//
//   bench_station --tool KRT700 --images DIR [--slots N] [--idle-s S] [--probes K]
//                 [--page-s S] [--only-page]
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
//   page      N slots busy with paced probes one after another, for S seconds
//             (default 30) after a warm-up, once without --http and once with
//             it and five watchers reading the event stream: the station
//             process's own processor time (its slots left out: from
//             /proc/PID/stat) over the wall time of each run, and
//             page_added_core_percent = (with - without) x 100, the share of
//             one core the page adds
//
// Prints name=value lines. Each figure comes from one run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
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
               "[--probes K] [--page-s S] [--only-page]\n",
               why.c_str());
  std::exit(2);
}

struct Setup {
  std::string tool;
  std::string images;
  int slots = 16;
  int idle_s = 20;
  int probes = 6;
  int page_s = 30;
  bool only_page = false;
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

// The processor time, in seconds, a child process of this one named `name`
// has used itself (its own children left out); -1 when there is none.
double OwnCpuOfChild(const std::string& name) {
  const long ticks = sysconf(_SC_CLK_TCK);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string text;
    if (!std::getline(in, text)) continue;
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (text.substr(open + 1, close - open - 1) != name.substr(0, 15)) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    if (ppid != getpid()) continue;
    std::string skip;
    for (int i = 0; i < 9; ++i) fields >> skip;  // pgrp ... cmajflt
    double utime = 0;
    double stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(ticks);
  }
  return -1;
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// A browser watching the page: reads the event stream until told to stop,
// counting the messages.
void Watch(int port, const std::atomic<bool>& stop, std::atomic<long>& messages) {
  while (!stop) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    timeval t{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    const std::string request =
        "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
      close(fd);
      continue;
    }
    char buffer[16384];
    std::string tail;
    while (!stop) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        break;
      }
      tail.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t at; (at = tail.find("\ndata: ")) != std::string::npos;) {
        ++messages;
        tail.erase(0, at + 1);
      }
      if (tail.size() > 8) tail.erase(0, tail.size() - 8);
    }
    close(fd);
  }
}

// One run of the busy station, with the page and its watchers or without:
// the station process's own share of one core over the measured seconds.
double BusyStation(const Setup& s, bool page, long* messages_out) {
  std::string bench;
  for (int i = 0; i < 40; ++i) bench += "W#" + std::to_string(100000 + i) + " 1 5\n";
  auto sims = Lines(s.slots, bench, false, /*pace=*/true, {});
  std::vector<std::string> extra;
  const int port = page ? FreePort() : 0;
  if (page) extra = {"--http", "127.0.0.1:" + std::to_string(port)};
  ChildProcesses processes;
  std::string why;
  const int child = processes.Start(
      s.tool, StationArgs(s, sims, s.dir + (page ? "/page.sqlite3" : "/nopage.sqlite3"), extra),
      Quiet(), why);
  if (child < 0) {
    std::fprintf(stderr, "bench_station: %s\n", why.c_str());
    std::exit(1);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> messages{0};
  std::vector<std::thread> watchers;
  if (page) {
    for (int i = 0; i < 5; ++i)
      watchers.emplace_back(Watch, port, std::cref(stop), std::ref(messages));
  }
  auto pump = [&](double seconds) {
    const double until = NowSeconds() + seconds;
    while (NowSeconds() < until) processes.ReadOutput(100);
  };
  pump(5);  // the slots started, the first probes found
  const double cpu0 = OwnCpuOfChild("krt700");
  const long messages0 = messages;
  const double t0 = NowSeconds();
  pump(s.page_s);
  const double cpu1 = OwnCpuOfChild("krt700");
  const double wall = NowSeconds() - t0;
  if (messages_out != nullptr) *messages_out = messages - messages0;
  // SIGTERM, not SIGINT: a shell that starts the bench in the background has
  // it ignore SIGINT, and so would the station.
  processes.Interrupt(static_cast<std::size_t>(child), SIGTERM);
  while (processes.AnyStreamOpen()) processes.ReadOutput(200);
  processes.Reap(static_cast<std::size_t>(child));
  stop = true;
  for (std::thread& t : watchers) t.join();
  if (cpu0 < 0 || cpu1 < 0) return -1;
  return (cpu1 - cpu0) / wall;
}

void Page(const Setup& s) {
  const double without = BusyStation(s, false, nullptr);
  long messages = 0;
  const double with = BusyStation(s, true, &messages);
  std::printf("page_slots=%d\npage_seconds=%d\npage_watchers=5\n", s.slots, s.page_s);
  std::printf("page_cpu_share_without=%.5f\npage_cpu_share_with=%.5f\n", without, with);
  std::printf("page_messages_per_watcher_s=%.2f\n", messages / 5.0 / s.page_s);
  if (without >= 0 && with >= 0) {
    std::printf("page_added_core_percent=%.3f\n", (with - without) * 100);
  }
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
    } else if (a == "--page-s") {
      s.page_s = std::atoi(value().c_str());
    } else if (a == "--only-page") {
      s.only_page = true;
    } else {
      Usage("unknown argument '" + a + "'");
    }
  }
  if (s.tool.empty() || s.images.empty() || s.slots < 1 || s.probes < 2) Usage("missing values");
  s.dir = (std::filesystem::temp_directory_path() /
           ("krt700-bench-station-" + std::to_string(getpid())))
              .string();
  std::filesystem::create_directories(s.dir);
  if (!s.only_page) {
    Idle(s);
    Latency(s);
    const double one = Batch(s, 1, "single");
    const double many = Batch(s, s.slots, "batch");
    std::printf("batch_ratio=%.4f\n", one > 0 ? many / one : 0.0);
  }
  if (s.page_s > 0) Page(s);
  std::error_code ec;
  std::filesystem::remove_all(s.dir, ec);
  return 0;
}
