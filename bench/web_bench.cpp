// The page's server and what it costs the station:
//
//   bench_web [--watchers N] [--seconds S] [--rate R] [--idle K]
//
//   stream   N watchers (default 5) read the event stream while a state of 16
//            slots (about 4 KB of JSON) is published R times a second
//            (default 10) for S seconds (default 10): the processor time of
//            the server's threads and of the Publish calls over the wall time
//            (cpu_share, of one core) and per message and watcher
//            (us_per_message_watcher); every watcher must have heard the last
//            message (delivered_last=1)
//   idle     a GET of the page on a new connection, median of 20, with no
//            other connection (get_ms_quiet), then with K connections
//            (default 1000) opened and left idle, half of them with a header
//            begun: with the default connection bound, where newcomers evict
//            the longest waiting (get_ms_idle), and with a bound above K, so
//            that all of them stay open (get_ms_idle_open)
//
// Prints name=value lines. Each figure comes from one run.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "web/http_server.h"

namespace krt::bench {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "bench_web: %s\n"
               "usage: bench_web [--watchers N] [--seconds S] [--rate R] [--idle K]\n",
               why.c_str());
  std::exit(2);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::set<int> Threads() {
  std::set<int> tids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir))
      if (e->d_name[0] != '.') tids.insert(std::atoi(e->d_name));
    ::closedir(dir);
  }
  return tids;
}

// A thread's processor time, by its id (the kernel's clock of that thread).
double ThreadCpu(int tid) {
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double OwnCpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The state of 16 busy slots as the station's page would publish it.
std::string SlotsJson(int sequence) {
  std::string json = "{\"sequence\":" + std::to_string(sequence) +
                     ",\"passed\":1234,\"failed\":56,\"skipped\":7,\"first_pass_yield\":0.956,"
                     "\"per_hour\":118.5,\"slots\":[";
  for (int s = 0; s < 16; ++s) {
    if (s) json += ",";
    json += "{\"slot\":" + std::to_string(s) + ",\"port\":\"/dev/ttyUSB" + std::to_string(s) +
            "\",\"adapter\":\"FT232R USB UART\",\"serial\":\"KRT7-" +
            std::to_string(100000 + sequence * 16 + s) +
            "\",\"state\":\"busy\",\"step\":\"programming firmware\",\"progress\":" +
            std::to_string((sequence * 7 + s * 13) % 100) +
            ",\"result\":null,\"cause\":null,\"firmware\":\"1.03\",\"logic\":\"1.01\","
            "\"ip\":\"10.7.0." +
            std::to_string(10 + s) + "\",\"elapsed_s\":" + std::to_string(sequence % 90) +
            ",\"note\":\"" + std::string(12, 'n') + "\"}";
  }
  return json + "]}";
}

// The first answer on a new connection to the page: milliseconds, or -1.
double TimeGet(std::uint16_t port) {
  auto start = Clock::now();
  int fd = Connect(port);
  if (fd < 0) return -1;
  SendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string in;
  char chunk[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    in.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (in.rfind("HTTP/1.1 200", 0) != 0) return -1;
  return Seconds(Clock::now() - start) * 1000;
}

double MedianGet(std::uint16_t port, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    double ms = TimeGet(port);
    if (ms < 0) return -1;
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

web::Routes PageRoutes() {
  web::Routes routes;
  routes.resources.push_back({"/", "text/html; charset=utf-8",
                              "<!doctype html><title>station</title>" + std::string(6000, ' ')});
  routes.event_streams.push_back("/events");
  return routes;
}

void Stream(int watchers, int seconds, int rate) {
  std::set<int> before = Threads();
  std::string error;
  auto server = web::StartHttpServer(web::Endpoint{}, PageRoutes(), web::ServerLimits{}, &error);
  if (!server) {
    std::fprintf(stderr, "bench_web: %s\n", error.c_str());
    std::exit(1);
  }
  std::vector<int> server_threads;
  for (int tid : Threads())
    if (!before.count(tid)) server_threads.push_back(tid);

  const int messages = seconds * rate;
  const std::string last_marker = "\"sequence\":" + std::to_string(messages) + ",";
  std::atomic<int> heard_last{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> connected{0};
  for (int w = 0; w < watchers; ++w) {
    readers.emplace_back([&, port = server->Port()] {
      int fd = Connect(port);
      if (fd < 0) return;
      SendAll(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
      ++connected;
      std::string tail;
      char chunk[65536];
      bool heard = false;
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        tail.append(chunk, static_cast<std::size_t>(n));
        if (!heard && tail.find(last_marker) != std::string::npos) {
          heard = true;
          ++heard_last;
        }
        if (tail.size() > 2 * last_marker.size()) tail.erase(0, tail.size() - last_marker.size());
      }
      ::close(fd);
    });
  }
  while (connected < watchers) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  double server_cpu0 = 0;
  for (int tid : server_threads) server_cpu0 += ThreadCpu(tid);
  double publish_cpu = 0;
  auto start = Clock::now();
  for (int i = 1; i <= messages; ++i) {
    std::string json = SlotsJson(i);  // the page's work, not the server's
    double c0 = OwnCpu();
    server->Publish("/events", json);
    publish_cpu += OwnCpu() - c0;
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / rate));
  }
  auto wall = Seconds(Clock::now() - start);
  auto wait_end = Clock::now() + std::chrono::seconds(5);
  while (heard_last < watchers && Clock::now() < wait_end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  double server_cpu = -server_cpu0;
  for (int tid : server_threads) server_cpu += ThreadCpu(tid);
  stop = true;
  for (auto& t : readers) t.join();

  const double total = server_cpu + publish_cpu;
  std::printf("watchers=%d\nmessages=%d\nmessage_bytes=%zu\n", watchers, messages,
              SlotsJson(messages).size());
  std::printf("server_cpu_s=%.6f\npublish_cpu_s=%.6f\nstream_wall_s=%.3f\n", server_cpu,
              publish_cpu, wall);
  std::printf("cpu_share=%.6f\n", total / wall);
  std::printf("us_per_message_watcher=%.2f\n", total * 1e6 / messages / watchers);
  std::printf("delivered_last=%d\n", heard_last.load() == watchers ? 1 : 0);
}

void Idle(int idle) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2 * static_cast<rlim_t>(idle) + 1200);
  ::setrlimit(RLIMIT_NOFILE, &limit);

  auto run = [&](const web::ServerLimits& limits, bool with_idle) {
    std::string error;
    auto server = web::StartHttpServer(web::Endpoint{}, PageRoutes(), limits, &error);
    if (!server) {
      std::fprintf(stderr, "bench_web: %s\n", error.c_str());
      std::exit(1);
    }
    std::vector<int> fds;
    if (with_idle) {
      for (int i = 0; i < idle; ++i) {
        int fd = Connect(server->Port());
        if (fd < 0) break;
        if (i % 2) SendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        fds.push_back(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    double ms = MedianGet(server->Port(), 20);
    std::size_t open = server->OpenConnections();
    for (int fd : fds) ::close(fd);
    return std::make_pair(ms, open);
  };
  web::ServerLimits defaults;
  auto quiet = run(defaults, false);
  auto evicting = run(defaults, true);
  web::ServerLimits roomy;
  roomy.max_connections = static_cast<std::size_t>(idle) + 64;
  auto open = run(roomy, true);
  std::printf("idle_connections=%d\nmax_connections=%zu\n", idle, defaults.max_connections);
  std::printf("get_ms_quiet=%.3f\nget_ms_idle=%.3f\nget_ms_idle_open=%.3f\n", quiet.first,
              evicting.first, open.first);
  std::printf("open_idle=%zu\nopen_idle_roomy=%zu\n", evicting.second, open.second);
  std::printf("get_idle_ratio=%.3f\n", quiet.first > 0 ? evicting.first / quiet.first : -1);
}

}  // namespace
}  // namespace krt::bench

int main(int argc, char** argv) {
  int watchers = 5, seconds = 10, rate = 10, idle = 1000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto number = [&](int* out) {
      if (i + 1 >= argc) krt::bench::Usage(a + " needs a value");
      *out = std::atoi(argv[++i]);
      if (*out <= 0) krt::bench::Usage(a + " needs a positive number");
    };
    if (a == "--watchers") {
      number(&watchers);
    } else if (a == "--seconds") {
      number(&seconds);
    } else if (a == "--rate") {
      number(&rate);
    } else if (a == "--idle") {
      number(&idle);
    } else {
      krt::bench::Usage("unknown option " + a);
    }
  }
  krt::bench::Stream(watchers, seconds, rate);
  krt::bench::Idle(idle);
  return 0;
}
