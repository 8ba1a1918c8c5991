// The records dashboard's answers over a store the test fills: the numbers of
// each answer, hostile bytes coming back as escaped JSON text, the serial
// search with \xNN escapes, malformed requests answered 400, a store that
// goes away answered 503, and nothing in the store changed by any answer.
// The same cases run on SQLite and on PostgreSQL (tests/records/backend.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "pages/dashboard.h"
#include "platform/byte_escape.h"
#include "records/records_store.h"
#include "tests/records/backend.h"

namespace krt::pages {
namespace {

using nlohmann::json;
using records::ProbeRecord;

// The NUL and 0xff bytes are appended through the two-argument std::string constructor because a
// literal would be cut at the NUL; the value is 25 bytes of markup followed by two raw bytes.
const std::string kHostileSerial = "<script>alert(1)</script>" + std::string("\0\xff", 2);
// A cause made only of printable ASCII markup, so once the JSON is parsed it comes back unchanged,
// unlike the serial.
const std::string kHostileCause = "<img src=x onerror=alert(1)>";

// Fills every field with fixed values so that only serial, station, start time, result and cause
// tell records apart. end_utc equals start_utc, firmware_after becomes 1.03 only on a pass, and
// failed_step is set whenever a cause is given, so the interrupted record d1 carries one too.
ProbeRecord Made(const std::string& uuid, const std::string& serial, const std::string& station,
                 const std::string& start, const std::string& result,
                 const std::string& cause = "") {
  ProbeRecord r;
  r.uuid = uuid;
  r.start_utc = start;
  r.end_utc = start;
  r.station = station;
  r.operator_name = "ada";
  r.tool_version = "1.2.0";
  r.port = "COM3";
  r.command = "station";
  r.serial = serial;
  r.firmware_before = "1.02";
  r.firmware_after = result == "passed" ? "1.03" : "1.02";
  r.ip = "10.0.0.5";
  r.result = result;
  r.cause = cause;
  if (!cause.empty()) r.failed_step = "firmware";
  r.duration_ms = 40000;
  return r;
}

// Two stations over three days of a window and one day before it. The
// first-pass yield of each day and station is in the comments.
std::vector<ProbeRecord> Fixture() {
  // Every expected count in the tests below is derived from this list, so adding or moving a
  // record changes the yield, latest, search and cause cases together.
  return {
      // Before the window: line-2 on 1 March.
      Made("g1", "G", "line-2", "2026-03-01T12:00:00.000Z", "passed"),
      // 4 March, line-1: A passes; B fails, then passes on a retry; C is
      // skipped; D is interrupted. Tried A, B, D; first pass A: 1 of 3.
      Made("a1", "A", "line-1", "2026-03-04T10:00:00.000Z", "passed"),
      Made("b1", "B", "line-1", "2026-03-04T10:05:00.000Z", "failed", "Firmware update failed!"),
      Made("b2", "B", "line-1", "2026-03-04T10:10:00.000Z", "passed"),
      Made("c1", "C", "line-1", "2026-03-04T10:15:00.000Z", "skipped"),
      Made("d1", "D", "line-1", "2026-03-04T10:20:00.000Z", "interrupted", "Interrupted"),
      // 4 March, line-2: two first passes.
      Made("e1", "E", "line-2", "2026-03-04T11:00:00.000Z", "passed"),
      Made("f1", "F", "line-2", "2026-03-04T11:05:00.000Z", "passed"),
      // 5 March, line-1: the hostile probe fails; B passes again (a new day,
      // a first pass): 1 of 2.
      Made("h1", kHostileSerial, "line-1", "2026-03-05T09:00:00.000Z", "failed", kHostileCause),
      Made("b3", "B", "line-1", "2026-03-05T09:30:00.000Z", "passed"),
      // 5 March, line-2: one failure, no pass: 0 of 1.
      Made("i1", "I", "line-2", "2026-03-05T10:00:00.000Z", "failed", "Firmware update failed!"),
  };
}

class DashboardTest : public ::testing::Test {
 protected:
  // Skips the whole test when the selected back end cannot be reached, then writes the fixture
  // into a fresh location and answers every request over a separate read-only connection.
  void SetUp() override {
    if (const std::string why = records::testing::Unavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    location_ = records::testing::NewLocation();
    {
      // The writer lives only inside this block, so it is destroyed before the reader opens the
      // same location.
      auto writer = records::testing::Open(location_);
      ASSERT_TRUE(writer != nullptr);
      // ASSERT inside SetUp stops the test before any request runs, so no case silently checks an
      // empty store.
      ASSERT_EQ(writer->WriteMany(Fixture()), rc::kOk) << writer->Error();
    }
    // The store is handed over already open and with no function to open it again, unlike the 503
    // test, which starts with no store and an opener.
    store_ = std::make_unique<DashboardStore>(OpenReader(), nullptr);
  }

  // Uses EXPECT because gtest's ASSERT works only in functions returning void; on failure the
  // returned pointer is null, which the opener in the 503 test turns into kStoreFailed.
  std::unique_ptr<records::RecordsStore> OpenReader() {
    records::OpenOptions options = records::testing::Options(location_);
    options.read_only = true;
    std::unique_ptr<records::RecordsStore> reader;
    std::string error;
    EXPECT_EQ(records::OpenRecordsStore(location_, options, reader, error), rc::kOk) << error;
    return reader;
  }

  // Every request is answered with 2026-03-05 as today, so the windows do not depend on the clock:
  // days=3 gives from 2026-03-03, today and the two days before.
  web::Response Get(const std::string& path, std::map<std::string, std::string> query = {}) {
    web::Request request;
    request.path = path;
    request.query = std::move(query);
    return DashboardAnswer(*store_, request, "2026-03-05");
  }

  json GetJson(const std::string& path, std::map<std::string, std::string> query = {}) {
    const web::Response r = Get(path, std::move(query));
    EXPECT_EQ(r.status, 200) << r.body;
    // rfind at position 0 tests only the prefix, so a charset suffix after the media type still
    // passes.
    EXPECT_EQ(r.content_type.rfind("application/json", 0), 0u);
    // Throws if the body is not JSON, which fails the test.
    return json::parse(r.body);
  }

  std::string location_;
  std::unique_ptr<DashboardStore> store_;
};

// One expected row of /api/yield: tried counts the distinct serial numbers of the day that were
// not skipped, first_pass those whose first probe that day passed, and yield is first_pass / tried
// as a percentage rounded to one decimal.
struct DayRow {
  const char* day;
  const char* station;
  int probes, passed, failed, interrupted, skipped, tried, first_pass;
  double yield;  // < 0: null
};

TEST_F(DashboardTest, YieldCountsEachDayAndStationOfTheWindow) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> query;
    const char* from;
    std::vector<DayRow> rows;
    DayRow total;
  };
  // 4 March on line-1: five probes; A, B and D were tried (C was skipped), and only A passed at
  // its first try, so 1 / 3 gives 33.3.
  const DayRow l1d4 = {"2026-03-04", "line-1", 5, 2, 1, 1, 1, 3, 1, 33.3};
  const DayRow l2d4 = {"2026-03-04", "line-2", 2, 2, 0, 0, 0, 2, 2, 100.0};
  // On 5 March B passes at its first probe of that day, so it is a first pass again although it
  // failed on 4 March: h1 and B tried, B first, 1 / 2 gives 50.0.
  const DayRow l1d5 = {"2026-03-05", "line-1", 2, 1, 1, 0, 0, 2, 1, 50.0};
  const DayRow l2d5 = {"2026-03-05", "line-2", 1, 0, 1, 0, 0, 1, 0, 0.0};
  // Only windows that reach back to 1 March include this row.
  const DayRow l2d1 = {"2026-03-01", "line-2", 1, 1, 0, 0, 0, 1, 1, 100.0};
  // Totals add the rows' counts, so B counts as tried on both days: in the first case tried is 3 +
  // 2 + 2 + 1 = 8 and first_pass 1 + 2 + 1 + 0 = 4, giving 50.0. With no days parameter the window
  // starts 2026-02-20, fourteen days up to today, and 5 / 9 rounds to 55.6. With no probes the
  // totals are zero and yield is null instead of a division by zero.
  const Case cases[] = {
      {"three days to today",
       {{"days", "3"}},
       "2026-03-03",
       {l1d4, l2d4, l1d5, l2d5},
       {"", "", 10, 5, 3, 1, 1, 8, 4, 50.0}},
      {"the default window reaches 1 March",
       {},
       "2026-02-20",
       {l2d1, l1d4, l2d4, l1d5, l2d5},
       {"", "", 11, 6, 3, 1, 1, 9, 5, 55.6}},
      {"one day that ends earlier",
       {{"days", "1"}, {"end", "2026-03-04"}},
       "2026-03-04",
       {l1d4, l2d4},
       {"", "", 7, 4, 1, 1, 1, 5, 3, 60.0}},
      {"one station",
       {{"days", "7"}, {"station", "line-2"}},
       "2026-02-27",
       {l2d1, l2d4, l2d5},
       {"", "", 4, 3, 1, 0, 0, 4, 3, 75.0}},
      {"an empty station parameter is every station",
       {{"days", "1"}, {"station", ""}},
       "2026-03-05",
       {l1d5, l2d5},
       {"", "", 3, 1, 2, 0, 0, 3, 1, 33.3}},
      {"days without probes",
       {{"days", "2"}, {"end", "2026-03-03"}},
       "2026-03-02",
       {},
       {"", "", 0, 0, 0, 0, 0, 0, 0, -1}},
  };
  // EXPECT_DOUBLE_EQ against values such as 33.3 holds only because the answer itself rounds to
  // one decimal; an unrounded 1 / 3 would fail here.
  auto expect_counts = [](const json& got, const DayRow& want) {
    EXPECT_EQ(got["probes"], want.probes);
    EXPECT_EQ(got["passed"], want.passed);
    EXPECT_EQ(got["failed"], want.failed);
    EXPECT_EQ(got["interrupted"], want.interrupted);
    EXPECT_EQ(got["skipped"], want.skipped);
    EXPECT_EQ(got["tried"], want.tried);
    EXPECT_EQ(got["first_pass"], want.first_pass);
    if (want.yield < 0) {
      EXPECT_TRUE(got["yield"].is_null()) << got;
    } else {
      EXPECT_DOUBLE_EQ(got["yield"].get<double>(), want.yield) << got;
    }
  };
  // Rows must come in this order: by day, then by station within a day.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json answer = GetJson("/api/yield", c.query);
    EXPECT_EQ(answer["from"], c.from);
    ASSERT_EQ(answer["rows"].size(), c.rows.size()) << answer;
    std::set<std::string> stations;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(answer["rows"][i]["day"], c.rows[i].day);
      EXPECT_EQ(answer["rows"][i]["station"], c.rows[i].station);
      expect_counts(answer["rows"][i], c.rows[i]);
      stations.insert(c.rows[i].station);
    }
    // The answer lists only stations that have rows in the window, so the one-station case expects
    // one and the empty window none.
    EXPECT_EQ(answer["stations"].size(), stations.size());
    expect_counts(answer["total"], c.total);
  }
}

// With today 5 March the three newest by start time are i1 at 10:00, b3 at 09:30 and h1 at 09:00,
// whatever their station.
TEST_F(DashboardTest, LatestProbesComeNewestFirstWithTheirResults) {
  json answer = GetJson("/api/latest", {{"limit", "3"}});
  ASSERT_EQ(answer["probes"].size(), 3u);
  EXPECT_EQ(answer["probes"][0]["uuid"], "i1");
  EXPECT_EQ(answer["probes"][0]["result"], "failed");
  EXPECT_EQ(answer["probes"][0]["cause"], "Firmware update failed!");
  EXPECT_EQ(answer["probes"][1]["uuid"], "b3");
  EXPECT_EQ(answer["probes"][1]["serial"], "B");
  EXPECT_EQ(answer["probes"][2]["uuid"], "h1");

  // Only line-2's four records match, and the oldest, g1 from 1 March, still appears, so this
  // answer is not cut to a window of days.
  answer = GetJson("/api/latest", {{"station", "line-2"}});
  ASSERT_EQ(answer["probes"].size(), 4u);  // fewer than the default limit
  for (const json& p : answer["probes"]) EXPECT_EQ(p["station"], "line-2");
  EXPECT_EQ(answer["probes"][3]["uuid"], "g1");
}

TEST_F(DashboardTest, HostileBytesComeBackAsEscapedText) {
  // Each path carries the hostile records: /api/latest and /api/causes by default, /api/probe only
  // when asked for the hostile serial, which the search takes in its \xNN text form.
  for (const char* path : {"/api/latest", "/api/probe", "/api/causes"}) {
    SCOPED_TRACE(path);
    std::map<std::string, std::string> query;
    if (std::string(path) == "/api/probe") query["serial"] = EscapeBytes(kHostileSerial);
    const web::Response r = Get(path, query);
    ASSERT_EQ(r.status, 200) << r.body;
    // No markup at all in the answer's bytes: '<' and '>' travel as \u003c
    // and \u003e, and the serial number's bytes as their \xNN text.
    EXPECT_EQ(r.body.find('<'), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find('>'), std::string::npos) << r.body;
    // The raw body must still parse, so the angle brackets were replaced by JSON escapes and not
    // by anything that breaks the text.
    EXPECT_TRUE(json::accept(r.body)) << r.body;
  }
  const json latest = GetJson("/api/latest");
  // Index 2 is h1, after i1 and b3 in newest-first order.
  const json& hostile = latest["probes"][2];
  EXPECT_EQ(hostile["serial"], "<script>alert(1)</script>\\x00\\xff");
  EXPECT_EQ(hostile["serial"], EscapeBytes(kHostileSerial));
  EXPECT_EQ(hostile["cause"], kHostileCause);
}

// Each search echoes the serial number as shown text and lists every record of it, newest first;
// more stays false because every history here is short.
TEST_F(DashboardTest, SearchFindsTheWholeHistoryOfOneSerialNumber) {
  struct Case {
    const char* text;  // as typed into the search box
    std::vector<std::string> uuids;
    const char* shown;
  };
  // The fourth case shows the search is exact: the stored serial begins with that markup but has
  // two more bytes, so nothing matches. A search with no match still answers 200 and echoes its
  // text.
  const Case cases[] = {
      {"B", {"b3", "b2", "b1"}, "B"},
      // \xNN escapes name any byte; either case of hex digit.
      {"\\x42", {"b3", "b2", "b1"}, "B"},
      {"<script>alert(1)</script>\\x00\\xff", {"h1"}, "<script>alert(1)</script>\\x00\\xff"},
      // Without the escapes the text names other bytes: nothing found.
      {"<script>alert(1)</script>", {}, "<script>alert(1)</script>"},
      {"nobody", {}, "nobody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const json answer = GetJson("/api/probe", {{"serial", c.text}});
    EXPECT_EQ(answer["serial"], c.shown);
    EXPECT_EQ(answer["more"], false);
    ASSERT_EQ(answer["records"].size(), c.uuids.size()) << answer;
    for (std::size_t i = 0; i < c.uuids.size(); ++i) {
      EXPECT_EQ(answer["records"][i]["uuid"], c.uuids[i]);
    }
  }
  // records[2] is b1, the oldest of B and its only failure; records[0] is b3, whose firmware_after
  // Made set to 1.03 on the pass. step_log is an array even though Made never fills one.
  const json b = GetJson("/api/probe", {{"serial", "B"}});
  EXPECT_EQ(b["records"][2]["result"], "failed");
  EXPECT_EQ(b["records"][2]["cause"], "Firmware update failed!");
  EXPECT_EQ(b["records"][2]["failed_step"], "firmware");
  EXPECT_EQ(b["records"][0]["firmware_after"], "1.03");
  EXPECT_TRUE(b["records"][0]["step_log"].is_array());
}

TEST_F(DashboardTest, CausesAreRankedWithCountAndLastSeen) {
  // Causes of equal counts come in the database's order of text, which is
  // the back end's collation: they are looked up by name.
  auto by_cause = [](const json& answer) {
    // Maps each cause to its count and last start time, so causes of equal count are checked
    // without relying on their order.
    std::map<std::string, std::pair<int, std::string>> out;
    for (const json& c : answer["causes"]) {
      out[c["cause"].get<std::string>()] = {c["count"].get<int>(), c["last"].get<std::string>()};
    }
    return out;
  };
  // The window 3 to 5 March holds four records with a cause: b1 and i1 with the same text, d1 and
  // h1. Only the cause with two is sure to come first; its last is the newer start, i1 at 10:00.
  // d1 counts although its result is interrupted, and records with an empty cause make no entry.
  json answer = GetJson("/api/causes", {{"days", "3"}});
  ASSERT_EQ(answer["causes"].size(), 3u) << answer;
  EXPECT_EQ(answer["causes"][0]["cause"], "Firmware update failed!");
  auto causes = by_cause(answer);
  EXPECT_EQ(causes["Firmware update failed!"],
            std::make_pair(2, std::string("2026-03-05T10:00:00.000Z")));
  EXPECT_EQ(causes[kHostileCause], std::make_pair(1, std::string("2026-03-05T09:00:00.000Z")));
  EXPECT_EQ(causes["Interrupted"], std::make_pair(1, std::string("2026-03-04T10:20:00.000Z")));

  // One station: its own count and its own last failure.
  causes = by_cause(GetJson("/api/causes", {{"station", "line-1"}}));
  ASSERT_EQ(causes.size(), 3u);
  EXPECT_EQ(causes["Firmware update failed!"],
            std::make_pair(1, std::string("2026-03-04T10:05:00.000Z")));

  // limit keeps only the top of the ranking.
  answer = GetJson("/api/causes", {{"days", "3"}, {"limit", "1"}});
  ASSERT_EQ(answer["causes"].size(), 1u);
  EXPECT_EQ(answer["causes"][0]["cause"], "Firmware update failed!");

  // 3 March alone holds no records, so causes is an empty array and not missing.
  answer = GetJson("/api/causes", {{"days", "1"}, {"end", "2026-03-03"}});
  EXPECT_TRUE(answer["causes"].empty());
}

// Each refused request answers with a JSON error naming the offending parameter. days of 0, 367 or
// -3, text, trailing letters, an empty value or a number too large for an integer are all refused;
// end must be a real calendar date with a two-digit month; a parameter a path does not take, such
// as days for /api/latest, station for /api/probe or an unknown name, is refused by name; limit is
// refused at 0, -1 and 501 for latest and at 101 for causes.
TEST_F(DashboardTest, MalformedRequestsAreAnswered400AndUnknownPaths404) {
  struct Case {
    const char* path;
    std::map<std::string, std::string> query;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"/api/yield", {{"days", "0"}}, 400, "days"},
      {"/api/yield", {{"days", "367"}}, 400, "days"},
      {"/api/yield", {{"days", "abc"}}, 400, "days"},
      {"/api/yield", {{"days", "3x"}}, 400, "days"},
      {"/api/yield", {{"days", ""}}, 400, "days"},
      {"/api/yield", {{"days", "99999999999999999999"}}, 400, "days"},
      {"/api/yield", {{"end", "2026-02-30"}}, 400, "end"},
      {"/api/yield", {{"end", "yesterday"}}, 400, "end"},
      {"/api/yield", {{"end", "2026-3-05"}}, 400, "end"},
      {"/api/yield", {{"colour", "red"}}, 400, "colour"},
      {"/api/latest", {{"limit", "0"}}, 400, "limit"},
      {"/api/latest", {{"limit", "-1"}}, 400, "limit"},
      {"/api/latest", {{"limit", "501"}}, 400, "limit"},
      {"/api/latest", {{"days", "3"}}, 400, "days"},
      {"/api/probe", {}, 400, "serial"},
      {"/api/probe", {{"serial", ""}}, 400, "serial"},
      {"/api/probe", {{"serial", "\\x4"}}, 400, "\\xNN"},
      {"/api/probe", {{"serial", "\\q"}}, 400, "\\xNN"},
      {"/api/probe", {{"serial", "B"}, {"station", "line-1"}}, 400, "station"},
      {"/api/causes", {{"limit", "101"}}, 400, "limit"},
      {"/api/causes", {{"days", "-3"}}, 400, "days"},
      {"/api/nothing", {}, 404, "no such"},
  };
  // \x4 has one hex digit and \q is a backslash without x; both are refused with a message showing
  // the \xNN form. An unknown path gets 404, also with a JSON error.
  for (const Case& c : cases) {
    // The trace names the first query key, the smallest in the map's order, to tell cases of one
    // path apart.
    SCOPED_TRACE(std::string(c.path) + " " + (c.query.empty() ? "" : c.query.begin()->first));
    const web::Response r = Get(c.path, c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    const json answer = json::parse(r.body);
    ASSERT_TRUE(answer["error"].is_string()) << r.body;
    EXPECT_NE(answer["error"].get<std::string>().find(c.says), std::string::npos) << r.body;
  }
}

// The opener counts its calls and fails with kStoreUnreachable and a message until answers is set,
// after which it opens a real reader.
TEST_F(DashboardTest, AStoreThatCannotBeReadIsAnswered503AndOpenedAgainLater) {
  int opened = 0;
  bool answers = false;
  DashboardStore lost(nullptr,
                      [&](std::unique_ptr<records::RecordsStore>& store, std::string& error) {
                        ++opened;
                        if (!answers) {
                          error = "records store postgresql://db: the database does not answer";
                          return rc::kStoreUnreachable;
                        }
                        store = OpenReader();
                        return store != nullptr ? rc::kOk : rc::kStoreFailed;
                      });
  web::Request request;
  request.path = "/api/latest";
  // With no store held, the answer calls the opener and passes its error text on in a 503.
  web::Response r = DashboardAnswer(lost, request, "2026-03-05");
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(json::parse(r.body)["error"].get<std::string>().find("does not answer"),
            std::string::npos);
  answers = true;
  // The next request calls the opener again, which now succeeds, and answers 200.
  r = DashboardAnswer(lost, request, "2026-03-05");
  EXPECT_EQ(r.status, 200) << r.body;
  // A third request reuses the store it opened, so the opener has run only twice.
  r = DashboardAnswer(lost, request, "2026-03-05");
  EXPECT_EQ(opened, 2);  // kept once open
}

TEST_F(DashboardTest, NoAnswerChangesTheStore) {
  // Only a SQLite location gives a file to compare byte by byte; substr(7) drops the 'sqlite:'
  // prefix. For PostgreSQL only the read-back counts below are checked.
  const bool sqlite = location_.rfind("sqlite:", 0) == 0;
  const std::string path = sqlite ? location_.substr(7) : "";
  // Reads the whole file; a file that cannot be opened gives an empty string.
  auto bytes = [&]() {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = sqlite ? bytes() : "";
  // Two rounds, so answers given over whatever the first round left behind are covered too, and a
  // 400 answer is included.
  for (int round = 0; round < 2; ++round) {
    for (const char* p : {"/api/yield", "/api/latest", "/api/causes"})
      EXPECT_EQ(Get(p).status, 200);
    EXPECT_EQ(Get("/api/probe", {{"serial", "B"}}).status, 200);
    EXPECT_EQ(Get("/api/yield", {{"bad", "1"}}).status, 400);
  }
  // Closing the dashboard's reader first means anything it writes on close is in the compared
  // bytes too.
  store_.reset();
  if (sqlite) {
    EXPECT_TRUE(bytes() == before) << "the store's file changed";
  }
  // Read back as a writer sees it: the same records, the same counts.
  auto writer = records::testing::Open(location_);
  std::vector<ProbeRecord> all;
  ASSERT_EQ(writer->Query({}, all), rc::kOk);
  EXPECT_EQ(all.size(), Fixture().size());
  std::vector<records::DaySummary> days;
  ASSERT_EQ(writer->Summary({}, days), rc::kOk);
  // Five summaries, one per day and station present in the fixture: line-2 on 1 March and both
  // stations on 4 and 5 March.
  EXPECT_EQ(days.size(), 5u);
}

TEST(DashboardStoreOpening, AMissingFileIsAnErrorAndIsNotMade) {
  const std::string location = records::testing::NewLocation();
  if (location.rfind("sqlite:", 0) != 0) GTEST_SKIP() << "a file's case";
  std::string error;
  const ResultCode r = ServeDashboard(location, web::Endpoint{}, nullptr, &error);
  EXPECT_EQ(r, rc::kStoreFailed);
  EXPECT_NE(error.find("no such file"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(location.substr(7)));
  EXPECT_EQ(ServeDashboard("mysql://x", web::Endpoint{}, nullptr, &error), rc::kStoreBadLocation);
}

TEST(DashboardRoutesTest, ThePagesFilesAreBuiltInAndCarryNoInlineScriptOrStyle) {
  // The routes are built over a store with neither a reader nor an opener, which is enough to list
  // them and to call a handler.
  const web::Routes routes = DashboardRoutes(std::make_shared<DashboardStore>(nullptr, nullptr));
  std::map<std::string, const web::Resource*> by_path;
  for (const web::Resource& r : routes.resources) by_path[r.path] = &r;
  ASSERT_EQ(by_path.size(), 3u);
  for (const auto& [path, type] :
       std::map<std::string, std::string>{{"/", "text/html"},
                                          {"/dashboard.css", "text/css"},
                                          {"/dashboard.js", "text/javascript"}}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(by_path.count(path));
    EXPECT_EQ(by_path[path]->content_type.rfind(type, 0), 0u);
    // Each file's content type starts with its expected type, and the 500-byte floor catches an
    // empty or placeholder file.
    EXPECT_GT(by_path[path]->body.size(), 500u);
  }
  // The server allows scripts and styles from the page's own files only.
  const std::string& html = by_path["/"]->body;
  EXPECT_NE(html.find("<script src=\"/dashboard.js\""), std::string::npos);
  EXPECT_NE(html.find("<link rel=\"stylesheet\" href=\"/dashboard.css\">"), std::string::npos);
  EXPECT_EQ(html.find("<style"), std::string::npos);
  EXPECT_EQ(html.find("style="), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  // find(" on") matches any space followed by on, in text as well as in attributes, so the page's
  // words must avoid that pair entirely.
  EXPECT_EQ(html.find(" on"), std::string::npos);  // no onclick= and the like
  EXPECT_EQ(html.find("http://"), std::string::npos);
  EXPECT_EQ(html.find("https://"), std::string::npos);
  // Text goes in as text.
  const std::string& script = by_path["/dashboard.js"]->body;
  // Text from the API must be set as text, so the script uses none of the calls that parse a
  // string as markup or code.
  EXPECT_EQ(script.find("innerHTML"), std::string::npos);
  EXPECT_EQ(script.find("insertAdjacentHTML"), std::string::npos);
  EXPECT_EQ(script.find("document.write"), std::string::npos);
  EXPECT_EQ(script.find("eval("), std::string::npos);
  for (const char* path : {"/api/yield", "/api/latest", "/api/probe", "/api/causes"}) {
    EXPECT_TRUE(routes.handlers.count(path)) << path;
  }
  // A store that is gone: answered, not crashed.
  web::Request request;
  request.path = "/api/latest";
  // With no reader and no opener the handler answers 503 instead of failing.
  EXPECT_EQ(routes.handlers.at("/api/latest")(request).status, 503);
}

TEST(DashboardAddress, PageAddressesAndLoopback) {
  // PageAddress takes its port from the second argument, which matters when the endpoint asked for
  // port 0; an IPv6 host is wrapped in brackets.
  EXPECT_EQ(PageAddress({"127.0.0.1", 8080}, 8080), "http://127.0.0.1:8080/");
  EXPECT_EQ(PageAddress({"::1", 0}, 4321), "http://[::1]:4321/");
  // Loopback covers the whole 127 block, ::1 and localhost.
  for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) {
    EXPECT_TRUE(IsLoopbackAddress(a)) << a;
  }
  // The wildcard addresses are not loopback, and 127 counts only as the first part of an IPv4
  // address.
  for (const char* a : {"0.0.0.0", "10.0.0.1", "::", "128.0.0.1", "1.127.0.0"}) {
    EXPECT_FALSE(IsLoopbackAddress(a)) << a;
  }
}

}  // namespace
}  // namespace krt::pages
