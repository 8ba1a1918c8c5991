// The simulator's fault texts and its state file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "sim/fault.h"
#include "sim/simulator.h"
#include "sim/state_file.h"
#include "tests/support/temp_dir.h"

namespace krt::sim {
namespace {

// Each case gives a fault text with only the kind, at, times and code it should yield. at and
// times default to 1, and probe and speed stand for kSpeedProbeCode and kSpeedChangeCode.
// FormatFault must give back the very same text, so keys print in the order at, times, code, and
// defaults are left out.
TEST(FaultText, ParsesAndFormatsBack) {
  struct Case {
    const char* text;
    FaultKind kind;
    int at;
    int times;
    std::optional<int> code;
  };
  const Case cases[] = {
      {"drop:at=3", FaultKind::kDrop, 3, 1, std::nullopt},
      {"status:at=2,code=104", FaultKind::kStatus, 2, 1, 104},
      {"silent:at=10", FaultKind::kSilent, 10, 1, std::nullopt},
      {"drop:times=0,code=probe", FaultKind::kDrop, 1, 0, kSpeedProbeCode},
      {"short:code=speed", FaultKind::kShort, 1, 1, kSpeedChangeCode},
      {"corrupt:at=2,times=3", FaultKind::kCorrupt, 2, 3, std::nullopt},
      {"echo114", FaultKind::kEcho114, 1, 1, std::nullopt},
      {"hangup:code=101", FaultKind::kHangup, 1, 1, 101},
      {"leave:at=4,code=probe", FaultKind::kLeave, 4, 1, kSpeedProbeCode},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::optional<Fault> f = ParseFault(c.text, &error);
    ASSERT_TRUE(f) << c.text << ": " << error;
    EXPECT_EQ(f->kind, c.kind) << c.text;
    EXPECT_EQ(f->at, c.at) << c.text;
    EXPECT_EQ(f->times, c.times) << c.text;
    EXPECT_EQ(f->code, c.code) << c.text;
    EXPECT_EQ(FormatFault(*f), c.text);
  }
  // ParseFault also takes a null error pointer. row and pos are kept for the reading faults.
  const std::optional<Fault> f = ParseFault("second-reading:row=5,pos=239", nullptr);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->row, 5);
  EXPECT_EQ(f->pos, 239);
  // Numbers accept a 0x prefix, so 0x1F4 reads as 500 milliseconds.
  EXPECT_EQ(ParseFault("delay:ms=0x1F4", nullptr)->ms, 500u);
  EXPECT_EQ(ParseFault("drop:at=010", nullptr)->at, 10);  // decimal, not octal

  // Long program requests only; a loader that stores them wrongly.
  const std::optional<Fault> misstore = ParseFault("misstore:longer=16,pos=1490", nullptr);
  ASSERT_TRUE(misstore);
  EXPECT_EQ(misstore->kind, FaultKind::kMisstore);
  EXPECT_EQ(misstore->longer, 16);
  EXPECT_EQ(misstore->pos, 1490);
  // Formatting puts pos before longer whatever order the text used, and a hex longer comes back in
  // decimal.
  EXPECT_EQ(FormatFault(*misstore), "misstore:pos=1490,longer=16");
  const std::optional<Fault> refuse = ParseFault("status:times=0,code=104,longer=0x10", nullptr);
  ASSERT_TRUE(refuse);
  EXPECT_EQ(FormatFault(*refuse), "status:times=0,code=104,longer=16");
}

// Every text here must be refused with a non-empty reason. The last four mix longer with a
// non-program code, with a link-level code, or with a bound above the largest request.
TEST(FaultText, RefusesWhatDoesNotApply) {
  const char* bad[] = {
      "",                        // no kind
      "stall",                   // unknown kind
      "drop:",                   // an empty value list
      "drop:at=0",               // at is 1-based
      "drop:at=-1",              // no sign
      "drop:at=3x",              // trailing text
      "drop:ms=5",               // only delay takes ms
      "drop:code=256",           // not a code
      "drop:code=frob",          // not a code name
      "drop:atx",                // no '='
      "status:code=101",         // status is for erase and program
      "code:code=probe",         // link-level answers have no command code
      "echo114:code=100",        // only 114 is echoed
      "first-reading:pos=240",   // a row has 240 fuses
      "second-reading:row=134",  // 134 rows
      "ues:pos=120",             // 120 bits
      "ues:row=1",               // rows are for the fuse row readings
      "misstore:code=103",       // misstore is for program requests
      "misstore:pos=1491",       // a request carries at most 1491 data bytes
      "echo114:longer=16",       // longer is for program requests
      "status:code=103,longer=16",
      "drop:longer=16,code=probe",
      "drop:longer=1492",
  };
  for (const char* text : bad) {
    std::string error;
    EXPECT_FALSE(ParseFault(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

// FaultCounts decides whether a message, given as a code, an optional row and an optional data
// length, moves a fault on. A status fault counts codes 103 and 104 unless narrowed, and a drop
// counts command codes but counts the speed probe only when it is named. A row filter matches only
// reading 107 with that row.
TEST(FaultText, WhatAFaultCounts) {
  const Fault status = *ParseFault("status", nullptr);
  EXPECT_TRUE(FaultCounts(status, {103, {}}));
  EXPECT_TRUE(FaultCounts(status, {104, {}}));
  EXPECT_FALSE(FaultCounts(status, {101, {}}));
  const Fault program = *ParseFault("status:code=104", nullptr);
  EXPECT_FALSE(FaultCounts(program, {103, {}}));

  const Fault drop = *ParseFault("drop", nullptr);
  EXPECT_TRUE(FaultCounts(drop, {114, {}}));
  EXPECT_FALSE(FaultCounts(drop, {kSpeedProbeCode, {}}));  // link level only when named
  EXPECT_TRUE(FaultCounts(*ParseFault("drop:code=probe", nullptr), {kSpeedProbeCode, {}}));

  const Fault row5 = *ParseFault("second-reading:row=5", nullptr);
  EXPECT_TRUE(FaultCounts(row5, {107, 5}));
  EXPECT_FALSE(FaultCounts(row5, {107, 6}));
  EXPECT_FALSE(FaultCounts(row5, {109, {}}));

  // longer=N: program requests of more than N data bytes.
  const Fault long_writes = *ParseFault("drop:longer=16", nullptr);
  // A message with no length never counts for longer, and neither does a code other than 104.
  // misstore counts program requests of any length.
  EXPECT_TRUE(FaultCounts(long_writes, {104, {}, 17}));
  EXPECT_TRUE(FaultCounts(long_writes, {104, {}, 1488}));
  EXPECT_FALSE(FaultCounts(long_writes, {104, {}, 16}));
  EXPECT_FALSE(FaultCounts(long_writes, {104, {}}));
  EXPECT_FALSE(FaultCounts(long_writes, {101, {}}));
  EXPECT_FALSE(FaultCounts(*ParseFault("misstore", nullptr), {101, {}}));
  EXPECT_TRUE(FaultCounts(*ParseFault("misstore", nullptr), {104, {}, 4}));
}

// Gives each test its own temporary directory and the path of a probe.state file in it, which
// SetUp does not create.
class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.File("probe.state");
  }

  // Builds a state through ProbeModel requests, including a 104 program request whose data bytes
  // AB CD the round trip later finds at flash offset 0x40000. It then sets one fuse character by
  // hand, so a change made outside any request must also survive the file.
  static ProbeModel::State Programmed() {
    ProbeModel m;
    m.Handle({104, 0x01, 0x04, 0x00, 0x00, 0x00, 0x02, 0xAB, 0xCD});
    m.Handle({105, 1});
    m.Handle({112});
    m.Handle({113});
    ProbeModel::State s = m.Snapshot();
    s.rows[7][9] = '1';
    return s;
  }

  // Truncates and writes raw bytes, so each case sees only its own content.
  void WriteFile(const Bytes& bytes) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  krt::test::TempDir dir_;
  std::string path_;
};

// LoadState reports kMissing, not kRefused, for an absent file. Saving twice must replace the
// file, and the directory scan then shows that no temporary file is left beside probe.state.
TEST_F(StateFileTest, RoundTripLeavesNoTemporaryFile) {
  std::string error;
  ProbeModel::State s;
  EXPECT_EQ(LoadState(path_, s, &error), StateLoad::kMissing);
  ASSERT_TRUE(SaveState(path_, Programmed(), &error)) << error;
  ASSERT_TRUE(SaveState(path_, Programmed(), &error)) << error;  // replaces the first
  ASSERT_EQ(LoadState(path_, s, &error), StateLoad::kLoaded) << error;
  EXPECT_EQ(s.flash[0x40000], 0xAB);
  EXPECT_EQ(s.rows[7][9], '1');
  EXPECT_EQ(s.firmware_starts, 1u);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename(), "probe.state");
    ++files;
  }
  EXPECT_EQ(files, 1);
}

// Each variant, from an empty file to a correct check over bad characters, must give kRefused with
// an error naming the path. It must also leave the caller's state as it was.
TEST_F(StateFileTest, RefusesForeignAndDamagedFilesWhole) {
  const Bytes good = EncodeState(Programmed());
  std::vector<std::pair<const char*, Bytes>> cases;
  cases.emplace_back("empty", Bytes{});
  cases.emplace_back("text", Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
  Bytes b = good;
  b.resize(good.size() - 1);
  cases.emplace_back("cut short", b);
  b = good;
  b.push_back(0);
  cases.emplace_back("too long", b);
  b = good;
  b[40000] ^= 0x01;
  cases.emplace_back("one flash bit", b);
  b = good;
  b[19] = 2;
  cases.emplace_back("another format", b);
  // A correct check over characters that are no fuse states.
  ProbeModel::State odd = Programmed();
  odd.ues[0] = 'x';
  cases.emplace_back("bad characters", EncodeState(odd));

  for (const auto& [name, bytes] : cases) {
    WriteFile(bytes);
    ProbeModel::State s;
    // 77 is a marker: a partial load would overwrite it.
    s.firmware_starts = 77;
    std::string error;
    EXPECT_EQ(LoadState(path_, s, &error), StateLoad::kRefused) << name;
    EXPECT_NE(error.find(path_), std::string::npos) << name << ": " << error;
    EXPECT_EQ(s.firmware_starts, 77u) << name;  // nothing taken
  }
}

// Start must check the state file before making the link symlink, since a refused file leaves no
// link behind. After a clean run, Stop removes the link and writes the state. On the next start,
// the fifth byte read at 0x01040000 is 9, the version set before the first run, though the options
// now say 0.
TEST_F(StateFileTest, SimulatorRefusesAStateFileAndKeepsOne) {
  // Refused at start: nothing opened, no link made.
  WriteFile(Bytes{'n', 'o', 'p', 'e'});
  SimulatorOptions o;
  o.state_path = path_;
  o.link_path = dir_.File("probe");
  {
    Simulator sim(o);
    std::string error;
    EXPECT_FALSE(sim.Start(&error));
    EXPECT_NE(error.find("not a simulator state file"), std::string::npos) << error;
    EXPECT_FALSE(sim.Running());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(o.link_path)));
  }
  // A missing file starts from the options and is written on stop.
  std::filesystem::remove(path_);
  o.model.firmware_version = 9;
  {
    Simulator sim(o);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    // While running, link_path is a symbolic link whose target is DevicePath().
    EXPECT_EQ(std::filesystem::read_symlink(o.link_path), sim.DevicePath());
    ASSERT_TRUE(sim.Stop(&error)) << error;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(o.link_path)));
  }
  // The saved state wins over the start options.
  o.model.firmware_version = 0;
  Simulator sim(o);
  ASSERT_TRUE(sim.Start());
  EXPECT_EQ(sim.Flash(0x01040000, 5), (Bytes{0xAA, 0x55, 0x55, 0xAA, 9}));
}

}  // namespace
}  // namespace krt::sim
