// The PostgreSQL back end's own cases, on the throw-away cluster: the server
// stopped and started again in the middle of a run (the journal), a login the
// server refuses, a password in the URL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "records/records_store.h"
#include "records/time_text.h"
#include "tests/records/pg_backend.h"

namespace krt::records {
namespace {

class PgStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    // A case that failed with the server stopped leaves it running for the
    // next.
    if (stopped_) testing::Cluster("start");
  }
  void Stop() {
    ASSERT_TRUE(testing::Cluster("stop"));
    stopped_ = true;
  }
  void Start() {
    ASSERT_TRUE(testing::Cluster("start"));
    stopped_ = false;
  }
  bool stopped_ = false;
};

ProbeRecord Numbered(int i) {
  ProbeRecord r;
  r.uuid = "journal-" + std::to_string(i);
  r.start_utc = UtcText(Clock::now() + std::chrono::milliseconds(i));
  r.end_utc = r.start_utc;
  r.station = "line-1";
  r.serial = std::string("SN\0", 3) + std::to_string(i);
  r.result = i % 4 == 0 ? "failed" : "passed";
  r.cause = i % 4 == 0 ? "Communication with KRT failed!" : "";
  r.duration_ms = 1000 + i;
  return r;
}

std::set<std::string> UuidsIn(RecordsStore& store, std::size_t* count) {
  std::vector<ProbeRecord> found;
  EXPECT_EQ(store.Query({}, found), rc::kOk) << store.Error();
  std::set<std::string> uuids;
  for (const ProbeRecord& r : found) uuids.insert(r.uuid);
  *count = found.size();
  return uuids;
}

TEST_F(PgStore, ServerStoppedMidRunEveryRecordArrivesExactlyOnce) {
  const std::string location = testing::NewLocation();
  auto store = testing::Open(location);
  ASSERT_TRUE(store);
  int next = 0;
  for (; next < 5; ++next) ASSERT_EQ(store->Write(Numbered(next)), rc::kOk) << store->Error();
  EXPECT_EQ(store->Waiting(), 0);

  Stop();
  for (; next < 12; ++next) {
    ASSERT_EQ(store->Write(Numbered(next)), rc::kOk) << store->Error();
  }
  EXPECT_EQ(store->Waiting(), 7);
  // A new address needs the database.
  std::string address;
  EXPECT_EQ(store->Allocate("NEW", {"10.0.0.1", "10.0.0.9", "255.255.255.0", ""}, address),
            rc::kStoreUnreachable);
  EXPECT_NE(store->Error().find("needs the database"), std::string::npos) << store->Error();
  EXPECT_NE(store->Error().find(location.substr(0, 20)), std::string::npos) << store->Error();

  Start();
  // The next write sends the journal first.
  ASSERT_EQ(store->Write(Numbered(next++)), rc::kOk) << store->Error();
  EXPECT_EQ(store->Waiting(), 0);
  // A second flush (as after a crash before the journal marked them) sends
  // nothing twice.
  ASSERT_EQ(store->Flush(), rc::kOk);
  std::size_t count = 0;
  const std::set<std::string> uuids = UuidsIn(*store, &count);
  EXPECT_EQ(count, 13u);
  EXPECT_EQ(uuids.size(), 13u);
  std::vector<DaySummary> days;
  ASSERT_EQ(store->Summary({}, days), rc::kOk);
  std::int64_t probes = 0;
  for (const DaySummary& d : days) probes += d.counts.probes;
  EXPECT_EQ(probes, 13);
}

TEST_F(PgStore, WhatTheJournalHoldsIsSentOnTheNextStart) {
  const std::string location = testing::NewLocation();
  testing::Open(location);  // the schema
  Stop();
  {
    std::unique_ptr<RecordsStore> store;
    std::string error;
    // A database that does not answer opens as its journal.
    ASSERT_EQ(OpenRecordsStore(location, testing::Options(location), store, error), rc::kOk)
        << error;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(store->Write(Numbered(100 + i)), rc::kOk);
    EXPECT_EQ(store->Waiting(), 4);
    std::vector<ProbeRecord> found;
    EXPECT_EQ(store->Query({}, found), rc::kStoreUnreachable);
  }
  // The journal file itself shows what waits.
  {
    std::unique_ptr<RecordsStore> journal;
    std::string error;
    ASSERT_EQ(
        OpenRecordsStore("sqlite:" + testing::Options(location).journal_path, {}, journal, error),
        rc::kOk)
        << error;
    std::vector<ProbeRecord> found;
    ASSERT_EQ(journal->Query({}, found), rc::kOk);
    ASSERT_EQ(found.size(), 4u);
    EXPECT_TRUE(found[0].waiting);
  }
  Start();
  auto store = testing::Open(location);
  EXPECT_EQ(store->Waiting(), 0);
  std::size_t count = 0;
  UuidsIn(*store, &count);
  EXPECT_EQ(count, 4u);
  // Opened again: nothing more is sent.
  auto again = testing::Open(location);
  UuidsIn(*again, &count);
  EXPECT_EQ(count, 4u);
}

TEST_F(PgStore, ALoginTheServerRefusesIsAClearErrorWithoutThePassword) {
  const std::string location = testing::NewLocation();
  // The cluster's role krt_pw logs in with a password only.
  const std::string url = testing::PgUrl(
      location.substr(location.find('/', 13) + 1, location.find('?') - location.find('/', 13) - 1),
      "krt_pw");
  setenv("PGPASSWORD", "wrong-secret-42", 1);
  std::unique_ptr<RecordsStore> store;
  std::string error;
  const ResultCode r = OpenRecordsStore(url, testing::Options(location), store, error);
  unsetenv("PGPASSWORD");
  EXPECT_EQ(r, rc::kStoreFailed);
  EXPECT_NE(error.find("records store postgresql://krt_pw@"), std::string::npos) << error;
  EXPECT_NE(error.find("password authentication failed"), std::string::npos) << error;
  EXPECT_EQ(error.find("wrong-secret-42"), std::string::npos) << error;

  // With the right password from the environment it opens (and makes the
  // schema, in a database where the role may).
  ASSERT_EQ(testing::Raw(location)->Exec("GRANT CREATE ON SCHEMA public TO krt_pw", {}), rc::kOk);
  setenv("PGPASSWORD", "right-secret-7", 1);
  const ResultCode ok = OpenRecordsStore(url, testing::Options(location), store, error);
  unsetenv("PGPASSWORD");
  EXPECT_EQ(ok, rc::kOk) << error;
}

TEST_F(PgStore, APasswordInTheUrlIsRefusedBeforeAnyConnection) {
  for (const std::string& url : {"postgresql://krt_pw:right-secret-7@/postgres?host=" +
                                     std::string(std::getenv("KRT_TEST_PG_HOST")),
                                 std::string("postgres:///postgres?password=right-secret-7")}) {
    std::unique_ptr<RecordsStore> store;
    std::string error;
    EXPECT_EQ(OpenRecordsStore(url, {}, store, error), rc::kStoreBadLocation);
    EXPECT_NE(error.find("~/.pgpass"), std::string::npos) << error;
    EXPECT_EQ(error.find("right-secret-7"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace krt::records
