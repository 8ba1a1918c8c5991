// The one thing the store needs from a database client: statements with
// bound parameters, in the store's own SQL, each back end with its client
// library (libsqlite3, libpq). Statements are written with $1, $2 ...
// placeholders; the SQLite back end reads them as ?1, ?2 ...
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/result_code.h"

namespace krt::records {

struct SqlParam {
  enum class Kind { kText, kInt, kBlob, kNull };
  Kind kind = Kind::kNull;
  std::string data;
  std::int64_t number = 0;
};
inline SqlParam Text(const std::string& s) { return {SqlParam::Kind::kText, s, 0}; }
inline SqlParam Int(std::int64_t n) { return {SqlParam::Kind::kInt, "", n}; }
inline SqlParam Blob(const std::string& s) { return {SqlParam::Kind::kBlob, s, 0}; }

struct SqlValue {
  bool null = true;
  std::string data;  // text, a number's digits or a blob's bytes
  std::int64_t Int() const;
};
using SqlRow = std::vector<SqlValue>;

class SqlConnection {
 public:
  virtual ~SqlConnection() = default;
  virtual bool IsPostgres() const = 0;
  // Runs one statement; rows (when given) receive what it returns, blobs
  // (bytea) as their bytes.
  virtual ResultCode Exec(const std::string& sql, const std::vector<SqlParam>& params,
                          std::vector<SqlRow>* rows = nullptr) = 0;
  // Rows the last INSERT, UPDATE or DELETE changed.
  virtual std::int64_t Changes() const = 0;
  // The client's text for the last failure (no password in it).
  virtual const std::string& Error() const = 0;
  // The last failure was a uniqueness constraint (the store retries).
  virtual bool UniqueViolation() const = 0;
  // The last failure was the connection: the database went away or never
  // answered (PostgreSQL; always false for a file).
  virtual bool ConnectionLost() const { return false; }
  // Starts a transaction that will write (SQLite takes its write lock at once,
  // so that two writers never deadlock on the upgrade).
  virtual ResultCode BeginWrite() = 0;
};

// Opens an SQLite file: WAL mode, a busy timeout. `create`: the file may be
// made (never its folder). A file of a newer schema is not changed (the
// journal mode is set only after the store has read the version).
ResultCode OpenSqlite(const std::string& path, bool create, std::unique_ptr<SqlConnection>& out,
                      std::string& error);
// Opens an existing SQLite file for reading only: nothing in it can be
// changed through this connection (every write is refused by SQLite).
ResultCode OpenSqliteReadOnly(const std::string& path, std::unique_ptr<SqlConnection>& out,
                              std::string& error);
// SQLite's journal mode and synchronous setting, set once the schema is known.
ResultCode TuneSqlite(SqlConnection& db);

// Connects to PostgreSQL with libpq's keyword/value pairs.
ResultCode OpenPostgres(const std::vector<std::pair<std::string, std::string>>& params,
                        std::unique_ptr<SqlConnection>& out, std::string& error, bool& unreachable);

}  // namespace krt::records
