// The SQLite back end's client: libsqlite3 with prepared statements kept for
// reuse and every value bound, never SQL built from text.
#include <sqlite3.h>

#include <cctype>
#include <map>

#include "records/records_store.h"
#include "records/sql_connection.h"

namespace krt::records {

std::int64_t SqlValue::Int() const {
  if (null || data.empty()) return 0;
  return std::stoll(data);
}

namespace {

// "$1" becomes "?1": the same numbered parameters, in SQLite's spelling.
std::string SqliteSql(const std::string& sql) {
  std::string out = sql;
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '$' && std::isdigit(static_cast<unsigned char>(out[i + 1]))) out[i] = '?';
  }
  return out;
}

class SqliteConnection : public SqlConnection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }

  bool IsPostgres() const override { return false; }

  ResultCode Exec(const std::string& sql, const std::vector<SqlParam>& params,
                  std::vector<SqlRow>* rows) override {
    unique_ = false;
    sqlite3_stmt* stmt = nullptr;
    if (auto it = statements_.find(sql); it != statements_.end()) {
      stmt = it->second;
    } else {
      const std::string text = SqliteSql(sql);
      if (sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &stmt, nullptr) !=
          SQLITE_OK) {
        return Fail();
      }
      statements_[sql] = stmt;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int at = static_cast<int>(i + 1);
      const SqlParam& p = params[i];
      int r = SQLITE_OK;
      switch (p.kind) {
        case SqlParam::Kind::kText:
          r = sqlite3_bind_text(stmt, at, p.data.data(), static_cast<int>(p.data.size()),
                                SQLITE_TRANSIENT);
          break;
        case SqlParam::Kind::kBlob:
          // A zero-length blob is still a blob, never NULL.
          r = sqlite3_bind_blob(stmt, at, p.data.empty() ? "" : p.data.data(),
                                static_cast<int>(p.data.size()), SQLITE_TRANSIENT);
          break;
        case SqlParam::Kind::kInt:
          r = sqlite3_bind_int64(stmt, at, p.number);
          break;
        case SqlParam::Kind::kNull:
          r = sqlite3_bind_null(stmt, at);
          break;
      }
      if (r != SQLITE_OK) return Fail(stmt);
    }
    for (;;) {
      const int r = sqlite3_step(stmt);
      if (r == SQLITE_DONE) break;
      if (r != SQLITE_ROW) return Fail(stmt);
      if (rows == nullptr) continue;
      SqlRow row(static_cast<std::size_t>(sqlite3_column_count(stmt)));
      for (int c = 0; c < static_cast<int>(row.size()); ++c) {
        SqlValue& v = row[static_cast<std::size_t>(c)];
        const int type = sqlite3_column_type(stmt, c);
        if (type == SQLITE_NULL) continue;
        v.null = false;
        const void* data =
            type == SQLITE_BLOB ? sqlite3_column_blob(stmt, c) : sqlite3_column_text(stmt, c);
        const int size = sqlite3_column_bytes(stmt, c);
        if (data != nullptr && size > 0) {
          v.data.assign(static_cast<const char*>(data), static_cast<std::size_t>(size));
        }
      }
      rows->push_back(std::move(row));
    }
    changes_ = sqlite3_changes64(db_);
    sqlite3_reset(stmt);
    return rc::kOk;
  }

  std::int64_t Changes() const override { return changes_; }
  const std::string& Error() const override { return error_; }
  bool UniqueViolation() const override { return unique_; }
  ResultCode BeginWrite() override { return Exec("BEGIN IMMEDIATE", {}, nullptr); }

 private:
  ResultCode Fail(sqlite3_stmt* stmt = nullptr) {
    const int code = sqlite3_extended_errcode(db_);
    unique_ = code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
    error_ = sqlite3_errmsg(db_);
    if (stmt != nullptr) sqlite3_reset(stmt);
    // A statement that failed inside a transaction may leave it open: roll it
    // back so that the next one starts clean (a no-op outside one).
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc::kStoreFailed;
  }

  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*> statements_;
  std::string error_;
  std::int64_t changes_ = 0;
  bool unique_ = false;
};

ResultCode OpenWithFlags(const std::string& path, int flags, std::unique_ptr<SqlConnection>& out,
                         std::string& error) {
  sqlite3* db = nullptr;
  const int r = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (r != SQLITE_OK) {
    error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(r);
    sqlite3_close_v2(db);
    return rc::kStoreFailed;
  }
  // Several krt700 processes share the file: a writer waits for another's
  // transaction instead of failing at once.
  sqlite3_busy_timeout(db, 30000);
  sqlite3_extended_result_codes(db, 1);
  out = std::make_unique<SqliteConnection>(db);
  return rc::kOk;
}

}  // namespace

ResultCode OpenSqlite(const std::string& path, bool create, std::unique_ptr<SqlConnection>& out,
                      std::string& error) {
  return OpenWithFlags(path,
                       SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                       out, error);
}

ResultCode OpenSqliteReadOnly(const std::string& path, std::unique_ptr<SqlConnection>& out,
                              std::string& error) {
  return OpenWithFlags(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                       out, error);
}

ResultCode TuneSqlite(SqlConnection& db) {
  std::vector<SqlRow> rows;
  // WAL: readers never wait for the writer, and a killed process leaves every
  // committed record whole. synchronous=FULL: a commit is on the disk before
  // the probe's record counts as written, also across a power loss.
  if (db.Exec("PRAGMA journal_mode=WAL", {}, &rows) != rc::kOk) return rc::kStoreFailed;
  if (db.Exec("PRAGMA synchronous=FULL", {}, nullptr) != rc::kOk) return rc::kStoreFailed;
  if (db.Exec("PRAGMA foreign_keys=ON", {}, nullptr) != rc::kOk) return rc::kStoreFailed;
  return rc::kOk;
}

}  // namespace krt::records
