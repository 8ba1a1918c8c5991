// The store over one database client: the schema and its migrations, records,
// the summary's tallies, the address pool. The same statements serve both
// back ends; where their SQL differs, the client says which it is.
#pragma once

#include <memory>
#include <string>

#include "records/records_store.h"
#include "records/sql_connection.h"

namespace krt::records {

// The schema this build writes. 1: records and the address pool; 2: the
// local day of each record and the daily tallies the summary reads; 3: an
// index on the failure cause, for the newest record of each cause.
inline constexpr int kSchemaVersion = 3;
// The oldest schema a store opened for reading only may have: the first with
// the daily tallies (schema 2 lacks only an index).
inline constexpr int kOldestReadableSchema = 2;

// The statements that made schema 1, for the tests of the migration.
std::vector<std::string> SchemaStatementsV1(bool postgres);

class SqlStore : public RecordsStore {
 public:
  SqlStore(std::unique_ptr<SqlConnection> db, std::string name);

  // Reads the schema version; refuses a newer one untouched; migrates an
  // older one (or an empty database) forward.
  ResultCode Prepare();
  // For reading only: reads the schema version and refuses one this build
  // cannot read (newer, or without the tallies); changes nothing.
  ResultCode PrepareToRead();

  const std::string& Name() const override { return name_; }
  const std::string& Error() const override { return error_; }
  ResultCode Write(const ProbeRecord& record) override;
  ResultCode WriteMany(const std::vector<ProbeRecord>& records) override;
  ResultCode Query(const RecordFilter& filter, std::vector<ProbeRecord>& out) override;
  ResultCode Summary(const RecordFilter& filter, std::vector<DaySummary>& out) override;
  ResultCode Causes(const RecordFilter& filter, std::int64_t limit,
                    std::vector<CauseCount>& out) override;
  ResultCode Allocate(const std::string& serial, const PoolRange& range,
                      std::string& address) override;
  ResultCode ListPool(std::vector<PoolEntry>& out) override;
  ResultCode Release(const std::string& serial, std::int64_t& released) override;
  ResultCode AlreadyDone(const DoneQuery& query, bool& done) override;
  std::int64_t Waiting() override;

  // The journal's side (SQLite only): records written as waiting for the
  // shared database, read back in time order, and marked sent.
  ResultCode WriteWaiting(const ProbeRecord& record);
  ResultCode WaitingRecords(std::vector<ProbeRecord>& out);
  ResultCode MarkSent(const std::vector<ProbeRecord>& records);

  // The last failure was the connection (PostgreSQL).
  bool ConnectionLost() const { return db_->ConnectionLost(); }

 private:
  ResultCode Fail(const std::string& what);
  ResultCode Fail(ResultCode code, const std::string& what);
  ResultCode SchemaVersion(int& version);
  ResultCode Migrate(int from);
  ResultCode WriteOne(const ProbeRecord& record, bool waiting);
  ResultCode Tally(const ProbeRecord& record, const std::string& local_day);
  ResultCode Commit();

  std::unique_ptr<SqlConnection> db_;
  std::string name_;
  std::string error_;
};

}  // namespace krt::records
