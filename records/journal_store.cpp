#include "records/journal_store.h"

namespace krt::records {

JournalStore::JournalStore(std::string name, Params params, std::unique_ptr<SqlStore> journal)
    : name_(std::move(name)), params_(std::move(params)), journal_(std::move(journal)) {}

ResultCode JournalStore::Connect() {
  if (shared_ != nullptr) return rc::kOk;
  std::unique_ptr<SqlConnection> db;
  std::string why;
  bool unreachable = false;
  if (const ResultCode r = OpenPostgres(params_, db, why, unreachable); r != rc::kOk) {
    error_ = "records store " + name_ + ": " +
             (unreachable ? "the database does not answer: " : "the database refused: ") + why;
    return unreachable ? rc::kStoreUnreachable : rc::kStoreFailed;
  }
  auto store = std::make_unique<SqlStore>(std::move(db), name_);
  if (const ResultCode r = store->Prepare(); r != rc::kOk) {
    error_ = store->Error();
    return r;
  }
  shared_ = std::move(store);
  return rc::kOk;
}

// A failure of the database: one that lost the connection drops it, so that
// the next call connects again.
ResultCode JournalStore::FromShared(ResultCode r) {
  if (r == rc::kOk) return r;
  error_ = shared_->Error();
  if (r == rc::kStoreUnreachable || shared_->ConnectionLost()) {
    shared_.reset();
    return rc::kStoreUnreachable;
  }
  return r;
}

ResultCode JournalStore::Open() {
  const ResultCode r = Connect();
  if (r == rc::kStoreUnreachable) return rc::kOk;  // the journal takes the records
  if (r != rc::kOk) return r;
  Flush();
  return rc::kOk;
}

ResultCode JournalStore::Flush() {
  if (journal_->Waiting() == 0) return rc::kOk;
  if (const ResultCode r = Connect(); r != rc::kOk) return r;
  std::vector<ProbeRecord> waiting;
  if (journal_->WaitingRecords(waiting) != rc::kOk) {
    error_ = journal_->Error();
    return rc::kStoreFailed;
  }
  // Sent in one transaction, each by its UUID: a flush cut off before the
  // journal marks them sent sends them again, and the database keeps one.
  if (const ResultCode r = FromShared(shared_->WriteMany(waiting)); r != rc::kOk) return r;
  if (journal_->MarkSent(waiting) != rc::kOk) {
    error_ = journal_->Error();
    return rc::kStoreFailed;
  }
  return rc::kOk;
}

ResultCode JournalStore::Write(const ProbeRecord& record) {
  return WriteMany(std::vector<ProbeRecord>{record});
}

ResultCode JournalStore::WriteMany(const std::vector<ProbeRecord>& records) {
  // What waits goes first, so that the database receives the records in the
  // order they were made; a flush that fails leaves them waiting.
  // A database that did not answer the flush is not asked again at once
  // (each attempt may wait for the connect timeout).
  ResultCode r = Flush();
  if (r != rc::kStoreUnreachable) r = Connect();
  if (r == rc::kOk) r = FromShared(shared_->WriteMany(records));
  if (r == rc::kOk) return r;
  // The database does not answer, or refuses the login: the journal keeps
  // the records. A record the database itself refused is an error.
  if (r != rc::kStoreUnreachable && shared_ != nullptr) return r;
  for (const ProbeRecord& record : records) {
    if (journal_->WriteWaiting(record) != rc::kOk) {
      error_ = journal_->Error();
      return rc::kStoreFailed;
    }
  }
  return rc::kOk;
}

ResultCode JournalStore::Query(const RecordFilter& filter, std::vector<ProbeRecord>& out) {
  if (const ResultCode r = Connect(); r != rc::kOk) return r;
  Flush();
  return FromShared(shared_->Query(filter, out));
}

ResultCode JournalStore::Summary(const RecordFilter& filter, std::vector<DaySummary>& out) {
  if (const ResultCode r = Connect(); r != rc::kOk) return r;
  Flush();
  return FromShared(shared_->Summary(filter, out));
}

ResultCode JournalStore::Causes(const RecordFilter& filter, std::int64_t limit,
                                std::vector<CauseCount>& out) {
  if (const ResultCode r = Connect(); r != rc::kOk) return r;
  Flush();
  return FromShared(shared_->Causes(filter, limit, out));
}

ResultCode JournalStore::Allocate(const std::string& serial, const PoolRange& range,
                                  std::string& address) {
  const ResultCode r = Connect();
  if (r == rc::kOk) {
    const ResultCode a = FromShared(shared_->Allocate(serial, range, address));
    if (a != rc::kStoreUnreachable) return a;
  } else if (r != rc::kStoreUnreachable) {
    return r;
  }
  // Nothing may be programmed with an address the database did not give.
  error_ = "records store " + name_ +
           ": allocating an address needs the database, which does not answer (" + error_ + ")";
  return rc::kStoreUnreachable;
}

ResultCode JournalStore::ListPool(std::vector<PoolEntry>& out) {
  if (const ResultCode r = Connect(); r != rc::kOk) return r;
  return FromShared(shared_->ListPool(out));
}

ResultCode JournalStore::Release(const std::string& serial, std::int64_t& released) {
  if (const ResultCode r = Connect(); r != rc::kOk) return r;
  return FromShared(shared_->Release(serial, released));
}

ResultCode JournalStore::AlreadyDone(const DoneQuery& query, bool& done) {
  if (const ResultCode r = Connect(); r != rc::kOk) return r;
  // A passed record still waiting in the journal counts as well.
  if (const ResultCode r = FromShared(shared_->AlreadyDone(query, done)); r != rc::kOk) return r;
  if (done) return rc::kOk;
  if (journal_->AlreadyDone(query, done) != rc::kOk) {
    error_ = journal_->Error();
    return rc::kStoreFailed;
  }
  return rc::kOk;
}

}  // namespace krt::records
