// The records store's figures, for scripts/bench.sh: 10,000 records written
// one by one (each its own transaction, as a station writes them),
// `krt700 history --summary` over a file of 1,000,000 records, and each
// answer of `krt700 dashboard` over the same file, asked over HTTP as the
// page asks. Prints name=value lines.
//
//   bench_records --tool BUILD/cli/krt700 --dir DIR [--records N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "records/records_store.h"
#include "records/time_text.h"

namespace {

using krt::records::ProbeRecord;
using Steady = std::chrono::steady_clock;

double Since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// A probe record of a line of `stations` stations over 30 days; about one
// probe in eight fails, and its serial number comes back once.
ProbeRecord Synthetic(std::int64_t i, int stations) {
  static const char* const kCauses[] = {"Communication with KRT failed!", "Firmware update failed!",
                                        "Logic: Verify failed!", "There is no KRT700 connected!"};
  ProbeRecord r;
  r.uuid = "bench-" + std::to_string(i);
  const auto start = *krt::records::ParseUtcText("2026-01-01T12:00:00.000Z") +
                     std::chrono::seconds(i * 30 * 86400 / 1000000 + (i % 97));
  r.start_utc = krt::records::UtcText(start);
  r.end_utc = krt::records::UtcText(start + std::chrono::seconds(40));
  r.station = "line-" + std::to_string(i % stations);
  r.operator_name = "operator-" + std::to_string(i % 5);
  r.tool_version = "1.2.0";
  r.port = "COM" + std::to_string(1 + i % 4);
  r.command = "station";
  const bool retry = i % 8 == 1;
  r.serial = "SN" + std::to_string(retry ? i - 1 : i);
  r.mac = "02A7F3123456";
  r.firmware_before = "1.02";
  r.firmware_after = "1.03";
  r.logic_before = "1.00";
  r.logic_after = "1.01";
  r.firmware_image = "K70COPFW.103";
  r.firmware_sha256 = std::string(64, 'a');
  r.logic_image = "COPJED70.101";
  r.logic_sha256 = std::string(64, 'b');
  r.ip = "10.0." + std::to_string(i / 250 % 250) + "." + std::to_string(1 + i % 250);
  r.mask = "255.255.0.0";
  r.gateway = "10.0.0.1";
  r.result = i % 8 == 0 ? "failed" : i % 50 == 7 ? "skipped" : "passed";
  if (r.result == "failed") {
    r.failed_step = "firmware";
    r.cause = kCauses[(i / 8) % 4];
    r.step_log = {"Connecting to KRT Loader ...", "Firmware: Programming Flash ...", r.cause};
  }
  r.final_status = r.result == "failed" ? "Updating firmware and logic failed!" : "passed";
  r.duration_ms = 30000 + (i * 7919) % 20000;
  return r;
}

int Run(const std::vector<std::string>& args, double& seconds, std::size_t& lines) {
  const Steady::time_point start = Steady::now();
  std::string command;
  for (const std::string& a : args) command += "'" + a + "' ";
  std::FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  lines = 0;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, out) != nullptr) ++lines;
  const int status = pclose(out);
  seconds = Since(start);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A free port on 127.0.0.1 (asked of the system, then let go).
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    close(s);
    return -1;
  }
  close(s);
  return ntohs(a.sin_port);
}

// GET `target` from 127.0.0.1:port; the status code (0 when no answer) and
// the body's size.
int HttpGet(int port, const std::string& target, std::size_t& bytes) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return 0;
  }
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (write(s, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(s);
    return 0;
  }
  std::string answer;
  char buffer[65536];
  for (ssize_t n; (n = read(s, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  close(s);
  const std::size_t head = answer.find("\r\n\r\n");
  bytes = head == std::string::npos ? 0 : answer.size() - head - 4;
  return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
}

// `krt700 dashboard` over `file`: each answer's time, best of 3, as
// dashboard_<name>_s lines. False when the dashboard did not serve.
bool DashboardFigures(const std::string& tool, const std::string& file) {
  const int port = FreePort();
  int out[2];
  if (port <= 0 || pipe(out) != 0) return false;
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    // Its Ctrl-C notice is no figure.
    const int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0) dup2(quiet, 2);
    const std::string http = "127.0.0.1:" + std::to_string(port);
    execl(tool.c_str(), tool.c_str(), "--records", ("sqlite:" + file).c_str(), "dashboard",
          "--http", http.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  // Serving once it printed its address.
  std::FILE* lines = fdopen(out[0], "r");
  char line[512];
  bool serving = false;
  while (!serving && std::fgets(line, sizeof line, lines) != nullptr) {
    serving = std::string(line).rfind("dashboard: http://", 0) == 0;
  }
  bool ok = serving;
  // The synthetic records run from 1 to 31 January 2026.
  const std::pair<const char*, std::string> answers[] = {
      {"yield", "/api/yield?days=31&end=2026-01-31"},
      {"yield_station", "/api/yield?days=31&end=2026-01-31&station=line-1"},
      {"latest", "/api/latest?limit=25"},
      {"probe", "/api/probe?serial=SN500000"},
      {"causes", "/api/causes?days=31&end=2026-01-31"},
      {"causes_station", "/api/causes?days=31&end=2026-01-31&station=line-0"},
      {"page", "/"},
  };
  for (const auto& [name, target] : answers) {
    if (!ok) break;
    double best = 1e9;
    std::size_t bytes = 0;
    for (int run = 0; run < 3; ++run) {
      const Steady::time_point start = Steady::now();
      const int status = HttpGet(port, target, bytes);
      best = std::min(best, Since(start));
      if (status != 200) {
        std::fprintf(stderr, "dashboard %s: status %d\n", target.c_str(), status);
        ok = false;
      }
    }
    std::printf("dashboard_%s_s=%.3f\ndashboard_%s_bytes=%zu\n", name, best, name, bytes);
  }
  kill(child, SIGINT);
  int status = 0;
  waitpid(child, &status, 0);
  std::fclose(lines);
  std::printf("dashboard_exit=%d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tool, dir;
  std::int64_t count = 1000000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--tool") tool = argv[i + 1];
    if (name == "--dir") dir = argv[i + 1];
    if (name == "--records") count = std::atoll(argv[i + 1]);
  }
  if (tool.empty() || dir.empty() || count < 10000) {
    std::fprintf(stderr, "usage: bench_records --tool KRT700 --dir DIR [--records N]\n");
    return 2;
  }
  std::filesystem::create_directories(dir);
  std::string error;

  // 10,000 records, each written as a station writes it: its own
  // transaction, committed to the disk.
  const std::string insert_file = dir + "/insert.sqlite3";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(insert_file + suffix);
  std::unique_ptr<krt::records::RecordsStore> store;
  if (krt::records::OpenRecordsStore("sqlite:" + insert_file, {}, store, error) != krt::rc::kOk) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::vector<ProbeRecord> records;
  for (std::int64_t i = 0; i < 10000; ++i) records.push_back(Synthetic(i, 4));
  Steady::time_point start = Steady::now();
  for (const ProbeRecord& r : records) {
    if (store->Write(r) != krt::rc::kOk) {
      std::fprintf(stderr, "%s\n", store->Error().c_str());
      return 1;
    }
  }
  const double insert_s = Since(start);
  store.reset();
  std::printf("insert_records=10000\ninsert_s=%.3f\ninsert_ms_per_record=%.3f\n", insert_s,
              insert_s * 1000.0 / 10000);

  // The big file, made once and kept (in batches of 10,000 a transaction).
  const std::string big_file = dir + "/summary-" + std::to_string(count) + ".sqlite3";
  if (!std::filesystem::exists(big_file)) {
    const std::string building = big_file + ".part";
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(building + suffix);
    if (krt::records::OpenRecordsStore("sqlite:" + building, {}, store, error) != krt::rc::kOk) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    start = Steady::now();
    for (std::int64_t at = 0; at < count; at += 10000) {
      records.clear();
      for (std::int64_t i = at; i < std::min(count, at + 10000); ++i) {
        records.push_back(Synthetic(i, 4));
      }
      if (store->WriteMany(records) != krt::rc::kOk) {
        std::fprintf(stderr, "%s\n", store->Error().c_str());
        return 1;
      }
    }
    std::printf("build_s=%.1f\n", Since(start));
    store.reset();
    std::filesystem::rename(building, big_file);
  }
  std::printf("summary_records=%lld\n", static_cast<long long>(count));

  // krt700 history --summary as a user runs it: best of 3.
  double best = 1e9;
  std::size_t lines = 0;
  for (int run = 0; run < 3; ++run) {
    double seconds = 0;
    if (Run({tool, "--records", "sqlite:" + big_file, "history", "--summary"}, seconds, lines) !=
        0) {
      std::fprintf(stderr, "krt700 history --summary failed\n");
      return 1;
    }
    best = std::min(best, seconds);
  }
  std::printf("summary_s=%.3f\nsummary_lines=%zu\n", best, lines);
  // The newest 50 records, as `history` shows them by default to a person.
  double seconds = 0;
  Run({tool, "--records", "sqlite:" + big_file, "history", "--limit", "50"}, seconds, lines);
  std::printf("history_limit_s=%.3f\n", seconds);
  std::fflush(stdout);
  if (!DashboardFigures(tool, big_file)) {
    std::fprintf(stderr, "krt700 dashboard did not answer\n");
    return 1;
  }
  return 0;
}
