// The shared store with its offline journal: records go to the PostgreSQL
// database while it answers; while it does not, to the local SQLite file,
// marked as waiting, and from there to the database (each once, by its UUID)
// as soon as it answers again and whenever the store is opened.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "records/sql_store.h"

namespace krt::records {

class JournalStore : public RecordsStore {
 public:
  using Params = std::vector<std::pair<std::string, std::string>>;

  JournalStore(std::string name, Params params, std::unique_ptr<SqlStore> journal);

  // Connects (a database that does not answer is no failure: the journal
  // takes the records) and sends what the journal holds.
  ResultCode Open();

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
  std::int64_t Waiting() override { return journal_->Waiting(); }
  ResultCode Flush() override;

  // True while the database answers.
  bool Connected() const { return shared_ != nullptr; }

 private:
  // The database, connected again when it went away; false (error_ set)
  // while it does not answer or refuses.
  ResultCode Connect();
  ResultCode FromShared(ResultCode r);

  std::string name_;
  Params params_;
  std::unique_ptr<SqlStore> journal_;
  std::unique_ptr<SqlStore> shared_;
  std::string error_;
};

}  // namespace krt::records
