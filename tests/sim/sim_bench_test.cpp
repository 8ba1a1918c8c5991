// krt700-sim --probes: a bench of probes that take turns on the line, run as
// the executable and spoken to over its pseudo-terminal.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sim/raw_client.h"
#include "tests/support/child_process.h"

namespace krt::sim {
namespace {

using test::NowMs;
using test::RawClient;

// The simulator executable as a child process.
class Sim : public krt::test::ChildProcess {
 public:
  explicit Sim(const std::vector<std::string>& args) : ChildProcess(KRT_SIM_EXE, args) {}
};

// What the loader's identification (code 100) said.
struct Identity {
  std::uint16_t firmware_word = 0;
  std::uint16_t logic_word = 0;
  std::string serial;
};

class BenchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/krt-sim-bench-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string WriteProbes(const std::string& text) {
    const std::string path = dir_ + "/probes";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // One request and its answer payload, or nothing within `timeout_ms`.
  std::optional<Bytes> Ask(RawClient& client, const Bytes& request, int timeout_ms = 300) {
    sequence_ = (sequence_ + 1) & 3;
    client.SendRequest(request, sequence_);
    const RawClient::Received r = client.Receive(timeout_ms);
    if (r.step != FrameDecoder::Step::kFrame || r.data.size() < 2) return std::nullopt;
    return Bytes(r.data.begin() + 2, r.data.end());
  }

  std::optional<Identity> Identify(RawClient& client, int timeout_ms = 300) {
    const std::optional<Bytes> a = Ask(client, {100}, timeout_ms);
    if (!a || a->size() < 7 || (*a)[0] != 100) return std::nullopt;
    Identity id;
    id.firmware_word = static_cast<std::uint16_t>(((*a)[3] << 8) | (*a)[4]);
    id.logic_word = static_cast<std::uint16_t>(((*a)[5] << 8) | (*a)[6]);
    id.serial.assign(a->begin() + 7, a->end());
    return id;
  }

  // Asks for the identification until a probe answers (at most `limit_ms`).
  std::optional<Identity> AwaitProbe(RawClient& client, int limit_ms = 5000) {
    const std::int64_t end = NowMs() + limit_ms;
    while (NowMs() < end) {
      if (std::optional<Identity> id = Identify(client, 100)) return id;
    }
    return std::nullopt;
  }

  // Starts the firmware; whether the loader answered.
  bool StartFirmware(RawClient& client) {
    const std::optional<Bytes> a = Ask(client, {113});
    return a && !a->empty() && (*a)[0] == 113;
  }

  std::string dir_;
  int sequence_ = 0;
};

constexpr std::uint16_t kNoFirmware = 0;

TEST_F(BenchTest, ProbesTakeTurnsLeavingOnFirmwareStartAfterTheSwapTime) {
  // Serial numbers with a control byte, an escaped backslash, and none.
  const std::string probes = WriteProbes(
      "# serial firmware logic\n"
      "A1\\x01B2\\\\C3 1 5\n"
      "\n"
      "  BBBBBBBB\t0 0   \r\n"
      "\"\" 2 3\n");
  Sim sim({"--probes", probes, "--swap-ms", "400", "--log"});
  const std::string path = sim.FirstLine(5000);
  ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
  RawClient client(path, 9600);
  ASSERT_TRUE(client.ok());

  const std::optional<Identity> first = Identify(client);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->serial, std::string("A1\x01"
                                       "B2\\C3"));
  EXPECT_EQ(first->firmware_word, 0x1101);
  EXPECT_EQ(first->logic_word, 7005);
  // It stays until it starts its firmware.
  usleep(200000);
  ASSERT_TRUE(Identify(client));
  ASSERT_TRUE(StartFirmware(client));
  const std::int64_t left = NowMs();
  // Silent to the loader's requests, link-level messages included, for the
  // swap time.
  EXPECT_FALSE(Identify(client, 150));
  client.SendFrame({0x00, 0x01, 0x01});
  EXPECT_EQ(client.Receive(100).step, FrameDecoder::Step::kMore);

  const std::optional<Identity> second = AwaitProbe(client);
  const std::int64_t came = NowMs();
  ASSERT_TRUE(second);
  EXPECT_GE(came - left, 400);
  EXPECT_EQ(second->serial, "BBBBBBBB");
  EXPECT_EQ(second->firmware_word, kNoFirmware);
  EXPECT_EQ(second->logic_word, 0);
  ASSERT_TRUE(StartFirmware(client));

  const std::optional<Identity> third = AwaitProbe(client);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->serial, "");
  EXPECT_EQ(third->firmware_word, 0x1102);
  ASSERT_TRUE(StartFirmware(client));
  // After the last probe the line stays silent.
  EXPECT_FALSE(AwaitProbe(client, 1000));

  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(5000), 0);
  const std::string log = sim.Stderr();
  EXPECT_NE(log.find("probe 1 'A1\\x01B2\\\\C3' on the line"), std::string::npos) << log;
  EXPECT_NE(log.find("probe 1 'A1\\x01B2\\\\C3' off the line: firmware started"), std::string::npos)
      << log;
  EXPECT_NE(log.find("probe 3 '' off the line: firmware started"), std::string::npos) << log;
}

TEST_F(BenchTest, LeaveMsTakesAProbeOffThatLongAfterItFirstAnswered) {
  const std::string probes = WriteProbes(
      "FIRST001 0 0 leave-ms=600\n"
      "SECOND02 0 0\n");
  // No --log: nothing reads the simulator's standard error while it runs.
  Sim sim({"--probes", probes});
  const std::string path = sim.FirstLine(5000);
  RawClient client(path, 9600);
  ASSERT_TRUE(client.ok());
  // Before it has answered, its time does not run.
  usleep(800000);
  const std::int64_t start = NowMs();
  const std::optional<Identity> first = Identify(client);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->serial, "FIRST001");
  // It answers (never failing to, nor giving the next one's serial) until it
  // is taken off; then the next one comes at once.
  std::int64_t last_answer = start;
  std::optional<Identity> next;
  while (NowMs() - start < 10000) {
    const std::optional<Identity> id = Identify(client, 200);
    if (!id) continue;
    usleep(10000);
    if (id->serial != "FIRST001") {
      next = id;
      break;
    }
    last_answer = NowMs();
  }
  ASSERT_TRUE(next);
  EXPECT_EQ(next->serial, "SECOND02");
  // The next one came only once the first one's time was up (counted from
  // its first answer, which came after `start`), and the first one's answers
  // stopped about then (a bound with ample slack for a busy machine).
  EXPECT_GE(NowMs() - start, 600);
  EXPECT_LT(last_answer - start, 600 + 2000);
  // With no leave-ms and no firmware start the second one stays.
  usleep(700000);
  EXPECT_TRUE(Identify(client));
}

TEST_F(BenchTest, AProbeNamedTwiceComesBackWithWhatItLeftWith) {
  // The versions of the second line do not count: the probe comes back as it
  // left.
  const std::string probes = WriteProbes(
      "PROBE-AA 0 0\n"
      "PROBE-BB 4 0\n"
      "PROBE-AA 9 9\n");
  Sim sim({"--probes", probes, "--swap-ms", "100"});
  RawClient client(sim.FirstLine(5000), 9600);
  ASSERT_TRUE(client.ok());
  std::optional<Identity> id = Identify(client);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->firmware_word, kNoFirmware);
  // The signature and version 7 as the tool programs them.
  const std::optional<Bytes> programmed =
      Ask(client, {104, 0x01, 0x04, 0x00, 0x00, 0x00, 0x05, 0xAA, 0x55, 0x55, 0xAA, 7});
  ASSERT_TRUE(programmed);
  ASSERT_EQ(programmed->at(1), 0);
  id = Identify(client);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->firmware_word, 0x1107);
  ASSERT_TRUE(StartFirmware(client));

  id = AwaitProbe(client);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->serial, "PROBE-BB");
  EXPECT_EQ(id->firmware_word, 0x1104);
  ASSERT_TRUE(StartFirmware(client));

  id = AwaitProbe(client);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->serial, "PROBE-AA");
  EXPECT_EQ(id->firmware_word, 0x1107);
  EXPECT_EQ(id->logic_word, 0);
}

TEST_F(BenchTest, ALeaveFaultTakesTheProbeOffInTheMiddleOfAFlow) {
  // Taken off at its third request (whatever the code), and a global fault
  // counted afresh for each probe: the second request of each is dropped.
  const std::string probes = WriteProbes(
      "GONE0001 0 0 leave:at=3\n"
      "NEXT0002 0 0\n");
  Sim sim({"--probes", probes, "--swap-ms", "300", "--fault", "drop:at=2", "--log"});
  RawClient client(sim.FirstLine(5000), 9600);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(Identify(client));        // request 1
  EXPECT_FALSE(Identify(client, 200));  // 2: dropped
  const std::int64_t sent = NowMs();
  EXPECT_FALSE(Ask(client, {101, 0x01, 0x04, 0x00, 0x00, 0x00, 0x10}, 200));  // 3: taken off
  const std::optional<Identity> next = AwaitProbe(client);
  ASSERT_TRUE(next);
  EXPECT_GE(NowMs() - sent, 300);  // the swap time from the request that took it off
  EXPECT_EQ(next->serial, "NEXT0002");
  EXPECT_FALSE(Identify(client, 200));  // the global fault again
  EXPECT_TRUE(Identify(client));
  EXPECT_TRUE(sim.AwaitErr("probe 1 'GONE0001' off the line: leave fault", 5000)) << sim.Stderr();
}

TEST_F(BenchTest, WithoutABenchALeaveFaultLeavesTheLineSilent) {
  Sim sim({"--fault", "leave:at=2", "--serial", "LONEPROB"});
  RawClient client(sim.FirstLine(5000), 9600);
  ASSERT_TRUE(client.ok());
  const std::optional<Identity> id = Identify(client);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->serial, "LONEPROB");
  EXPECT_FALSE(Identify(client, 200));
  EXPECT_FALSE(AwaitProbe(client, 600));
}

TEST_F(BenchTest, RefusesABadProbesFileWithOneLineAndStatus2) {
  struct Case {
    const char* name;
    std::string text;  // the file; none for a missing one
    bool write;
    std::string expect;  // in the error
    std::vector<std::string> more;
  };
  const std::vector<Case> cases = {
      {"missing", "", false, "cannot read it", {}},
      {"empty", "", true, "no probes in it", {}},
      {"comments only", "# nothing\n\n   \n", true, "no probes in it", {}},
      {"too few fields", "ABCDEFGH 1\n", true, "line 1: expected a serial number", {}},
      {"firmware version",
       "ABCDEFGH 1 1\nABCDEFGH 256 1\n",
       true,
       "line 2: firmware version '256' is not a number from 0 to 255",
       {}},
      {"logic version", "ABCDEFGH 1 x\n", true, "logic version 'x'", {}},
      {"negative version", "ABCDEFGH -1 1\n", true, "firmware version '-1'", {}},
      {"unknown fault", "ABCDEFGH 1 1 nope:at=1\n", true, "bad fault 'nope:at=1'", {}},
      {"fault value", "ABCDEFGH 1 1 leave:at=0\n", true, "bad fault 'leave:at=0'", {}},
      {"leave-ms", "ABCDEFGH 1 1 leave-ms=soon\n", true, "bad value for leave-ms", {}},
      {"leave-ms twice", "ABCDEFGH 1 1 leave-ms=1 leave-ms=2\n", true, "leave-ms given twice", {}},
      {"short escape", "AB\\x4 1 1\n", true, "bad escape in serial number", {}},
      {"unknown escape", "AB\\n 1 1\n", true, "bad escape in serial number", {}},
      {"serial too long", std::string(65, 'S') + " 1 1\n", true, "longer than 64 bytes", {}},
      {"control byte", "AB\x1b[2J 1 1\n", true, "line 1: control byte 0x1b", {}},
      {"NUL", std::string("AB\0CD 1 1\n", 10), true, "control byte 0x00", {}},
      {"with --serial",
       "ABCDEFGH 1 1\n",
       true,
       "--serial does not go with --probes",
       {"--serial", "X"}},
      {"with --state",
       "ABCDEFGH 1 1\n",
       true,
       "--state does not go with --probes",
       {"--state", "/tmp/x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/probes";
    std::filesystem::remove(path);
    if (c.write) WriteProbes(c.text);
    std::vector<std::string> args = {"--probes", path};
    args.insert(args.end(), c.more.begin(), c.more.end());
    Sim sim(args);
    EXPECT_EQ(sim.Wait(5000), 2);
    const std::string err = sim.Stderr();
    EXPECT_EQ(err.rfind("krt700-sim: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.expect), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  // --swap-ms alone.
  Sim sim({"--swap-ms", "10"});
  EXPECT_EQ(sim.Wait(5000), 2);
  EXPECT_NE(sim.Stderr().find("--swap-ms needs --probes"), std::string::npos);
}

}  // namespace
}  // namespace krt::sim
