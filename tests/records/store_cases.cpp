// The cases both back ends pass: records written and read back byte for
// byte, filters, the summary and its yield, the address pool, migrations, a
// newer schema, two processes at once.
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "records/sql_store.h"
#include "records/time_text.h"
#include "tests/records/backend.h"

namespace krt::records {
namespace {

using testing::NewLocation;
using testing::Open;

class StoreCases : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
};

ProbeRecord Sample(const std::string& uuid, const std::string& serial, const std::string& result,
                   const std::string& start = "2026-03-04T10:00:00.000Z") {
  ProbeRecord r;
  r.uuid = uuid;
  r.start_utc = start;
  r.end_utc = start;
  r.station = "line-1";
  r.operator_name = "ada";
  r.tool_version = "1.2.0";
  r.port = "COM3";
  r.adapter = "usb:0403:6001:A1:00 FTDI";
  r.command = "station";
  r.serial = serial;
  r.mac = "02A7F3123456";
  r.loader_before = "1.02";
  r.firmware_before = "1.02";
  r.logic_before = "1.00";
  r.loader_after = "1.02";
  r.firmware_after = "1.03";
  r.logic_after = "1.01";
  r.firmware_image = "K70COPFW.103";
  r.firmware_sha256 = std::string(64, 'a');
  r.logic_image = "COPJED70.101";
  r.logic_sha256 = std::string(64, 'b');
  r.ip = "10.0.0.5";
  r.mask = "255.255.255.0";
  r.gateway = "10.0.0.1";
  r.result = result;
  if (result != "passed") {
    r.failed_step = "firmware";
    r.cause = "Communication with KRT failed!";
    r.step_log = {"Connecting ...", "Firmware: Erasing Flash ...", "Firmware update failed!"};
  }
  r.final_status = "done";
  r.duration_ms = 42000;
  return r;
}

void ExpectSame(const ProbeRecord& a, const ProbeRecord& b) {
  EXPECT_EQ(a.uuid, b.uuid);
  EXPECT_EQ(a.start_utc, b.start_utc);
  EXPECT_EQ(a.end_utc, b.end_utc);
  EXPECT_EQ(a.station, b.station);
  EXPECT_EQ(a.operator_name, b.operator_name);
  EXPECT_EQ(a.adapter, b.adapter);
  EXPECT_EQ(a.serial, b.serial);
  EXPECT_EQ(a.firmware_before, b.firmware_before);
  EXPECT_EQ(a.logic_after, b.logic_after);
  EXPECT_EQ(a.firmware_sha256, b.firmware_sha256);
  EXPECT_EQ(a.ip, b.ip);
  EXPECT_EQ(a.gateway, b.gateway);
  EXPECT_EQ(a.result, b.result);
  EXPECT_EQ(a.failed_step, b.failed_step);
  EXPECT_EQ(a.cause, b.cause);
  EXPECT_EQ(a.duration_ms, b.duration_ms);
  EXPECT_EQ(a.step_log, b.step_log);
}

// Serial numbers a probe may send: control bytes, NULs, bytes that are no
// UTF-8, quotes and SQL, an empty one.
std::vector<std::string> HostileSerials() {
  std::string every;
  for (int i = 0; i < 256; ++i) every += static_cast<char>(i);
  return {std::string("\0\0\x01\x02", 4),
          "\xff\xfe\x80",
          "12'34\"; DROP TABLE records; --",
          "\x1b[31mRED\x1b[0m",
          "",
          "\\x41",
          every};
}

TEST_F(StoreCases, HostileSerialBytesAreStoredAndReadBackExactly) {
  auto store = Open(NewLocation());
  const std::vector<std::string> serials = HostileSerials();
  for (std::size_t i = 0; i < serials.size(); ++i) {
    ASSERT_EQ(store->Write(Sample("u" + std::to_string(i), serials[i], "passed")), rc::kOk)
        << store->Error();
  }
  for (std::size_t i = 0; i < serials.size(); ++i) {
    RecordFilter f;
    f.serial = serials[i];
    std::vector<ProbeRecord> found;
    ASSERT_EQ(store->Query(f, found), rc::kOk) << store->Error();
    ASSERT_EQ(found.size(), 1u) << "serial " << i;
    ExpectSame(found[0], Sample("u" + std::to_string(i), serials[i], "passed"));
  }
  // The pool keeps the bytes as well.
  std::string address;
  const PoolRange range{"10.1.0.1", "10.1.0.50", "255.255.255.0", ""};
  ASSERT_EQ(store->Allocate(serials[0], range, address), rc::kOk) << store->Error();
  std::vector<PoolEntry> pool;
  ASSERT_EQ(store->ListPool(pool), rc::kOk);
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool[0].serial, serials[0]);
}

TEST_F(StoreCases, ARecordWrittenTwiceIsStoredAndCountedOnce) {
  auto store = Open(NewLocation());
  const ProbeRecord r = Sample("same-uuid", "11111111", "failed");
  ASSERT_EQ(store->Write(r), rc::kOk) << store->Error();
  ASSERT_EQ(store->Write(r), rc::kOk) << store->Error();
  ASSERT_EQ(store->WriteMany({r, r}), rc::kOk) << store->Error();
  std::vector<ProbeRecord> found;
  ASSERT_EQ(store->Query({}, found), rc::kOk);
  EXPECT_EQ(found.size(), 1u);
  std::vector<DaySummary> days;
  ASSERT_EQ(store->Summary({}, days), rc::kOk);
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].counts.probes, 1);
  EXPECT_EQ(days[0].counts.failed, 1);
}

TEST_F(StoreCases, FiltersSelectAndOrderNewestFirst) {
  auto store = Open(NewLocation());
  std::vector<ProbeRecord> all;
  for (int i = 0; i < 6; ++i) {
    ProbeRecord r =
        Sample("f" + std::to_string(i), "S" + std::to_string(i % 2), i == 3 ? "failed" : "passed",
               "2026-03-0" + std::to_string(i + 1) + "T12:00:00.000Z");
    r.station = i < 4 ? "line-1" : "line-2";
    r.operator_name = i == 5 ? "bob" : "ada";
    all.push_back(r);
  }
  ASSERT_EQ(store->WriteMany(all), rc::kOk) << store->Error();
  struct Case {
    const char* what;
    RecordFilter filter;
    std::vector<std::string> uuids;
  };
  RecordFilter by_serial, by_station, by_operator, by_result, since, until, limit, combined;
  by_serial.serial = "S1";
  by_station.station = "line-2";
  by_operator.operator_name = "bob";
  by_result.result = "failed";
  since.since_utc = "2026-03-05T12:00:00.000Z";
  until.until_utc = "2026-03-02T12:00:00.000Z";
  limit.limit = 2;
  combined.serial = "S0";
  combined.station = "line-1";
  combined.since_utc = "2026-03-02T00:00:00.000Z";
  const Case cases[] = {
      {"all", {}, {"f5", "f4", "f3", "f2", "f1", "f0"}},
      {"serial", by_serial, {"f5", "f3", "f1"}},
      {"station", by_station, {"f5", "f4"}},
      {"operator", by_operator, {"f5"}},
      {"result", by_result, {"f3"}},
      {"since (inclusive)", since, {"f5", "f4"}},
      {"until (exclusive)", until, {"f0"}},
      {"limit", limit, {"f5", "f4"}},
      {"combined", combined, {"f2"}},
  };
  for (const Case& c : cases) {
    std::vector<ProbeRecord> found;
    ASSERT_EQ(store->Query(c.filter, found), rc::kOk) << store->Error();
    std::vector<std::string> uuids;
    for (const ProbeRecord& r : found) uuids.push_back(r.uuid);
    EXPECT_EQ(uuids, c.uuids) << c.what;
  }
}

TEST_F(StoreCases, SummaryCountsYieldMedianAndCommonestCauses) {
  auto store = Open(NewLocation());
  // Local noon, so that the day is the same in every time zone tested.
  auto at = [](int minute) {
    return UtcText(*ParseUtcText("2026-03-04T12:00:00.000Z") + std::chrono::minutes(minute));
  };
  std::vector<ProbeRecord> rs;
  auto add = [&](const std::string& serial, const std::string& result, const std::string& cause,
                 std::int64_t ms) {
    ProbeRecord r = Sample("y" + std::to_string(rs.size()), serial, result, at(int(rs.size())));
    r.cause = result == "passed" ? "" : cause;
    r.duration_ms = ms;
    rs.push_back(r);
  };
  add("A", "failed", "timeout", 10000);  // A: first attempt failed
  add("A", "passed", "", 20000);
  add("B", "passed", "", 30000);  // B: first pass
  add("C", "skipped", "", 0);     // C: skipped, no attempt
  add("D", "skipped", "", 0);     // D: skipped, then passed: a first pass
  add("D", "passed", "", 40000);
  add("E", "failed", "timeout", 50000);
  add("F", "interrupted", "verify differs", 60000);
  add("G", "failed", "no answer", 70000);
  add("H", "failed", "bad image", 80000);
  add("H", "failed", "no answer", 90000);
  ASSERT_EQ(store->WriteMany(rs), rc::kOk) << store->Error();
  ProbeRecord other = Sample("other", "A", "passed", at(30));
  other.station = "line-2";
  ASSERT_EQ(store->Write(other), rc::kOk);

  std::vector<DaySummary> days;
  RecordFilter f;
  f.station = "line-1";
  ASSERT_EQ(store->Summary(f, days), rc::kOk) << store->Error();
  ASSERT_EQ(days.size(), 1u);
  const DaySummary& d = days[0];
  EXPECT_EQ(d.day, LocalDayOf(at(0)));
  EXPECT_EQ(d.counts.probes, 11);
  EXPECT_EQ(d.counts.passed, 3);
  EXPECT_EQ(d.counts.failed, 5);
  EXPECT_EQ(d.counts.interrupted, 1);
  EXPECT_EQ(d.counts.skipped, 2);
  // Tried: A B D E F G H; first attempt passed: B D.
  EXPECT_EQ(d.counts.tried, 7);
  EXPECT_EQ(d.counts.first_pass, 2);
  EXPECT_DOUBLE_EQ(*FirstPassYield(d.counts), 2.0 / 7.0);
  // Durations of the 9 attempts: 10 ... 90 s; the median is 50 s.
  EXPECT_EQ(d.median_ms, 50000);
  ASSERT_EQ(d.top_causes.size(), 3u);
  EXPECT_EQ(d.top_causes[0], (std::pair<std::string, std::int64_t>{"no answer", 2}));
  EXPECT_EQ(d.top_causes[1], (std::pair<std::string, std::int64_t>{"timeout", 2}));
  EXPECT_EQ(d.top_causes[2].first, "bad image");

  // The station's header counts the same records alike.
  YieldTracker tracker;
  for (const ProbeRecord& r : rs) tracker.Add(r.serial, r.result);
  EXPECT_EQ(tracker.Counts().tried, d.counts.tried);
  EXPECT_EQ(tracker.Counts().first_pass, d.counts.first_pass);

  days.clear();
  ASSERT_EQ(store->Summary({}, days), rc::kOk);
  EXPECT_EQ(days.size(), 2u);
}

TEST_F(StoreCases, PoolGivesLowestFreeAddressesAndKeepsThemPerSerial) {
  auto store = Open(NewLocation());
  // A /29 range over two subnets of 4: 10.0.0.0/30 and 10.0.0.4/30.
  const PoolRange range{"10.0.0.0", "10.0.0.7", "255.255.255.252", "10.0.0.5"};
  std::string a;
  // .0 network, .1 .2 usable, .3 broadcast, .4 network, .5 gateway, .6 usable, .7 broadcast.
  ASSERT_EQ(store->Allocate("S1", range, a), rc::kOk) << store->Error();
  EXPECT_EQ(a, "10.0.0.1");
  ASSERT_EQ(store->Allocate("S2", range, a), rc::kOk);
  EXPECT_EQ(a, "10.0.0.2");
  ASSERT_EQ(store->Allocate("S1", range, a), rc::kOk);
  EXPECT_EQ(a, "10.0.0.1") << "a serial number keeps its address";
  ASSERT_EQ(store->Allocate("S3", range, a), rc::kOk);
  EXPECT_EQ(a, "10.0.0.6");
  EXPECT_EQ(store->Allocate("S4", range, a), rc::kPoolExhausted);
  EXPECT_NE(store->Error().find("address pool exhausted"), std::string::npos) << store->Error();

  std::int64_t released = 0;
  ASSERT_EQ(store->Release("S2", released), rc::kOk);
  EXPECT_EQ(released, 1);
  ASSERT_EQ(store->Allocate("S4", range, a), rc::kOk);
  EXPECT_EQ(a, "10.0.0.2");
  std::vector<PoolEntry> pool;
  ASSERT_EQ(store->ListPool(pool), rc::kOk);
  ASSERT_EQ(pool.size(), 3u);
  EXPECT_EQ(pool[0].serial, "S1");
  EXPECT_EQ(pool[1].serial, "S4");
  EXPECT_EQ(pool[2].range, "10.0.0.0-10.0.0.7");

  for (const PoolRange& bad : {PoolRange{"10.0.0.9", "10.0.0.1", "255.255.255.0", ""},
                               PoolRange{"10.0.0", "10.0.0.9", "255.255.255.0", ""},
                               PoolRange{"10.0.0.1", "10.2.0.1", "255.255.0.0", ""},
                               PoolRange{"10.0.0.1", "10.0.0.9", "mask", ""}}) {
    EXPECT_EQ(store->Allocate("S9", bad, a), rc::kPoolBadRange) << bad.Key();
  }
}

TEST_F(StoreCases, AlreadyDoneNeedsAPassedRecordWithTheSameImagesAndSetup) {
  auto store = Open(NewLocation());
  ASSERT_EQ(store->Write(Sample("d1", "DONE", "passed")), rc::kOk);
  ASSERT_EQ(store->Write(Sample("d2", "FAILED", "failed")), rc::kOk);
  const ProbeRecord s = Sample("x", "DONE", "passed");
  DoneQuery q{s.serial, s.firmware_sha256, s.logic_sha256, s.ip, s.mask, s.gateway};
  struct Case {
    const char* what;
    DoneQuery query;
    bool done;
  };
  DoneQuery other_image = q, other_ip = q, failed = q, unknown = q;
  other_image.firmware_sha256 = std::string(64, 'c');
  other_ip.ip = "10.0.0.6";
  failed.serial = "FAILED";
  unknown.serial = "NEW";
  for (const Case& c : {Case{"same", q, true}, Case{"other image", other_image, false},
                        Case{"other address", other_ip, false}, Case{"failed", failed, false},
                        Case{"unknown", unknown, false}}) {
    bool done = !c.done;
    ASSERT_EQ(store->AlreadyDone(c.query, done), rc::kOk) << store->Error();
    EXPECT_EQ(done, c.done) << c.what;
  }
}

TEST_F(StoreCases, MigratesFromTheSchemaBefore) {
  const std::string location = NewLocation();
  {
    auto raw = testing::Raw(location);
    for (const std::string& sql : SchemaStatementsV1(raw->IsPostgres())) {
      ASSERT_EQ(raw->Exec(sql, {}), rc::kOk) << raw->Error();
    }
    const std::vector<SqlParam> values = {Text("old-1"), Text("2026-01-02T12:00:00.000Z"),
                                          Blob(std::string("OLD\0SN", 6)), Text("failed"),
                                          Text("timeout")};
    ASSERT_EQ(raw->Exec("INSERT INTO records VALUES ($1, $2, $2, 'st', 'op', '1.1.0', 'COM1',"
                        " '', 'update', $3, '', '', '', '', '', '', '', '', '', '', '', '', '',"
                        " '', $4, 'firmware', '', $5, 1500, '', 0)",
                        values),
              rc::kOk)
        << raw->Error();
    if (raw->IsPostgres()) {
      ASSERT_EQ(raw->Exec("CREATE TABLE krt700_schema (version integer NOT NULL)", {}), rc::kOk);
      ASSERT_EQ(raw->Exec("INSERT INTO krt700_schema VALUES (1)", {}), rc::kOk);
    } else {
      ASSERT_EQ(raw->Exec("PRAGMA user_version = 1", {}), rc::kOk);
    }
  }
  auto store = Open(location);
  std::vector<ProbeRecord> found;
  ASSERT_EQ(store->Query({}, found), rc::kOk) << store->Error();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].serial, std::string("OLD\0SN", 6));
  EXPECT_EQ(found[0].local_day, LocalDayOf("2026-01-02T12:00:00.000Z"));
  std::vector<DaySummary> days;
  ASSERT_EQ(store->Summary({}, days), rc::kOk);
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].counts.failed, 1);
  EXPECT_EQ(days[0].counts.tried, 1);
  ASSERT_EQ(days[0].top_causes.size(), 1u);
  // Opening again finds the schema current.
  auto again = Open(location);
  ASSERT_EQ(again->Write(Sample("new", "NEW", "passed")), rc::kOk) << again->Error();
}

TEST_F(StoreCases, AStoreOfANewerSchemaIsRefusedAndLeftUnchanged) {
  const std::string location = NewLocation();
  {
    auto store = Open(location);
    ASSERT_EQ(store->Write(Sample("n1", "SN", "passed")), rc::kOk);
  }
  auto raw = testing::Raw(location);
  if (raw->IsPostgres()) {
    ASSERT_EQ(raw->Exec("UPDATE krt700_schema SET version = 99", {}), rc::kOk);
  } else {
    ASSERT_EQ(raw->Exec("PRAGMA user_version = 99", {}), rc::kOk);
  }
  std::unique_ptr<RecordsStore> store;
  std::string error;
  EXPECT_EQ(OpenRecordsStore(location, testing::Options(location), store, error),
            rc::kStoreNewerSchema);
  EXPECT_NE(error.find("newer"), std::string::npos) << error;
  EXPECT_NE(error.find("left unchanged"), std::string::npos) << error;
  std::vector<SqlRow> rows;
  ASSERT_EQ(
      raw->Exec(raw->IsPostgres() ? "SELECT version FROM krt700_schema" : "PRAGMA user_version", {},
                &rows),
      rc::kOk);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].Int(), 99);
  rows.clear();
  ASSERT_EQ(raw->Exec("SELECT count(*) FROM records", {}, &rows), rc::kOk);
  EXPECT_EQ(rows[0][0].Int(), 1);
}

TEST_F(StoreCases, MigratesFromSchemaTwoAddingTheCauseIndex) {
  const std::string location = NewLocation();
  {
    auto store = Open(location);
    ASSERT_EQ(store->Write(Sample("m1", "SN1", "failed")), rc::kOk) << store->Error();
    ASSERT_EQ(store->Write(Sample("m2", "SN2", "passed")), rc::kOk) << store->Error();
  }
  // Back to what schema 2 left: no cause index, version 2.
  {
    auto raw = testing::Raw(location);
    ASSERT_EQ(raw->Exec("DROP INDEX records_cause", {}), rc::kOk) << raw->Error();
    ASSERT_EQ(raw->Exec(raw->IsPostgres() ? "UPDATE krt700_schema SET version = 2"
                                          : "PRAGMA user_version = 2",
                        {}),
              rc::kOk);
  }
  // A reader takes schema 2 as it is: nothing migrated.
  {
    OpenOptions options = testing::Options(location);
    options.read_only = true;
    std::unique_ptr<RecordsStore> reader;
    std::string error;
    ASSERT_EQ(OpenRecordsStore(location, options, reader, error), rc::kOk) << error;
    std::vector<CauseCount> causes;
    ASSERT_EQ(reader->Causes({}, 0, causes), rc::kOk) << reader->Error();
    ASSERT_EQ(causes.size(), 1u);
  }
  auto raw = testing::Raw(location);
  std::vector<SqlRow> rows;
  ASSERT_EQ(
      raw->Exec(raw->IsPostgres() ? "SELECT version FROM krt700_schema" : "PRAGMA user_version", {},
                &rows),
      rc::kOk);
  EXPECT_EQ(rows[0][0].Int(), 2);
  // A writer migrates: the index comes back, the records and tallies stay.
  auto store = Open(location);
  rows.clear();
  ASSERT_EQ(raw->Exec(raw->IsPostgres()
                          ? "SELECT count(*) FROM pg_indexes WHERE indexname = 'records_cause'"
                          : "SELECT count(*) FROM sqlite_master WHERE name = 'records_cause'",
                      {}, &rows),
            rc::kOk);
  EXPECT_EQ(rows[0][0].Int(), 1);
  rows.clear();
  ASSERT_EQ(
      raw->Exec(raw->IsPostgres() ? "SELECT version FROM krt700_schema" : "PRAGMA user_version", {},
                &rows),
      rc::kOk);
  EXPECT_EQ(rows[0][0].Int(), kSchemaVersion);
  std::vector<DaySummary> days;
  ASSERT_EQ(store->Summary({}, days), rc::kOk);
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].counts.probes, 2);
  EXPECT_EQ(days[0].counts.failed, 1);
}

TEST_F(StoreCases, CausesAreRankedWithTheirNewestRecord) {
  const std::string location = NewLocation();
  auto store = Open(location);
  struct Row {
    const char* uuid;
    const char* station;
    const char* result;
    const char* cause;
    const char* start;
  };
  const Row rows[] = {
      {"c1", "line-1", "failed", "timeout", "2026-03-01T10:00:00.000Z"},
      {"c2", "line-1", "failed", "timeout", "2026-03-02T10:00:00.000Z"},
      {"c3", "line-2", "interrupted", "timeout", "2026-03-03T10:00:00.000Z"},
      {"c4", "line-2", "failed", "verify", "2026-03-03T11:00:00.000Z"},
      {"c5", "line-1", "failed", "verify", "2026-03-01T09:00:00.000Z"},
      {"c6", "line-1", "failed", "<b>odd</b>", "2026-03-02T08:00:00.000Z"},
      // Neither a pass nor a skip counts its cause.
      {"c7", "line-1", "passed", "", "2026-03-04T10:00:00.000Z"},
      {"c8", "line-1", "skipped", "", "2026-03-04T11:00:00.000Z"},
  };
  for (const Row& r : rows) {
    ProbeRecord record = Sample(r.uuid, std::string("SN-") + r.uuid, r.result, r.start);
    record.station = r.station;
    record.cause = r.cause;
    ASSERT_EQ(store->Write(record), rc::kOk) << store->Error();
  }
  struct Case {
    const char* name;
    RecordFilter filter;
    std::int64_t limit;
    std::vector<CauseCount> expected;
  };
  RecordFilter line1;
  line1.station = "line-1";
  RecordFilter since;
  since.since_utc = "2026-03-02T12:00:00.000Z";  // from 2 March, as a day
  RecordFilter until;
  until.until_utc = "2026-03-03T00:00:00.000Z";
  const Case cases[] = {
      {"all",
       {},
       0,
       {{"timeout", 3, "2026-03-03T10:00:00.000Z"},
        {"verify", 2, "2026-03-03T11:00:00.000Z"},
        {"<b>odd</b>", 1, "2026-03-02T08:00:00.000Z"}}},
      {"limited",
       {},
       2,
       {{"timeout", 3, "2026-03-03T10:00:00.000Z"}, {"verify", 2, "2026-03-03T11:00:00.000Z"}}},
      {"one station",
       line1,
       0,
       {{"timeout", 2, "2026-03-02T10:00:00.000Z"},
        {"<b>odd</b>", 1, "2026-03-02T08:00:00.000Z"},
        {"verify", 1, "2026-03-01T09:00:00.000Z"}}},
      {"since a day",
       since,
       0,
       {{"timeout", 2, "2026-03-03T10:00:00.000Z"},
        {"<b>odd</b>", 1, "2026-03-02T08:00:00.000Z"},
        {"verify", 1, "2026-03-03T11:00:00.000Z"}}},
      {"until a day",
       until,
       0,
       {{"timeout", 2, "2026-03-02T10:00:00.000Z"},
        {"<b>odd</b>", 1, "2026-03-02T08:00:00.000Z"},
        {"verify", 1, "2026-03-01T09:00:00.000Z"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CauseCount> found;
    ASSERT_EQ(store->Causes(c.filter, c.limit, found), rc::kOk) << store->Error();
    ASSERT_EQ(found.size(), c.expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].cause, c.expected[i].cause) << i;
      EXPECT_EQ(found[i].count, c.expected[i].count) << i;
      EXPECT_EQ(found[i].last_utc, c.expected[i].last_utc) << i;
    }
  }
}

TEST_F(StoreCases, AStoreOpenedToReadChangesNothingAndRefusesWhatItCannotRead) {
  const std::string location = NewLocation();
  OpenOptions options = testing::Options(location);
  options.read_only = true;
  std::unique_ptr<RecordsStore> reader;
  std::string error;
  // An empty database (PostgreSQL) or a missing file (SQLite): refused, and
  // no schema, file or journal is made.
  EXPECT_NE(OpenRecordsStore(location, options, reader, error), rc::kOk);
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(reader == nullptr);
  if (!options.journal_path.empty()) {
    EXPECT_FALSE(std::filesystem::exists(options.journal_path)) << options.journal_path;
  }
  if (location.rfind("sqlite:", 0) == 0) {
    EXPECT_FALSE(std::filesystem::exists(location.substr(7)));
  }
  {
    // Made empty (the file, or the database as it was): still no store.
    auto raw = testing::Raw(location);
    std::vector<SqlRow> rows;
    if (raw->IsPostgres()) {
      ASSERT_EQ(raw->Exec("SELECT to_regclass('records') IS NULL", {}, &rows), rc::kOk);
      EXPECT_EQ(rows[0][0].data, "t");
    }
    EXPECT_EQ(OpenRecordsStore(location, options, reader, error), rc::kStoreFailed);
    EXPECT_NE(error.find("holds no records"), std::string::npos) << error;
  }
  {
    auto store = Open(location);
    ASSERT_EQ(store->Write(Sample("r1", "SN1", "passed")), rc::kOk) << store->Error();
  }
  ASSERT_EQ(OpenRecordsStore(location, options, reader, error), rc::kOk) << error;
  std::vector<ProbeRecord> found;
  ASSERT_EQ(reader->Query({}, found), rc::kOk) << reader->Error();
  EXPECT_EQ(found.size(), 1u);
  // A write through the reader is refused by the database itself.
  EXPECT_NE(reader->Write(Sample("r2", "SN2", "passed")), rc::kOk);
  EXPECT_FALSE(reader->Error().empty());
  std::int64_t released = 0;
  EXPECT_NE(reader->Release("SN1", released), rc::kOk);
  reader.reset();
  found.clear();
  ASSERT_EQ(Open(location)->Query({}, found), rc::kOk);
  EXPECT_EQ(found.size(), 1u);

  // A newer schema is refused as a writer refuses it; an older one without
  // the tallies too.
  for (const int version : {99, 1}) {
    SCOPED_TRACE(version);
    auto raw = testing::Raw(location);
    ASSERT_EQ(raw->Exec(raw->IsPostgres()
                            ? "UPDATE krt700_schema SET version = " + std::to_string(version)
                            : "PRAGMA user_version = " + std::to_string(version),
                        {}),
              rc::kOk);
    EXPECT_EQ(OpenRecordsStore(location, options, reader, error),
              version == 99 ? rc::kStoreNewerSchema : rc::kStoreFailed);
    EXPECT_NE(error.find(version == 99 ? "newer" : "krt700 history"), std::string::npos) << error;
  }
}

#ifndef _WIN32  // fork: the Windows build runs the cases of one process only
// Runs `work` in `count` child processes at once; true when each ended 0.
template <typename Work>
bool InChildren(int count, Work work) {
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid == 0) _exit(work(i) ? 0 : 1);
    children.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

TEST_F(StoreCases, TwoProcessesWritingAtOnceLoseNothing) {
  const std::string location = NewLocation();
  Open(location);  // the schema, made once
  constexpr int kEach = 150;
  ASSERT_TRUE(InChildren(2, [&](int child) {
    std::unique_ptr<RecordsStore> store;
    std::string error;
    if (OpenRecordsStore(location, testing::Options(location), store, error) != rc::kOk)
      return false;
    for (int i = 0; i < kEach; ++i) {
      const std::string id = std::to_string(child) + "-" + std::to_string(i);
      if (store->Write(Sample("p" + id, "SN" + id, i % 3 ? "passed" : "failed")) != rc::kOk) {
        std::fprintf(stderr, "%s\n", store->Error().c_str());
        return false;
      }
    }
    return true;
  }));
  auto store = Open(location);
  std::vector<ProbeRecord> found;
  ASSERT_EQ(store->Query({}, found), rc::kOk);
  std::set<std::string> uuids;
  for (const ProbeRecord& r : found) uuids.insert(r.uuid);
  EXPECT_EQ(uuids.size(), 2u * kEach);
  std::vector<DaySummary> days;
  ASSERT_EQ(store->Summary({}, days), rc::kOk);
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].counts.probes, 2 * kEach);
  EXPECT_EQ(days[0].counts.tried, 2 * kEach);
}

TEST_F(StoreCases, TwoProcessesAllocatingFromOnePoolNeverShareAnAddress) {
  const std::string location = NewLocation();
  Open(location);
  const PoolRange range{"192.168.10.1", "192.168.10.254", "255.255.255.0", "192.168.10.1"};
  constexpr int kEach = 40;
  // Each allocates its own serial numbers and the same shared ones.
  ASSERT_TRUE(InChildren(2, [&](int child) {
    std::unique_ptr<RecordsStore> store;
    std::string error;
    if (OpenRecordsStore(location, testing::Options(location), store, error) != rc::kOk)
      return false;
    for (int i = 0; i < kEach; ++i) {
      std::string a;
      const std::string own = "own-" + std::to_string(child) + "-" + std::to_string(i);
      const std::string shared = "shared-" + std::to_string(i);
      if (store->Allocate(own, range, a) != rc::kOk ||
          store->Allocate(shared, range, a) != rc::kOk) {
        std::fprintf(stderr, "%s\n", store->Error().c_str());
        return false;
      }
    }
    return true;
  }));
  auto store = Open(location);
  std::vector<PoolEntry> pool;
  ASSERT_EQ(store->ListPool(pool), rc::kOk);
  EXPECT_EQ(pool.size(), 3u * kEach);
  std::set<std::string> addresses, serials;
  for (const PoolEntry& e : pool) {
    addresses.insert(e.address);
    serials.insert(e.serial);
    EXPECT_NE(e.address, "192.168.10.1") << "the gateway";
  }
  EXPECT_EQ(addresses.size(), pool.size()) << "an address given twice";
  EXPECT_EQ(serials.size(), pool.size()) << "a serial number with two addresses";
  // Each serial keeps what it got.
  for (const PoolEntry& e : pool) {
    std::string a;
    ASSERT_EQ(store->Allocate(e.serial, range, a), rc::kOk);
    EXPECT_EQ(a, e.address);
  }
}

#endif

}  // namespace
}  // namespace krt::records
