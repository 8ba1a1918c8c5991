// krt700 station as an operator runs it: several slots over simulated benches
// of probes (each bench one line, its probes taking turns), a plan or an
// address pool, probes done before, a probe not in the plan, a programming
// fault, a probe taken off the line in the middle of its update, --count,
// Ctrl-C; what the station leaves is read back with krt700 history and pool.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "cli/json_reader.h"
#include "dialog/settings_store.h"
#include "sim/probe_bench.h"
#include "sim/simulator.h"
#include "tests/cli/tool_runner.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/images.h"
#include "tests/support/temp_dir.h"

namespace krt::test {
namespace {

using cli::JsonValue;
using ::testing::HasSubstr;

constexpr int kGenerousMs = 120000;

class StationToolTest : public ::testing::Test {
 protected:
  // A line with a bench of probes (the probes file's form, sim/README.md).
  sim::Simulator& Bench(const std::string& probes, std::uint32_t process_delay_ms = 0) {
    sim::SimulatorOptions o;
    std::string error;
    EXPECT_TRUE(sim::ParseProbes(probes, o.probes, &error)) << error;
    o.swap_ms = 100;
    o.process_delay_ms = process_delay_ms;
    sims_.push_back(std::make_unique<sim::Simulator>(std::move(o)));
    EXPECT_TRUE(sims_.back()->Start(&error)) << error;
    return *sims_.back();
  }

  std::vector<std::string> StationArgs(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--records", location_, "--images", images_,
                                     "--json",    "--speed", "9600"};
    for (const auto& sim : sims_) {
      args.push_back("--port");
      args.push_back(sim->DevicePath());
    }
    args.push_back("station");
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  ToolRun Run(const std::vector<std::string>& args, int timeout_ms = kGenerousMs) {
    ToolSetup setup;
    setup.config_home = dir_.path();
    setup.timeout_ms = timeout_ms;
    return RunKrt700(args, setup);
  }

  static std::vector<JsonValue> Json(const std::string& out) {
    std::vector<JsonValue> lines;
    for (const std::string& line : SplitLines(out)) {
      std::optional<JsonValue> v = cli::ParseJson(line);
      EXPECT_TRUE(v.has_value()) << line;
      if (v) lines.push_back(*v);
    }
    return lines;
  }

  // The station's probe-done events, by serial number (the last of each).
  static std::map<std::string, JsonValue> Done(const std::vector<JsonValue>& lines) {
    std::map<std::string, JsonValue> done;
    for (const JsonValue& v : lines) {
      if (v.value("event", "") == "probe-done") done[cli::StringAt(v, "serial")] = v;
    }
    return done;
  }

  // The records of the store, newest first.
  std::vector<JsonValue> History() {
    const ToolRun run = Run({"--records", location_, "history", "--json"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    return Json(run.out);
  }

  TempDir dir_;
  std::string location_ = "sqlite:" + dir_.File("records.sqlite3");
  std::string images_ = Images({103, 101, "COPJED70", 8192});
  std::vector<std::unique_ptr<sim::Simulator>> sims_;
};

TEST_F(StationToolTest, FourSlotsWithAPlanEndEachProbeAsItShouldAndRecordIt) {
  // Slot 1: two new probes and one the plan does not hold, whose serial
  // number holds control bytes (left on the line for a while, as an
  // operator would look at it).
  Bench("P0000001 1 5\nP0000002 0 0\nX\\x01\\x1b00003 1 5 leave-ms=6000\n");
  // Slot 2: a programming fault: the loader refuses the second flash write.
  Bench("P0000004 1 5\nP0000005 1 5 status:at=2,code=104 leave-ms=6000\nP0000006 2 3\n");
  // Slot 3: a probe taken off the line in the middle of its update.
  Bench("P0000007 1 5\nP0000008 1 5 leave:at=3,code=104\nP0000009 1 5\n");
  // Slot 4: a probe that comes back after it passed is done before.
  Bench("P0000010 1 5\nP0000011 1 5\nP0000010 1 5\n");
  const std::string plan = dir_.File("plan.csv");
  WriteFile(plan,
            "serial,ip,mask,gateway\n"
            "P0000001,10.7.0.1,255.255.0.0,10.7.255.254\n"
            "P0000002,10.7.0.2,,\n"
            "P0000004,10.7.0.4,,\n"
            "P0000005,10.7.0.5,,\n"
            "P0000006,10.7.0.6,,\n"
            "P0000007,10.7.0.7,,\n"
            "P0000008,10.7.0.8,,\n"
            "P0000009,10.7.0.9,,\n"
            "P0000010,10.7.0.10,,\n"
            "P0000011,10.7.0.11,,\n");
  const ToolRun run = Run(StationArgs({"--plan", plan, "--count", "12", "--mask", "255.255.0.0",
                                       "--gateway", "10.7.0.254", "--station", "line-3"}));
  // On a failure the station's events show which probe it never counted.
  EXPECT_EQ(run.exit_status, 1) << run.err << run.out;
  const std::vector<JsonValue> lines = Json(run.out);
  ASSERT_FALSE(lines.empty());
  const JsonValue& summary = lines.back();
  EXPECT_EQ(summary.value("event", ""), "summary");
  EXPECT_EQ(summary.value("passed", -1), 8);
  EXPECT_EQ(summary.value("failed", -1), 3);
  EXPECT_EQ(summary.value("skipped", -1), 1);
  // Every event of a slot names its port.
  for (const JsonValue& v : lines) {
    const std::string event = v.value("event", "");
    if (event == "station" || event == "summary") continue;
    EXPECT_FALSE(cli::StringAt(v, "port").empty()) << v.dump();
  }

  const std::map<std::string, JsonValue> done = Done(lines);
  for (const char* serial :
       {"P0000001", "P0000002", "P0000004", "P0000006", "P0000007", "P0000009", "P0000011"}) {
    ASSERT_TRUE(done.count(serial)) << serial;
    const JsonValue& d = done.at(serial);
    EXPECT_EQ(d.value("result", ""), "passed") << d.dump();
    EXPECT_EQ(d.at("after").value("firmware", ""), "1.03");
    EXPECT_EQ(d.at("after").value("logic", ""), "1.01");
  }
  EXPECT_EQ(done.at("P0000001").at("network").value("gateway", ""), "10.7.255.254");
  EXPECT_EQ(done.at("P0000002").at("network").value("ip", ""), "10.7.0.2");
  EXPECT_EQ(done.at("P0000002").at("network").value("gateway", ""), "10.7.0.254");
  EXPECT_EQ(done.at("P0000002").at("before").value("firmware", ""), "unknown");

  const std::string hostile(
      "X\x01\x1b"
      "00003");
  ASSERT_TRUE(done.count(hostile));
  EXPECT_EQ(done.at(hostile).value("result", ""), "failed");
  EXPECT_EQ(done.at(hostile).value("cause", ""), "not in the plan");
  EXPECT_EQ(done.at(hostile).at("after").value("firmware", ""), "0.01");
  EXPECT_EQ(done.at("P0000005").value("result", ""), "failed");
  EXPECT_EQ(done.at("P0000005").value("failed_step", ""), "firmware");
  EXPECT_EQ(done.at("P0000008").value("result", ""), "failed");
  EXPECT_FALSE(done.at("P0000008").value("cause", "").empty());
  EXPECT_EQ(done.at("P0000010").value("result", ""), "skipped");

  const std::vector<JsonValue> records = History();
  ASSERT_EQ(records.size(), 12u);
  std::map<std::string, int> results;
  for (const JsonValue& r : records) {
    EXPECT_EQ(cli::StringAt(r, "command"), "station");
    EXPECT_EQ(cli::StringAt(r, "station"), "line-3");
    ++results[cli::StringAt(r, "result")];
  }
  EXPECT_EQ(results["passed"], 8);
  EXPECT_EQ(results["failed"], 3);
  EXPECT_EQ(results["skipped"], 1);
  // The serial number's bytes are stored exactly.
  bool hostile_stored = false;
  for (const JsonValue& r : records) {
    hostile_stored |= cli::StringAt(r, "serial_hex") == "58011b3030303033";
  }
  EXPECT_TRUE(hostile_stored);
}

TEST_F(StationToolTest, APoolGivesTheLowestFreeAddressKeepsItForAReturningProbeAndRunsOut) {
  Bench("S0000001 1 5\nS0000002 1 5\nS0000001 1 5\nS0000003 1 5\nS0000004 1 5 leave-ms=1000\n");
  const std::vector<std::string> pool = {"--ip-pool", "10.9.0.1-10.9.0.3", "--mask",
                                         "255.255.255.0"};
  std::vector<std::string> args = pool;
  args.insert(args.end(), {"--count", "5"});
  const ToolRun run = Run(StationArgs(args));
  EXPECT_EQ(run.exit_status, 1) << run.err;
  const std::vector<JsonValue> lines = Json(run.out);
  std::vector<std::pair<std::string, std::string>> outcomes;
  for (const JsonValue& v : lines) {
    if (v.value("event", "") != "probe-done") continue;
    const std::string ip = v.at("network").is_object() ? v.at("network").value("ip", "") : "";
    outcomes.emplace_back(cli::StringAt(v, "serial"),
                          cli::StringAt(v, "result") + " " + ip + cli::StringAt(v, "cause"));
  }
  EXPECT_THAT(outcomes, ::testing::ElementsAre(
                            std::pair<std::string, std::string>{"S0000001", "passed 10.9.0.1"},
                            std::pair<std::string, std::string>{"S0000002", "passed 10.9.0.2"},
                            std::pair<std::string, std::string>{"S0000001", "skipped 10.9.0.1"},
                            std::pair<std::string, std::string>{"S0000003", "passed 10.9.0.3"},
                            std::pair<std::string, std::string>{"S0000004",
                                                                "failed address pool exhausted"}));

  // The allocations live in the store: a station started again finds them.
  const ToolRun listing = Run({"--records", location_, "pool", "--csv"});
  ASSERT_EQ(listing.exit_status, 0) << listing.err;
  EXPECT_THAT(listing.out, HasSubstr("S0000002,5330303030303032,10.9.0.2,10.9.0.1-10.9.0.3"));

  // Started again on a new bench: a known probe gets its own address again,
  // and the pool is still exhausted for a new one.
  sims_.clear();
  Bench("S0000002 1 5\nS0000005 1 5 leave-ms=1000\n");
  args = pool;
  args.insert(args.end(), {"--count", "2"});
  const ToolRun again = Run(StationArgs(args));
  EXPECT_EQ(again.exit_status, 1) << again.err;
  const std::map<std::string, JsonValue> done = Done(Json(again.out));
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done.at("S0000002").value("result", ""), "passed");
  EXPECT_EQ(done.at("S0000002").at("network").value("ip", ""), "10.9.0.2");
  EXPECT_EQ(done.at("S0000005").value("cause", ""), "address pool exhausted");
}

TEST_F(StationToolTest, CtrlCFinishesTheRequestOnTheLineRecordsTheProbeAndEndsWith130) {
  // A slow loader: the interrupt comes while the firmware is programmed.
  Bench("C0000001 1 5\n", /*process_delay_ms=*/20);
  ChildOptions options = PipedStreams();
  options.environment = {{"XDG_CONFIG_HOME", dir_.path()}};
  ChildProcess tool(KRT700_EXE, StationArgs({}), options);
  // Wait for the programming to be under way.
  for (int i = 0; i < 400; ++i) {
    const std::string line = tool.FirstLine(kGenerousMs);
    if (line.find("Programming Flash") != std::string::npos) break;
    ASSERT_EQ(line.find("(no line"), std::string::npos) << line << tool.err;
  }
  tool.Signal(SIGINT);
  const ChildEnd end = tool.Finish(kGenerousMs);
  ASSERT_TRUE(end.ended);
  EXPECT_EQ(end.status, 130) << tool.err;
  const std::vector<JsonValue> lines = Json(tool.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().value("event", ""), "summary");
  EXPECT_EQ(lines.back().value("result", ""), "interrupted");
  EXPECT_EQ(lines.back().value("interrupted", -1), 1);
  const std::map<std::string, JsonValue> done = Done(lines);
  ASSERT_TRUE(done.count("C0000001"));
  EXPECT_EQ(done.at("C0000001").value("result", ""), "interrupted");
  // What the probe holds: interrupted while its firmware was programmed.
  EXPECT_EQ(done.at("C0000001").value("cause", ""),
            "the probe's firmware is incomplete; the station will finish it");

  const std::vector<JsonValue> records = History();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(cli::StringAt(records[0], "result"), "interrupted");
}

TEST_F(StationToolTest, OnATerminalRRetriesAFailedSlotAndQEndsTheShift) {
  // The first attempt fails at its second flash write; the retry passes.
  Bench("T0000001 1 5 status:at=2,code=104\nT0000002 1 5\n");
  std::vector<std::string> args = StationArgs({});
  args.erase(std::find(args.begin(), args.end(), "--json"));
  ToolSetup setup;
  setup.config_home = dir_.path();
  setup.terminal = true;
  setup.timeout_ms = kGenerousMs;
  setup.type_when = {{"FAIL", "r"}, {"PASS", "q"}};
  const ToolRun run = RunKrt700(args, setup);
  // A probe failed in the run: the shift's status says so.
  EXPECT_EQ(run.exit_status, 1) << run.out;
  EXPECT_THAT(run.out, HasSubstr("q ends the shift"));
  EXPECT_THAT(run.out, HasSubstr("\a"));  // the bell on the FAIL
  EXPECT_THAT(run.out, HasSubstr("\x1b[1;32mPASS"));
  EXPECT_THAT(run.out, HasSubstr("station: 1 passed, 1 failed, 0 skipped"));

  const std::vector<JsonValue> records = History();
  ASSERT_EQ(records.size(), 2u) << "no probe is taken after q";
  EXPECT_EQ(cli::StringAt(records[0], "result"), "passed");
  EXPECT_EQ(cli::StringAt(records[1], "result"), "failed");
  EXPECT_EQ(cli::StringAt(records[0], "serial"), "T0000001");
}

TEST_F(StationToolTest, AnAdapterPulledWhileProgrammingFailsThatProbeAndTheSlotCarriesOn) {
  // The line hangs up at the third flash write, as an adapter pulled does;
  // the station's port is the link the simulator keeps to its line.
  sim::SimulatorOptions o;
  std::string error;
  ASSERT_TRUE(sim::ParseProbes("A0000001 1 5 hangup:at=3,code=104 leave-ms=4000\nA0000002 1 5\n",
                               o.probes, &error))
      << error;
  o.swap_ms = 100;
  o.link_path = dir_.File("adapter");
  sim::Simulator sim(std::move(o));
  ASSERT_TRUE(sim.Start(&error)) << error;
  ChildOptions options = PipedStreams();
  options.environment = {{"XDG_CONFIG_HOME", dir_.path()}};
  ChildProcess tool(KRT700_EXE,
                    {"--records", location_, "--images", images_, "--json", "--speed", "9600",
                     "--port", dir_.File("adapter"), "station", "--count", "2"},
                    options);
  bool failed = false;
  for (int i = 0; i < 400 && !failed; ++i) {
    const std::string line = tool.FirstLine(kGenerousMs);
    ASSERT_EQ(line.find("(no line"), std::string::npos) << line << tool.err;
    failed = line.find("\"probe-done\"") != std::string::npos;
  }
  ASSERT_TRUE(failed);
  // The adapter is put back: a new line behind the same link.
  ASSERT_TRUE(sim.Restart(&error)) << error;
  const ChildEnd end = tool.Finish(kGenerousMs);
  ASSERT_TRUE(end.ended);
  EXPECT_EQ(end.status, 1) << tool.err;
  const std::map<std::string, JsonValue> done = Done(Json(tool.out));
  ASSERT_EQ(done.size(), 2u) << tool.out;
  EXPECT_EQ(done.at("A0000001").value("result", ""), "failed");
  EXPECT_FALSE(done.at("A0000001").value("cause", "").empty());
  EXPECT_EQ(done.at("A0000002").value("result", ""), "passed");
}

// A watcher of the station page's event stream over a raw connection: it
// connects as soon as the station listens and reads until the station
// closes the stream.
class PageWatcher {
 public:
  explicit PageWatcher(int port)
      : thread_([this, port] {
          const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
          while (std::chrono::steady_clock::now() < give_up) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
              close(fd);
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
              continue;
            }
            const std::string request =
                "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
            send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            timeval t{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
            char buffer[4096];
            while (std::chrono::steady_clock::now() < give_up) {
              const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
              if (n == 0) break;
              if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
              if (n > 0) text_.append(buffer, static_cast<std::size_t>(n));
            }
            close(fd);
            return;
          }
        }) {}
  // The whole stream as it came, once the station closed it.
  std::string Text() {
    if (thread_.joinable()) thread_.join();
    return text_;
  }
  ~PageWatcher() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::string text_;
  std::thread thread_;
};

TEST_F(StationToolTest, WithThePageTheStationStreamsItsStateAndEndsTheStreamWhenItStops) {
  Bench("H0000001 1 5\nH0000002 1 5 status:at=2,code=104 leave-ms=6000\n");
  Bench("\\x01<b>000003 1 5 leave-ms=6000\n");
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const int port = ntohs(address.sin_port);
  close(probe);

  PageWatcher watcher(port);
  const ToolRun run = Run(StationArgs({"--ip-pool", "10.9.0.10-10.9.0.20", "--count", "3", "--http",
                                       "127.0.0.1:" + std::to_string(port)}));
  EXPECT_EQ(run.exit_status, 1) << run.err;  // one probe failed
  const std::string stream = watcher.Text();

  // The terminal's JSON Lines are as without the page, with the address.
  const std::vector<JsonValue> lines = Json(run.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].value("event", ""), "station");
  EXPECT_EQ(lines[1].value("event", ""), "page");
  EXPECT_EQ(cli::StringAt(lines[1], "url"), "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(Done(lines).size(), 3u);
  EXPECT_EQ(lines.back().value("event", ""), "summary");

  // The stream: states, the last of them the station stopped with every
  // outcome, then the end; the hostile serial number as escaped text.
  ASSERT_THAT(stream, HasSubstr("text/event-stream")) << stream;
  std::vector<JsonValue> states;
  for (const std::string& line : SplitLines(stream)) {
    if (line.rfind("data: {", 0) != 0) continue;
    std::optional<JsonValue> v = cli::ParseJson(line.substr(6));
    ASSERT_TRUE(v.has_value()) << line;
    states.push_back(*v);
  }
  ASSERT_FALSE(states.empty()) << stream;
  const JsonValue& last = states.back();
  EXPECT_TRUE(last.value("stopped", false));
  EXPECT_EQ(last["counts"].value("passed", -1), 2);
  EXPECT_EQ(last["counts"].value("failed", -1), 1);
  ASSERT_EQ(last["slots"].size(), 2u);
  EXPECT_EQ(cli::StringAt(last["slots"][1], "serial"), "\\x01<b>000003");
  EXPECT_EQ(cli::StringAt(last["slots"][1], "outcome"), "PASS");
  EXPECT_THAT(stream.substr(stream.rfind("data: {")), HasSubstr("event: end"));
}

TEST_F(StationToolTest, UsageErrorsAreRefusedBeforeAnythingIsSent) {
  sim::Simulator& sim = Bench("U0000001 1 5\n");
  const std::string bad_plan = dir_.File("bad.csv");
  WriteFile(bad_plan, "serial,ip\nU0000001,10.0.0.1\nU0000002,10.0.0.1\n");
  const std::string port = sim.DevicePath();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  std::vector<Case> cases = {
      {{"--port", port, "--port", port, "station"}, "that device is given twice"},
      {{"station"}, "station needs --port"},
      {{"--port", port, "station", "--plan", bad_plan, "--ip-pool", "10.0.0.1-10.0.0.9"},
       "--plan and --ip-pool"},
      {{"--port", port, "station", "--plan", bad_plan}, "bad.csv, line 3"},
      {{"--port", port, "station", "--plan", dir_.File("missing.csv")}, "missing.csv"},
      {{"--port", port, "station", "--ip-pool", "10.0.0.9-10.0.0.1"},
       "--ip-pool '10.0.0.9-10.0.0.1'"},
      {{"--port", port, "station", "--count", "0"}, "--count 0"},
      {{"--port", port, "station", "--ip", "10.0.0.1"}, "--ip is an option of netsetup"},
      {{"--port", port, "station", "--ip-pool", "10.0.0.1-10.0.0.9", "--mask", "255.0.x.0"},
       "--mask '255.0.x.0'"},
  };
  // The page's address: malformed, or where something already listens.
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string in_use = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  std::vector<Case> page_cases = {
      {{"--port", port, "station", "--http", "70000"}, "--http"},
      {{"--port", port, "station", "--http", "localhost:"}, "--http"},
      {{"--port", port, "station", "--http", "::1:8080"}, "--http"},
      {{"--port", port, "station", "--http", in_use}, "--http: " + in_use},
  };
  cases.insert(cases.end(), page_cases.begin(), page_cases.end());
  // Images the station reads through before it starts: a fuse file cut short.
  const std::string broken = CopyImages(images_);
  WriteFile(broken + "/COPJED70.101", "*L00000\n0101\n");
  const std::vector<Case> image_cases = {
      {{"--images", broken, "--port", port, "station"}, "not a fuse file"},
      {{"--images", dir_.File("no-images-here"), "--port", port, "station"}, "no such directory"},
  };
  for (const Case& c : image_cases) {
    std::vector<std::string> args = {"--records", location_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = Run(args, 30000);
    EXPECT_EQ(run.exit_status, 2) << c.error << "\n" << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.error));
  }
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--records", location_, "--images", images_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = Run(args, 30000);
    EXPECT_EQ(run.exit_status, 2) << c.error << "\n" << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.error));
  }
  close(taken);
  // Nothing reached the line.
  EXPECT_TRUE(sim.Requests().empty());
}

TEST_F(StationToolTest, ASlotGivenTheComNameOfAnAdapterOpensThatAdapterFromItsStart) {
  // The adapter is numbered by serial discovery (COM2 behind the built-in
  // COM1), not by a [Ports] entry: the slot must open the adapter itself from
  // its first poll, not the system's default device of that number.
  sim::Simulator& sim = Bench("C0000001 1 5\n");
  FakeSysfs sys;
  sys.AddUart("ttyS0", "4");
  sys.AddUsb("ttyUSB0", FakeUsb{}, "ftdi_sio");
  std::filesystem::create_directories(sys.Abs("dev"));
  std::filesystem::create_symlink(sim.DevicePath(), sys.Abs("dev/ttyUSB0"));
  setenv("KRT700_DEVICE_ROOT", sys.root().c_str(), 1);
  struct Unset {
    ~Unset() { unsetenv("KRT700_DEVICE_ROOT"); }
  } unset;
  const ToolRun run = Run({"--records", location_, "--images", images_, "--json", "--speed", "9600",
                           "--port", "COM2", "station", "--count", "1"});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  const std::vector<JsonValue> lines = Json(run.out);
  const std::map<std::string, JsonValue> done = Done(lines);
  ASSERT_EQ(done.size(), 1u) << run.out;
  EXPECT_EQ(done.at("C0000001").value("result", ""), "passed");
  for (const JsonValue& line : lines) {
    EXPECT_NE(line.value("event", ""), "port")
        << "the slot opened another device first: " << run.out;
  }
}

TEST_F(StationToolTest, ASlotWhoseAdapterIsAbsentOpensNoOtherDevice) {
  // COM2 was given to an adapter that is not plugged in; another adapter,
  // with a probe on its line, stands at /dev/ttyUSB0 and gets a number of its
  // own. The slot must say that its device is missing and open nothing else:
  // neither that adapter nor the system's default device of the number.
  sim::Simulator& sim = Bench("C0000001 1 5\n");
  FakeSysfs sys;
  sys.AddUart("ttyS0", "4");
  sys.AddUsb("ttyUSB0", FakeUsb{}, "ftdi_sio");
  std::filesystem::create_directories(sys.Abs("dev"));
  std::filesystem::create_symlink(sim.DevicePath(), sys.Abs("dev/ttyUSB0"));
  const std::string settings = dir_.path() + "/" + kMakerKey + "/Tovlane.ini";
  std::filesystem::create_directories(dir_.path() + "/" + kMakerKey);
  ASSERT_TRUE(SavePortAssignments(settings, {{2, "usb:0403:6001:ABSENT01:00"}}));

  ChildOptions options = PipedStreams();
  options.environment = {{"XDG_CONFIG_HOME", dir_.path()}, {"KRT700_DEVICE_ROOT", sys.root()}};
  ChildProcess tool(KRT700_EXE,
                    {"--records", location_, "--images", images_, "--json", "--speed", "9600",
                     "--port", "COM2", "station"},
                    options);
  std::string problem;
  for (int i = 0; i < 50 && problem.empty(); ++i) {
    const std::string line = tool.FirstLine(kGenerousMs);
    ASSERT_EQ(line.find("(no line"), std::string::npos) << line << tool.err;
    const std::optional<JsonValue> v = cli::ParseJson(line);
    ASSERT_TRUE(v.has_value()) << line;
    ASSERT_NE(v->value("event", ""), "probe-found") << "the slot opened another adapter";
    if (v->value("event", "") == "port") problem = v->value("problem", "");
  }
  tool.Signal(SIGINT);
  const ChildEnd end = tool.Finish(kGenerousMs);
  ASSERT_TRUE(end.ended);
  EXPECT_THAT(problem, HasSubstr("COM2: no such device"));
  EXPECT_TRUE(sim.Requests().empty()) << "the other adapter's line was reached";
}

}  // namespace
}  // namespace krt::test
