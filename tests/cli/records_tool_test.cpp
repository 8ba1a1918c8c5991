// krt700's records as users meet them: update, verify, netsetup and erase
// each leave a record; history reads them back as a table, JSON Lines and
// CSV, filtered and summed up; pool lists and frees addresses; filters that
// do not parse are usage errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

#include "cli/json_reader.h"
#include "records/records_store.h"
#include "records/sql_connection.h"
#include "sim/simulator.h"
#include "tests/cli/tool_runner.h"
#include "tests/support/images.h"
#include "tests/support/temp_dir.h"

namespace krt::test {
namespace {

using cli::JsonValue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each test gets its own temporary folder holding a SQLite records store, the shared image set and
// the simulators it starts. The tool runs as a child process with that folder as its settings
// home, so no user settings or records leak in.
class RecordsToolTest : public ::testing::Test {
 protected:
  // Starts a probe simulator at 115200 baud reporting firmware 102 and logic 100, which the tool
  // shows as 1.02 and 1.00, with the given serial. A failed start is only an expectation, so the
  // test goes on and fails at its first command instead.
  sim::Simulator& StartSim(const std::string& serial = "12345678") {
    sim::SimulatorOptions o;
    o.rate = 115200;
    o.model.firmware_version = 102;
    o.model.logic_version = 100;
    o.model.serial_number = serial;
    // The simulator lives in a unique_ptr inside sims_, so the returned reference stays valid when
    // later starts grow the vector. It stops only when the fixture is destroyed.
    sims_.push_back(std::make_unique<sim::Simulator>(std::move(o)));
    std::string error;
    EXPECT_TRUE(sims_.back()->Start(&error)) << error;
    return *sims_.back();
  }

  // Builds the command line so that --records always comes first, then port, speed and images only
  // when a simulator is given; history and pool read the store alone and need no device. Both
  // inserts go to the front, so the later one ends up first.
  ToolRun Run(std::vector<std::string> args, const sim::Simulator* sim = nullptr) {
    if (sim != nullptr) {
      args.insert(args.begin(),
                  {"--port", sim->DevicePath(), "--speed", "115200", "--images", images_});
    }
    args.insert(args.begin(), {"--records", location_});
    ToolSetup setup;
    // The child's settings home is this test's folder, so it never reads the settings of the
    // account running the tests.
    setup.config_home = dir_.path();
    return RunKrt700(args, setup);
  }

  // Parses every standard output line as JSON. A line that does not parse fails the test but is
  // skipped, so the checks that follow still see the rest.
  std::vector<JsonValue> Json(const ToolRun& run) {
    std::vector<JsonValue> out;
    for (const std::string& line : run.OutLines()) {
      std::optional<JsonValue> v = cli::ParseJson(line);
      EXPECT_TRUE(v.has_value()) << line;
      if (v) out.push_back(*v);
    }
    return out;
  }

  TempDir dir_;
  // Relies on dir_ being declared above, since members are initialised in declaration order and
  // the folder must exist before its path is used.
  std::string location_ = "sqlite:" + dir_.File("records.sqlite3");
  // The shared image set holds firmware 1.03 and logic 1.01, the versions an update is expected to
  // leave on the probe.
  std::string images_ = Images({103, 101, "COPJED70", 8192});
  std::vector<std::unique_ptr<sim::Simulator>> sims_;
};

TEST_F(RecordsToolTest, EachCommandLeavesARecordThatHistoryShowsNewestFirst) {
  sim::Simulator& sim = StartSim();
  // Four commands that each write one record, run in order against the same probe.
  ASSERT_EQ(Run({"update"}, &sim).exit_status, 0);
  ASSERT_EQ(Run({"verify"}, &sim).exit_status, 0);
  ASSERT_EQ(
      Run({"netsetup", "--ip", "10.0.0.7", "--mask", "255.255.255.0", "--gateway", "10.0.0.1"},
          &sim)
          .exit_status,
      0);
  ASSERT_EQ(Run({"erase", "--yes"}, &sim).exit_status, 0);
  // identify adds none.
  ASSERT_EQ(Run({"identify"}, &sim).exit_status, 0);

  // History runs without a simulator, reading only the store; JSON Lines gives one record per
  // line.
  const ToolRun json = Run({"history", "--json"});
  ASSERT_EQ(json.exit_status, 0) << json.err;
  const std::vector<JsonValue> lines = Json(json);
  // Four records for the four commands above; identify added none.
  ASSERT_EQ(lines.size(), 4u);
  std::vector<std::string> commands;
  for (const JsonValue& v : lines) commands.push_back(cli::StringAt(v, "command"));
  EXPECT_THAT(commands, ElementsAre("erase", "netsetup", "verify", "update"));
  // Newest first, so the oldest record, the update, is the last of the four.
  const JsonValue& update = lines[3];
  EXPECT_EQ(cli::StringAt(update, "result"), "passed");
  EXPECT_EQ(cli::StringAt(update, "serial"), "12345678");
  // serial_hex gives each byte of the serial as two hex digits: '1' is 0x31, so "12345678" becomes
  // 3132333435363738.
  EXPECT_EQ(cli::StringAt(update, "serial_hex"), "3132333435363738");
  EXPECT_EQ(update.at("before").value("firmware", ""), "1.02");
  EXPECT_EQ(update.at("after").value("firmware", ""), "1.03");
  EXPECT_EQ(update.at("after").value("logic", ""), "1.01");
  EXPECT_THAT(update.at("images").value("firmware", ""), HasSubstr("K70COPFW.103"));
  // A SHA-256 digest is 32 bytes, so 64 hex digits.
  EXPECT_EQ(update.at("images").value("firmware_sha256", "").size(), 64u);
  // Index 1 is netsetup, the second newest, which records the addresses it wrote.
  EXPECT_EQ(lines[1].at("network").value("ip", ""), "10.0.0.7");
  EXPECT_EQ(lines[1].at("network").value("gateway", ""), "10.0.0.1");

  const ToolRun table = Run({"history"});
  ASSERT_EQ(table.exit_status, 0);
  // A header row plus one row per record; the last row is again the update, shown as its version
  // change.
  ASSERT_EQ(table.OutLines().size(), 5u);
  EXPECT_THAT(table.OutLines()[0], StartsWith("START"));
  EXPECT_THAT(table.OutLines()[4], HasSubstr("1.02 -> 1.03"));

  // Filtering on passed and limiting to two gives a header plus two rows. The rows end in CR LF,
  // and SplitLines splits only at the LF.
  const ToolRun csv = Run({"history", "--csv", "--result", "passed", "--limit", "2"});
  ASSERT_EQ(csv.exit_status, 0);
  EXPECT_THAT(csv.out, StartsWith("uuid,start,end,station,operator,"));
  EXPECT_EQ(csv.OutLines().size(), 3u);
  EXPECT_THAT(csv.out, HasSubstr("\r\n"));

  // All four records fall on one day, so the summary has one entry; with four passed probes out of
  // four, the test expects a first pass yield of exactly 1.
  const ToolRun summary = Run({"history", "--summary", "--json"});
  ASSERT_EQ(summary.exit_status, 0);
  const std::vector<JsonValue> days = Json(summary);
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].value("probes", 0), 4);
  EXPECT_EQ(days[0].value("passed", 0), 4);
  EXPECT_DOUBLE_EQ(days[0].value("first_pass_yield", 0.0), 1.0);
}

TEST_F(RecordsToolTest, AFailedProbeIsRecordedWithItsStepCauseAndStepLog) {
  sim::Simulator& sim = StartSim();
  // Images the probe cannot take: an empty firmware image file, in a copy
  // of the shared fixture images.
  TempDir bad;
  // Copies the whole fixture folder into a folder of this test's own, so emptying a file here
  // leaves the shared images that other tests use untouched. images_ then points Run at the copy.
  std::filesystem::copy(images_, bad.path(), std::filesystem::copy_options::recursive);
  images_ = bad.path();
  {
    // Opening with "w" truncates the file to zero bytes, leaving an image file that is present but
    // empty.
    std::FILE* f = std::fopen((images_ + "/K70COPFW.103").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  // The failed update exits with status 1 and its record is still written; the history query below
  // finds it by filtering on failed.
  const ToolRun run = Run({"--json", "update"}, &sim);
  EXPECT_EQ(run.exit_status, 1);
  const std::vector<JsonValue> lines = Json(Run({"history", "--json", "--result", "failed"}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(cli::StringAt(lines[0], "failed_step"), "firmware");
  EXPECT_EQ(cli::StringAt(lines[0], "cause"), "Firmware update failed!");
  ASSERT_TRUE(lines[0].contains("step_log"));
  // The step log holds at least two entries, so more than the failing step alone is recorded.
  EXPECT_GE(lines[0].at("step_log").size(), 2u);
}

TEST_F(RecordsToolTest, HostileSerialBytesAreEscapedForPeopleAndExactInJson) {
  // The literal is split so that the 8 is not read as one more hex digit of the preceding \x7f
  // escape, since a C++ hex escape takes every hex digit that follows it.
  const std::string serial =
      "\x1b[2J\x01\xff\x7f"
      "8";
  sim::Simulator& sim = StartSim(serial);
  // The probe holds 1.02, the image is 1.03: verify fails, and is recorded.
  const ToolRun verify = Run({"verify"}, &sim);
  EXPECT_EQ(verify.exit_status, 1) << verify.err;
  const ToolRun table = Run({"history"});
  // The table shows each control and non-ASCII byte as a backslash escape; the next check makes
  // sure no raw escape byte reaches the output.
  EXPECT_THAT(table.out, HasSubstr("\\x1b[2J\\x01\\xff\\x7f8")) << table.out;
  EXPECT_THAT(table.out, Not(HasSubstr("\x1b")));
  // The serial filter takes the same escaped spelling the table shows and matches the exact bytes.
  // A matching prefix alone finds nothing, as the last check expects.
  const ToolRun json = Run({"history", "--json", "--serial", "\\x1b[2J\\x01\\xff\\x7f8"});
  const std::vector<JsonValue> lines = Json(json);
  ASSERT_EQ(lines.size(), 1u);
  // JSON keeps the exact bytes in serial_hex: the eight bytes of the serial, each as two hex
  // digits.
  EXPECT_EQ(cli::StringAt(lines[0], "serial_hex"), "1b5b324a01ff7f38");
  EXPECT_EQ(Json(Run({"history", "--json", "--serial", "\\x1b[2J"})).size(), 0u);
}

TEST_F(RecordsToolTest, PoolListsAndReleasesAllocations) {
  {
    // The store is opened directly and closed at the end of this block, when the unique_ptr goes,
    // before the tool opens the same file.
    std::unique_ptr<records::RecordsStore> store;
    std::string error;
    ASSERT_EQ(records::OpenRecordsStore(location_, {}, store, error), rc::kOk) << error;
    std::string a;
    // Both allocations come from this range. The test expects the first serial to get the second
    // address of the range and the next serial the third.
    const records::PoolRange range{"10.0.0.1", "10.0.0.20", "255.255.255.0", "10.0.0.1"};
    ASSERT_EQ(store->Allocate("SN-A", range, a), rc::kOk);
    // The length argument keeps the embedded NUL; built from the literal alone, the string would
    // end before it.
    ASSERT_EQ(store->Allocate(std::string("SN\0B", 4), range, a), rc::kOk);
  }
  const ToolRun csv = Run({"pool", "--csv"});
  ASSERT_EQ(csv.exit_status, 0) << csv.err;
  // A header row and one row per allocated serial.
  ASSERT_EQ(csv.OutLines().size(), 3u);
  // The allocation times, as the lines end ("...Z\r").
  const std::vector<std::string> lines = csv.OutLines();
  // Extracts the allocation time at the end of a row: everything after the last comma, minus the
  // CR that SplitLines leaves because it splits only at LF. For "a,XYZ\r", with size 6 and the
  // comma at 1, substr(2, 3) gives "XYZ".
  auto time_of = [&](std::size_t line) {
    const std::string& l = lines[line];
    return l.substr(l.rfind(',') + 1, l.size() - l.rfind(',') - 2);
  };
  // The NUL shows as \x00 in the serial column, while serial_hex keeps its byte as 00.
  EXPECT_EQ(csv.out,
            "serial,serial_hex,address,range,allocated\r\n"
            "SN-A,534e2d41,10.0.0.2,10.0.0.1-10.0.0.20," +
                time_of(1) +
                "\r\n"
                "SN\\x00B,534e0042,10.0.0.3,10.0.0.1-10.0.0.20," +
                time_of(2) + "\r\n");
  // Release names the serial in the same escaped spelling the listing shows.
  EXPECT_EQ(Run({"pool", "release", "SN\\x00B"}).exit_status, 0);
  const ToolRun left = Run({"pool", "--json"});
  ASSERT_EQ(Json(left).size(), 1u);
  EXPECT_EQ(cli::StringAt(Json(left)[0], "serial"), "SN-A");
  // Releasing a serial that holds nothing is a failure with status 1, not a usage error.
  const ToolRun again = Run({"pool", "release", "SN\\x00B"});
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_THAT(again.err, HasSubstr("holds no address"));
}

TEST_F(RecordsToolTest, FiltersAndLocationsThatDoNotParseAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // Each case pairs arguments with a piece of the expected error: a day that is not a date, a day
  // that does not exist, an unknown result, a zero limit, an unfinished backslash escape, two
  // output formats, an option of the wrong command, a release without a serial, and two records
  // locations the tool refuses.
  const Case cases[] = {
      {{"history", "--since", "yesterday"}, "--since yesterday: give YYYY-MM-DD"},
      {{"history", "--until", "2026-02-30"}, "--until 2026-02-30"},
      {{"history", "--result", "ok"}, "--result ok: give passed, failed"},
      {{"history", "--limit", "0"}, "--limit 0"},
      {{"history", "--serial", "\\x4"}, "--serial: a backslash"},
      {{"history", "--csv", "--json"}, "--csv and --json"},
      {{"identify", "--summary"}, "--summary is an option of history"},
      {{"pool", "release"}, "pool release needs a serial number"},
      {{"--records", "mysql://db/records", "history"}, "give default, sqlite:PATH"},
      {{"--records", "postgresql://ada:s3cret@db/records", "history"}, "~/.pgpass"},
  };
  for (const Case& c : cases) {
    ToolSetup setup;
    setup.config_home = dir_.path();
    // RunKrt700 is called directly, without the fixture's --records, so only the cases that give
    // their own location name one.
    const ToolRun run = RunKrt700(c.args, setup);
    EXPECT_EQ(run.exit_status, 2) << c.args.back();
    EXPECT_THAT(run.err, HasSubstr(c.says)) << run.err;
    // The case with a password in its location must not echo that password in its message.
    EXPECT_THAT(run.err, Not(HasSubstr("s3cret")));
  }
}

TEST_F(RecordsToolTest, TheDashboardRefusesAStoreItCannotReadWithoutMakingOne) {
  // A store of a newer schema: refused, as history refuses it.
  const std::string newer = dir_.File("newer.sqlite3");
  {
    // Creates a SQLite file and sets its user_version to 99, a schema version the tool is expected
    // to refuse as newer than its own.
    std::unique_ptr<records::SqlConnection> db;
    std::string error;
    ASSERT_EQ(records::OpenSqlite(newer, true, db, error), rc::kOk) << error;
    ASSERT_EQ(db->Exec("PRAGMA user_version = 99", {}), rc::kOk);
  }
  const std::string missing = dir_.File("missing.sqlite3");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  // Store problems are expected as status 1 and usage problems as status 2. A port above 65535, a
  // listen address with too many parts and a missing --http are usage errors whatever the store.
  const Case cases[] = {
      {{"--records", "sqlite:" + missing, "dashboard", "--http", "127.0.0.1:1"}, 1, "no such file"},
      {{"--records", "sqlite:" + newer, "dashboard", "--http", "127.0.0.1:1"}, 1, "newer krt700"},
      {{"--records", "mysql://db/records", "dashboard", "--http", "8080"}, 2, "give default"},
      {{"--records", "sqlite:" + missing, "dashboard", "--http", "70000"}, 2, "--http"},
      {{"--records", "sqlite:" + missing, "dashboard", "--http", "host:port:x"}, 2, "--http"},
      {{"--records", "sqlite:" + missing, "dashboard"}, 2, "dashboard needs --http"},
  };
  for (const Case& c : cases) {
    ToolSetup setup;
    setup.config_home = dir_.path();
    const ToolRun run = RunKrt700(c.args, setup);
    EXPECT_EQ(run.exit_status, c.status) << c.args.back() << " " << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.says)) << run.err;
    // None of these cases writes anything to standard output.
    EXPECT_EQ(run.out, "");
  }
  // Every case that named the missing file left it missing: refusing a store does not create an
  // empty one.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(RecordsToolTest, AStoreThatCannotBeWrittenStopsTheCommandBeforeTheLine) {
  sim::Simulator& sim = StartSim();
  const std::string not_a_store = dir_.File("text.sqlite3");
  {
    std::FILE* f = std::fopen(not_a_store.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // 8192 bytes of 'x' make a file that exists but is no SQLite database.
    std::fputs(std::string(8192, 'x').c_str(), f);
    std::fclose(f);
  }
  location_ = "sqlite:" + not_a_store;
  const ToolRun run = Run({"update"}, &sim);
  EXPECT_EQ(run.exit_status, 1);
  // The error names the location as it was given.
  EXPECT_THAT(run.err, HasSubstr("records store sqlite:" + not_a_store));
  EXPECT_TRUE(sim.Requests().empty()) << "nothing sent to a probe that cannot be recorded";
}

}  // namespace
}  // namespace krt::test

namespace krt::test {
namespace {

// Returns an empty string for an unset variable, so callers can test it with empty() and
// concatenate it without a null check.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Against the throw-away PostgreSQL cluster of tests/records/pg_cluster.sh
// (ctest runs this suite through it; elsewhere it skips): krt700 records
// into the shared database, the server goes away between two probes and
// comes back, and history shows every probe once.
class RecordsToolPg : public RecordsToolTest {
 protected:
  void SetUp() override {
    if (Env("KRT_TEST_PG_HOST").empty()) {
      GTEST_SKIP() << "no PostgreSQL cluster: run through tests/records/pg_cluster.sh run";
    }
    // The database name carries the process id, so runs of the suite at the same time each get a
    // database of their own. The name holds only letters, digits and underscores, which CREATE
    // DATABASE takes unquoted.
    const std::string name = "krt_cli_" + std::to_string(getpid());
    std::unique_ptr<records::SqlConnection> admin;
    std::string error;
    bool unreachable = false;
    // Connects as the postgres user to the postgres database in order to create the test database;
    // the unreachable flag is not checked.
    ASSERT_EQ(records::OpenPostgres({{"user", "postgres"},
                                     {"dbname", "postgres"},
                                     {"host", Env("KRT_TEST_PG_HOST")},
                                     {"port", Env("KRT_TEST_PG_PORT")}},
                                    admin, error, unreachable),
              rc::kOk)
        << error;
    ASSERT_EQ(admin->Exec("CREATE DATABASE " + name, {}), rc::kOk) << admin->Error();
    // The location leaves the URL's host part empty and passes host and port as query parameters.
    location_ = "postgresql://postgres@/" + name + "?host=" + Env("KRT_TEST_PG_HOST") +
                "&port=" + Env("KRT_TEST_PG_PORT");
    // The journal: the default file, in this case's own data folder.
    setenv("XDG_DATA_HOME", dir_.File("data").c_str(), 1);
  }
  // If the test stopped the server and did not start it again, it is restarted here, so later
  // tests of the suite find it running. XDG_DATA_HOME is unset again because child processes
  // inherit it.
  void TearDown() override {
    if (stopped_) Cluster("start");
    unsetenv("XDG_DATA_HOME");
  }
  // stopped_ is set before the script runs, so even a stop whose script fails is followed by a
  // start in TearDown. The result is true only when the script exits with 0.
  bool Cluster(const std::string& action) {
    stopped_ = action == "stop";
    return std::system(("bash " + Env("KRT_TEST_PG_SCRIPT") + " " + action).c_str()) == 0;
  }
  bool stopped_ = false;
};

TEST_F(RecordsToolPg, AServerThatGoesAwayLosesNoRecordAndStoresNoneTwice) {
  sim::Simulator& sim = StartSim();
  ASSERT_EQ(Run({"update"}, &sim).exit_status, 0);

  ASSERT_TRUE(Cluster("stop"));
  // With the server stopped, verify still passes, and its result line reports one record waiting
  // to be stored.
  const ToolRun offline = Run({"--json", "verify"}, &sim);
  EXPECT_EQ(offline.exit_status, 0) << offline.err;
  const std::vector<JsonValue> lines = Json(offline);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().value("records_waiting", 0), 1);
  // The journal shows what waits.
  const std::string shared = location_;
  // "default" reads the local journal, which holds the one waiting record.
  location_ = "default";
  const std::vector<JsonValue> waiting = Json(Run({"history", "--json"}));
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_TRUE(waiting[0].value("waiting", false));
  location_ = shared;
  // Reading the shared store needs the database.
  EXPECT_EQ(Run({"history"}).exit_status, 1);

  ASSERT_TRUE(Cluster("start"));
  // The first command after the restart runs while the journal still holds the waiting record.
  ASSERT_EQ(Run({"verify"}, &sim).exit_status, 0);
  const std::vector<JsonValue> all = Json(Run({"history", "--json"}));
  // Three records: the update, the offline verify and this verify. Three distinct uuids show the
  // waiting record was stored once.
  ASSERT_EQ(all.size(), 3u);
  std::set<std::string> uuids;
  for (const JsonValue& v : all) {
    uuids.insert(cli::StringAt(v, "uuid"));
    EXPECT_EQ(cli::StringAt(v, "result"), "passed");
    EXPECT_FALSE(v.value("waiting", true));
  }
  EXPECT_EQ(uuids.size(), 3u);
  // The journal still lists the record that waited, now marked as no longer waiting.
  location_ = "default";
  EXPECT_EQ(Json(Run({"history", "--json", "--result", "passed"})).size(), 1u);
  EXPECT_FALSE(Json(Run({"history", "--json"}))[0].value("waiting", true));
}

}  // namespace
}  // namespace krt::test
