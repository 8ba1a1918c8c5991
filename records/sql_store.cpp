/*
 * Implements the records store on top of an SqlConnection, with one SQL text for SQLite and
 * PostgreSQL ($n placeholders, and {BLOB} and {INT} tokens that Dialect rewrites). The tables must
 * exist before other calls: Prepare creates or migrates them in one write transaction, while
 * PrepareToRead only checks the version. Every record newly stored through WriteOne is also folded
 * by Tally into per-day and per-station tally tables, so Summary and Causes read small tallies
 * rather than scanning records. The waiting flag marks journal records, read by WaitingRecords and
 * cleared by MarkSent. Allocate hands out pool addresses and retries when another writer wins a
 * uniqueness constraint, and every failure sets error_ through Fail with the store's name first.
 */
#include "records/sql_store.h"

#include <algorithm>
#include <set>

#include "records/time_text.h"
#include "setup/dotted_quad.h"

namespace krt::records {
namespace {

// The record's columns after uuid, in the order of the INSERT and SELECT.
constexpr const char kColumns[] =
    "uuid, start_utc, end_utc, station, operator_name, tool_version, port, adapter, command, "
    "serial, mac, loader_before, firmware_before, logic_before, loader_after, firmware_after, "
    "logic_after, firmware_image, firmware_sha256, logic_image, logic_sha256, ip, mask, gateway, "
    "result, failed_step, final_status, cause, duration_ms, step_log";
// Must equal the names in kColumns and the entries RecordParams returns (30); InsertSql adds two
// more placeholders for local_day and waiting.
constexpr int kColumnCount = 30;

// Each occurrence of a token is replaced, and the search resumes after the inserted text; "{INT}"
// becomes "bigint" on PostgreSQL and "INTEGER" on SQLite.
std::string Dialect(std::string sql, bool postgres) {
  auto replace = [&](const std::string& from, const std::string& to) {
    for (std::size_t at = sql.find(from); at != std::string::npos; at = sql.find(from, at)) {
      sql.replace(at, from.size(), to);
      at += to.size();
    }
  };
  replace("{BLOB}", postgres ? "bytea" : "BLOB");
  replace("{INT}", postgres ? "bigint" : "INTEGER");
  return sql;
}

// Lines are joined with '\n' and SplitLog is the inverse, but a log of one empty line is stored as
// "" and reads back as no lines, and a line containing '\n' reads back as two.
std::string JoinLog(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::vector<std::string> SplitLog(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    // Without a further newline, substr with npos takes the rest; "a\nb" gives "a" and "b", while
    // "a\n" gives "a" and an empty last line.
    out.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The order must follow kColumns. The serial number is bound as a blob so its exact bytes are
// stored, and the step log as one newline-joined text.
std::vector<SqlParam> RecordParams(const ProbeRecord& r) {
  return {Text(r.uuid),
          Text(r.start_utc),
          Text(r.end_utc),
          Text(r.station),
          Text(r.operator_name),
          Text(r.tool_version),
          Text(r.port),
          Text(r.adapter),
          Text(r.command),
          Blob(r.serial),
          Text(r.mac),
          Text(r.loader_before),
          Text(r.firmware_before),
          Text(r.logic_before),
          Text(r.loader_after),
          Text(r.firmware_after),
          Text(r.logic_after),
          Text(r.firmware_image),
          Text(r.firmware_sha256),
          Text(r.logic_image),
          Text(r.logic_sha256),
          Text(r.ip),
          Text(r.mask),
          Text(r.gateway),
          Text(r.result),
          Text(r.failed_step),
          Text(r.final_status),
          Text(r.cause),
          Int(r.duration_ms),
          Text(JoinLog(r.step_log))};
}

// Expects a row from SelectSql: the 28 text columns in kColumns order, then duration_ms, step_log,
// local_day and waiting; any change to the column list must move these indices with it.
ProbeRecord RecordOf(const SqlRow& row) {
  ProbeRecord r;
  std::string* texts[] = {&r.uuid,
                          &r.start_utc,
                          &r.end_utc,
                          &r.station,
                          &r.operator_name,
                          &r.tool_version,
                          &r.port,
                          &r.adapter,
                          &r.command,
                          &r.serial,
                          &r.mac,
                          &r.loader_before,
                          &r.firmware_before,
                          &r.logic_before,
                          &r.loader_after,
                          &r.firmware_after,
                          &r.logic_after,
                          &r.firmware_image,
                          &r.firmware_sha256,
                          &r.logic_image,
                          &r.logic_sha256,
                          &r.ip,
                          &r.mask,
                          &r.gateway,
                          &r.result,
                          &r.failed_step,
                          &r.final_status,
                          &r.cause};
  std::size_t i = 0;
  for (std::string* t : texts) *t = row[i++].data;
  r.duration_ms = row[i++].Int();
  r.step_log = SplitLog(row[i++].data);
  r.local_day = row[i++].data;
  // The journal flag is stored as an integer, 1 for waiting and 0 otherwise.
  r.waiting = row[i++].Int() == 1;
  return r;
}

// Placeholders(1, 3) gives "$1, $2, $3".
std::string Placeholders(int from, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += "$" + std::to_string(from + i);
  }
  return out;
}

// Built once, on first use. ON CONFLICT (uuid) DO NOTHING turns a repeated UUID into a statement
// that changes no row, which WriteOne checks so that a record is tallied only once.
const std::string& InsertSql() {
  static const std::string sql =
      std::string("INSERT INTO records (") + kColumns + ", local_day, waiting) VALUES (" +
      Placeholders(1, kColumnCount + 2) + ") ON CONFLICT (uuid) DO NOTHING";
  return sql;
}

const std::string& SelectSql() {
  static const std::string sql =
      std::string("SELECT ") + kColumns + ", local_day, waiting FROM records";
  return sql;
}

}  // namespace

// The statements of schema 1. The pool constraints give a serial number one address per range key
// and give each numeric address to one serial number across all ranges; Allocate relies on both
// when it retries after a uniqueness violation.
std::vector<std::string> SchemaStatementsV1(bool postgres) {
  const char* const statements[] = {
      "CREATE TABLE records ("
      " uuid TEXT PRIMARY KEY, start_utc TEXT NOT NULL, end_utc TEXT NOT NULL,"
      " station TEXT NOT NULL, operator_name TEXT NOT NULL, tool_version TEXT NOT NULL,"
      " port TEXT NOT NULL, adapter TEXT NOT NULL, command TEXT NOT NULL,"
      " serial {BLOB} NOT NULL, mac TEXT NOT NULL,"
      " loader_before TEXT NOT NULL, firmware_before TEXT NOT NULL, logic_before TEXT NOT NULL,"
      " loader_after TEXT NOT NULL, firmware_after TEXT NOT NULL, logic_after TEXT NOT NULL,"
      " firmware_image TEXT NOT NULL, firmware_sha256 TEXT NOT NULL,"
      " logic_image TEXT NOT NULL, logic_sha256 TEXT NOT NULL,"
      " ip TEXT NOT NULL, mask TEXT NOT NULL, gateway TEXT NOT NULL,"
      " result TEXT NOT NULL, failed_step TEXT NOT NULL, final_status TEXT NOT NULL,"
      " cause TEXT NOT NULL, duration_ms {INT} NOT NULL, step_log TEXT NOT NULL,"
      " waiting {INT} NOT NULL DEFAULT 0)",
      "CREATE INDEX records_start ON records (start_utc)",
      "CREATE INDEX records_serial ON records (serial, result)",
      // One address a serial number and range; one serial number an address.
      "CREATE TABLE pool ("
      " serial {BLOB} NOT NULL, range_key TEXT NOT NULL, address TEXT NOT NULL,"
      " address_value {INT} NOT NULL, allocated_utc TEXT NOT NULL,"
      " UNIQUE (serial, range_key), UNIQUE (address_value))",
  };
  std::vector<std::string> out;
  // Each statement gets the column types of the target database.
  for (const char* s : statements) out.push_back(Dialect(s, postgres));
  return out;
}

SqlStore::SqlStore(std::unique_ptr<SqlConnection> db, std::string name)
    : db_(std::move(db)), name_(std::move(name)) {}

// A statement failed: the client's text follows.
ResultCode SqlStore::Fail(const std::string& what) {
  // The store's name comes first, so a message from either back end says which store failed.
  error_ = "records store " + name_ + ": " + what;
  if (!db_->Error().empty()) error_ += ": " + db_->Error();
  // A lost connection is reported as kStoreUnreachable, so callers can tell a database that went
  // away from one that refused the request.
  return db_->ConnectionLost() ? rc::kStoreUnreachable : rc::kStoreFailed;
}

// Refused by the store itself: no client text.
ResultCode SqlStore::Fail(ResultCode code, const std::string& what) {
  error_ = "records store " + name_ + ": " + what;
  return code;
}

ResultCode SqlStore::Commit() {
  if (db_->Exec("COMMIT", {}) != rc::kOk) return Fail("cannot commit");
  return rc::kOk;
}

ResultCode SqlStore::SchemaVersion(int& version) {
  std::vector<SqlRow> rows;
  if (!db_->IsPostgres()) {
    if (db_->Exec("PRAGMA user_version", {}, &rows) != rc::kOk || rows.empty()) {
      return Fail("cannot read the schema version");
    }
    version = static_cast<int>(rows[0][0].Int());
    return rc::kOk;
  }
  // to_regclass tests whether the version table exists, so a fresh PostgreSQL database reads as
  // version 0 instead of failing on a missing table.
  if (db_->Exec("SELECT to_regclass('krt700_schema') IS NOT NULL", {}, &rows) != rc::kOk ||
      rows.empty()) {
    return Fail("cannot read the schema version");
  }
  version = 0;
  // libpq returns a boolean as the text "t" or "f".
  if (rows[0][0].data != "t") return rc::kOk;
  rows.clear();
  // coalesce makes an empty version table read as 0.
  if (db_->Exec("SELECT coalesce(max(version), 0) FROM krt700_schema", {}, &rows) != rc::kOk ||
      rows.empty()) {
    return Fail("cannot read the schema version");
  }
  version = static_cast<int>(rows[0][0].Int());
  return rc::kOk;
}

ResultCode SqlStore::Prepare() {
  int version = 0;
  if (const ResultCode r = SchemaVersion(version); r != rc::kOk) return r;
  // The newer-schema check runs before TuneSqlite, so a file written by a newer krt700 is never
  // changed, not even its journal mode.
  if (version > kSchemaVersion) {
    return Fail(rc::kStoreNewerSchema, "written by a newer krt700 (schema " +
                                           std::to_string(version) + ", this one knows " +
                                           std::to_string(kSchemaVersion) + "); left unchanged");
  }
  if (!db_->IsPostgres() && TuneSqlite(*db_) != rc::kOk) {
    return Fail("cannot set WAL mode");
  }
  // A current schema needs no transaction; only an older one is migrated below.
  if (version == kSchemaVersion) return rc::kOk;

  if (db_->BeginWrite() != rc::kOk) return Fail("cannot begin the schema migration");
  if (db_->IsPostgres()) {
    // Two stations starting at once: one migrates, the other waits and then
    // finds the schema current.
    if (db_->Exec("SELECT pg_advisory_xact_lock(700021)", {}) != rc::kOk) {
      return Fail("cannot lock the schema");
    }
  }
  // Read again under the lock: if stations A and B both saw schema 1, and A migrated and committed
  // while B waited, B now reads the current version, Migrate adds nothing and B only rewrites the
  // same version number.
  if (const ResultCode r = SchemaVersion(version); r != rc::kOk) return r;
  if (version > kSchemaVersion) {
    db_->Exec("ROLLBACK", {});
    return Fail(rc::kStoreNewerSchema, "written by a newer krt700; left unchanged");
  }
  // A failed migration is rolled back, leaving the schema as it was before.
  if (const ResultCode r = Migrate(version); r != rc::kOk) {
    db_->Exec("ROLLBACK", {});
    return r;
  }
  if (db_->IsPostgres()) {
    // The PostgreSQL version table holds exactly one row: it is emptied and then refilled inside
    // the same transaction as the migration.
    if (db_->Exec("CREATE TABLE IF NOT EXISTS krt700_schema (version integer NOT NULL)", {}) !=
            rc::kOk ||
        db_->Exec("DELETE FROM krt700_schema", {}) != rc::kOk ||
        db_->Exec("INSERT INTO krt700_schema (version) VALUES ($1)", {Int(kSchemaVersion)}) !=
            rc::kOk) {
      return Fail("cannot write the schema version");
    }
  } else if (db_->Exec("PRAGMA user_version = " + std::to_string(kSchemaVersion), {}) != rc::kOk) {
    return Fail("cannot write the schema version");
  }
  return Commit();
}

// Checks only, starting no transaction and setting no SQLite tuning, so a read-only connection can
// use it.
ResultCode SqlStore::PrepareToRead() {
  int version = 0;
  if (const ResultCode r = SchemaVersion(version); r != rc::kOk) return r;
  if (version > kSchemaVersion) {
    return Fail(rc::kStoreNewerSchema, "written by a newer krt700 (schema " +
                                           std::to_string(version) + ", this one knows " +
                                           std::to_string(kSchemaVersion) + "); left unchanged");
  }
  // Version 0 means neither the version table nor the SQLite user_version was ever written, so
  // there is nothing to read.
  if (version == 0) return Fail(rc::kStoreFailed, "holds no records (no krt700 schema in it)");
  if (version < kOldestReadableSchema) {
    return Fail(rc::kStoreFailed, "schema " + std::to_string(version) +
                                      " has no daily tallies; krt700 history brings it up to date");
  }
  return rc::kOk;
}

// The steps build on one another: from 0 all three run, from 1 the steps to 2 and 3, from 2 only
// the index of schema 3. It runs inside Prepare's transaction.
ResultCode SqlStore::Migrate(int from) {
  const bool pg = db_->IsPostgres();
  if (from < 1) {
    for (const std::string& sql : SchemaStatementsV1(pg)) {
      if (db_->Exec(sql, {}) != rc::kOk) return Fail("cannot create the schema");
    }
  }
  if (from < 2) {
    const char* const statements[] = {
        "ALTER TABLE records ADD COLUMN local_day TEXT NOT NULL DEFAULT ''",
        "CREATE INDEX records_day ON records (serial, local_day, station)",
        "CREATE INDEX records_station ON records (station, start_utc)",
        "CREATE INDEX records_waiting ON records (waiting)",
        "CREATE TABLE day_tally ("
        " local_day TEXT NOT NULL, station TEXT NOT NULL,"
        " probes {INT} NOT NULL, passed {INT} NOT NULL, failed {INT} NOT NULL,"
        " interrupted {INT} NOT NULL, skipped {INT} NOT NULL, tried {INT} NOT NULL,"
        " first_pass {INT} NOT NULL, PRIMARY KEY (local_day, station))",
        // Probe times in tenths of a second, for the median.
        "CREATE TABLE duration_tally ("
        " local_day TEXT NOT NULL, station TEXT NOT NULL, tenths {INT} NOT NULL,"
        " n {INT} NOT NULL, PRIMARY KEY (local_day, station, tenths))",
        "CREATE TABLE cause_tally ("
        " local_day TEXT NOT NULL, station TEXT NOT NULL, cause TEXT NOT NULL,"
        " n {INT} NOT NULL, PRIMARY KEY (local_day, station, cause))",
    };
    for (const char* sql : statements) {
      if (db_->Exec(Dialect(sql, pg), {}) != rc::kOk) return Fail("cannot migrate to schema 2");
    }
    // The records schema 1 holds get their day and are counted, oldest
    // first, as they would have been when written.
    std::vector<SqlRow> rows;
    // SelectSql reads local_day and waiting, so this read works only after the ALTER above has
    // added local_day.
    if (db_->Exec(SelectSql() + " ORDER BY start_utc, uuid", {}, &rows) != rc::kOk) {
      return Fail("cannot read the records to migrate");
    }
    // Tally's first-attempt lookup matches on local_day, and records not yet reached still hold
    // the default '', so walking in start order makes the oldest attempt of a day the one counted
    // as first.
    for (const SqlRow& row : rows) {
      const ProbeRecord r = RecordOf(row);
      const std::string day = LocalDayOf(r.start_utc);
      if (db_->Exec("UPDATE records SET local_day = $1 WHERE uuid = $2",
                    {Text(day), Text(r.uuid)}) != rc::kOk) {
        return Fail("cannot migrate a record");
      }
      if (const ResultCode t = Tally(r, day); t != rc::kOk) return t;
    }
  }
  if (from < 3) {
    // The newest record of a cause, found without reading every record.
    if (db_->Exec("CREATE INDEX records_cause ON records (cause, start_utc)", {}) != rc::kOk) {
      return Fail("cannot migrate to schema 3");
    }
  }
  return rc::kOk;
}

// Adds one record to the tallies of its local day and station; the caller holds the write
// transaction, so the record and its counts commit or roll back together.
ResultCode SqlStore::Tally(const ProbeRecord& r, const std::string& day) {
  bool first = false;
  if (r.result != "skipped") {
    std::vector<SqlRow> rows;
    // Another attempt of the serial number this day at this station, stored
    // before this one (records come in the order they were made). Only
    // equalities, so that the lookup stays on the (serial, day, station)
    // index however many records the store holds.
    if (db_->Exec("SELECT 1 FROM records WHERE serial = $1 AND local_day = $2 AND station = $3"
                  " AND result <> 'skipped' AND uuid <> $4 LIMIT 1",
                  {Blob(r.serial), Text(day), Text(r.station), Text(r.uuid)}, &rows) != rc::kOk) {
      return Fail("cannot count the record");
    }
    // With no earlier non-skipped attempt of this serial number on that day and station, this one
    // is the first attempt; a skipped record never counts as first.
    first = rows.empty();
  }
  YieldCounts d;
  // d holds the counts of this one record, and the upsert below adds them to the day's row,
  // creating the row on the day's first record.
  CountAttempt(d, r.result, first);
  if (db_->Exec("INSERT INTO day_tally (local_day, station, probes, passed, failed, interrupted,"
                " skipped, tried, first_pass) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)"
                " ON CONFLICT (local_day, station) DO UPDATE SET"
                " probes = day_tally.probes + excluded.probes,"
                " passed = day_tally.passed + excluded.passed,"
                " failed = day_tally.failed + excluded.failed,"
                " interrupted = day_tally.interrupted + excluded.interrupted,"
                " skipped = day_tally.skipped + excluded.skipped,"
                " tried = day_tally.tried + excluded.tried,"
                " first_pass = day_tally.first_pass + excluded.first_pass",
                {Text(day), Text(r.station), Int(d.probes), Int(d.passed), Int(d.failed),
                 Int(d.interrupted), Int(d.skipped), Int(d.tried), Int(d.first_pass)}) != rc::kOk) {
    return Fail("cannot count the record");
  }
  if (r.result != "skipped") {
    // Rounded to the nearest tenth of a second and never below zero: 1234 ms gives (1234+50)/100 =
    // 12 tenths, 1250 ms gives 13, and -500 ms gives -4, clamped to 0.
    const std::int64_t tenths = std::max<std::int64_t>(0, (r.duration_ms + 50) / 100);
    if (db_->Exec("INSERT INTO duration_tally (local_day, station, tenths, n)"
                  " VALUES ($1, $2, $3, 1) ON CONFLICT (local_day, station, tenths)"
                  " DO UPDATE SET n = duration_tally.n + 1",
                  {Text(day), Text(r.station), Int(tenths)}) != rc::kOk) {
      return Fail("cannot count the record");
    }
  }
  // Causes are counted only for failed or interrupted records that give a non-empty cause.
  if ((r.result == "failed" || r.result == "interrupted") && !r.cause.empty()) {
    if (db_->Exec("INSERT INTO cause_tally (local_day, station, cause, n)"
                  " VALUES ($1, $2, $3, 1) ON CONFLICT (local_day, station, cause)"
                  " DO UPDATE SET n = cause_tally.n + 1",
                  {Text(day), Text(r.station), Text(r.cause)}) != rc::kOk) {
      return Fail("cannot count the record");
    }
  }
  return rc::kOk;
}

ResultCode SqlStore::WriteOne(const ProbeRecord& r, bool waiting) {
  // Each check runs before any SQL, so a refused record changes nothing; the callers then roll
  // back the rest of their batch.
  if (r.uuid.empty()) return Fail(rc::kStoreFailed, "a record without a UUID");
  if (!IsResult(r.result)) return Fail(rc::kStoreFailed, "a record without a result");
  const std::string day = LocalDayOf(r.start_utc);
  // LocalDayOf gives "" for a start time that does not parse, and such a record would never land
  // in any day's tally.
  if (day.empty()) return Fail(rc::kStoreFailed, "a record whose start time does not parse");
  std::vector<SqlParam> params = RecordParams(r);
  params.push_back(Text(day));
  params.push_back(Int(waiting ? 1 : 0));
  if (db_->Exec(InsertSql(), params) != rc::kOk) return Fail("cannot write the record");
  // Stored already (sent twice, or a journal flushed again): counted once.
  if (db_->Changes() == 0) return rc::kOk;
  return Tally(r, day);
}

ResultCode SqlStore::Write(const ProbeRecord& record) {
  // A single record goes through the same one-transaction path as a batch.
  return WriteMany(std::vector<ProbeRecord>{record});
}

ResultCode SqlStore::WriteMany(const std::vector<ProbeRecord>& records) {
  if (db_->BeginWrite() != rc::kOk) return Fail("cannot begin writing");
  for (const ProbeRecord& r : records) {
    // Records written here are not waiting, since they went straight to this store.
    if (const ResultCode code = WriteOne(r, false); code != rc::kOk) {
      // One refused or failed record rolls back the whole batch, so none of it is stored.
      db_->Exec("ROLLBACK", {});
      return code;
    }
  }
  return Commit();
}

// The same as a one-record write, but the record is flagged as waiting: held in the journal until
// the shared database takes it.
ResultCode SqlStore::WriteWaiting(const ProbeRecord& record) {
  if (db_->BeginWrite() != rc::kOk) return Fail("cannot begin writing");
  if (const ResultCode code = WriteOne(record, true); code != rc::kOk) {
    db_->Exec("ROLLBACK", {});
    return code;
  }
  return Commit();
}

ResultCode SqlStore::WaitingRecords(std::vector<ProbeRecord>& out) {
  std::vector<SqlRow> rows;
  // Oldest first, the order in which the records were made; rows are appended to out, which is not
  // cleared.
  if (db_->Exec(SelectSql() + " WHERE waiting = 1 ORDER BY start_utc, uuid", {}, &rows) !=
      rc::kOk) {
    return Fail("cannot read the journal");
  }
  for (const SqlRow& row : rows) out.push_back(RecordOf(row));
  return rc::kOk;
}

ResultCode SqlStore::MarkSent(const std::vector<ProbeRecord>& records) {
  if (db_->BeginWrite() != rc::kOk) return Fail("cannot begin writing");
  for (const ProbeRecord& r : records) {
    // Only the flag changes; the record was already tallied when it was written.
    if (db_->Exec("UPDATE records SET waiting = 0 WHERE uuid = $1", {Text(r.uuid)}) != rc::kOk) {
      return Fail("cannot mark a record sent");
    }
  }
  return Commit();
}

std::int64_t SqlStore::Waiting() {
  std::vector<SqlRow> rows;
  if (db_->Exec("SELECT count(*) FROM records WHERE waiting = 1", {}, &rows) != rc::kOk ||
      rows.empty()) {
    // A failed count also reads as 0.
    return 0;
  }
  return rows[0][0].Int();
}

ResultCode SqlStore::Query(const RecordFilter& f, std::vector<ProbeRecord>& out) {
  std::string sql = SelectSql();
  std::vector<SqlParam> params;
  // Each set filter member appends its condition and a placeholder numbered by the parameters so
  // far; station and result give " WHERE station = $1 AND result = $2".
  auto where = [&](const std::string& condition, SqlParam value) {
    sql += params.empty() ? " WHERE " : " AND ";
    params.push_back(std::move(value));
    sql += condition + " $" + std::to_string(params.size());
  };
  // Serial numbers are stored as blobs, so the filter is bound as a blob to compare the exact
  // bytes.
  if (f.serial) where("serial =", Blob(*f.serial));
  if (f.station) where("station =", Text(*f.station));
  if (f.operator_name) where("operator_name =", Text(*f.operator_name));
  if (f.result) where("result =", Text(*f.result));
  if (f.since_utc) where("start_utc >=", Text(*f.since_utc));
  if (f.until_utc) where("start_utc <", Text(*f.until_utc));
  // uuid breaks ties between equal start times, so the order is the same on every read.
  sql += " ORDER BY start_utc DESC, uuid DESC";
  if (f.limit > 0) {
    params.push_back(Int(f.limit));
    // The limit is bound as a parameter too, numbered after the filter values.
    sql += " LIMIT $" + std::to_string(params.size());
  }
  std::vector<SqlRow> rows;
  if (db_->Exec(sql, params, &rows) != rc::kOk) return Fail("cannot read the records");
  for (const SqlRow& row : rows) out.push_back(RecordOf(row));
  return rc::kOk;
}

ResultCode SqlStore::Summary(const RecordFilter& f, std::vector<DaySummary>& out) {
  std::string sql =
      "SELECT local_day, station, probes, passed, failed, interrupted, skipped, tried, first_pass"
      " FROM day_tally";
  std::vector<SqlParam> params;
  auto where = [&](const std::string& condition, const std::string& value) {
    sql += params.empty() ? " WHERE " : " AND ";
    params.push_back(Text(value));
    sql += condition + " $" + std::to_string(params.size());
  };
  if (f.station) where("station =", *f.station);
  // Tallies are kept per local day, so the time bounds are turned into days: since into its own
  // local day.
  if (f.since_utc) where("local_day >=", LocalDayOf(*f.since_utc));
  if (f.until_utc) {
    // The day of the last instant before `until`.
    if (const auto until = ParseUtcText(*f.until_utc)) {
      where("local_day <=", LocalDayOf(UtcText(*until - std::chrono::milliseconds(1))));
    }
  }
  sql += " ORDER BY local_day, station";
  std::vector<SqlRow> rows;
  if (db_->Exec(sql, params, &rows) != rc::kOk) return Fail("cannot read the summary");
  for (const SqlRow& row : rows) {
    DaySummary s;
    s.day = row[0].data;
    s.station = row[1].data;
    s.counts.probes = row[2].Int();
    s.counts.passed = row[3].Int();
    s.counts.failed = row[4].Int();
    s.counts.interrupted = row[5].Int();
    s.counts.skipped = row[6].Int();
    s.counts.tried = row[7].Int();
    s.counts.first_pass = row[8].Int();
    std::vector<SqlRow> durations;
    // The durations of one day and station, in tenths of a second, with how many probes took each.
    if (db_->Exec("SELECT tenths, n FROM duration_tally WHERE local_day = $1 AND station = $2"
                  " ORDER BY tenths",
                  {Text(s.day), Text(s.station)}, &durations) != rc::kOk) {
      return Fail("cannot read the summary");
    }
    std::int64_t total = 0;
    for (const SqlRow& d : durations) total += d[1].Int();
    if (total > 0) {
      // The median: the middle value, or the mean of the two middle ones.
      const std::int64_t low = (total - 1) / 2;
      const std::int64_t high = total / 2;
      std::int64_t seen = 0;
      std::int64_t low_value = -1;
      std::int64_t high_value = -1;
      for (const SqlRow& d : durations) {
        const std::int64_t n = d[1].Int();
        // A value is taken once the running count passes the wanted index; -1 marks an index not
        // found yet.
        if (low_value < 0 && low < seen + n) low_value = d[0].Int();
        if (high_value < 0 && high < seen + n) high_value = d[0].Int();
        seen += n;
      }
      // Tenths are turned into milliseconds before halving: middle values of 12 and 15 give 2700/2
      // = 1350 ms.
      s.median_ms = (low_value + high_value) * 100 / 2;
    }
    std::vector<SqlRow> causes;
    // At most three causes, the commonest first, and ties ordered by cause text.
    if (db_->Exec("SELECT cause, n FROM cause_tally WHERE local_day = $1 AND station = $2"
                  " ORDER BY n DESC, cause LIMIT 3",
                  {Text(s.day), Text(s.station)}, &causes) != rc::kOk) {
      return Fail("cannot read the summary");
    }
    for (const SqlRow& c : causes) s.top_causes.emplace_back(c[0].data, c[1].Int());
    out.push_back(std::move(s));
  }
  return rc::kOk;
}

ResultCode SqlStore::Causes(const RecordFilter& f, std::int64_t limit,
                            std::vector<CauseCount>& out) {
  // Counts are summed over every day and station that the filter lets through, one row per cause.
  std::string sql = "SELECT cause, sum(n) AS total FROM cause_tally";
  std::vector<SqlParam> params;
  auto where = [&](const std::string& condition, const std::string& value) {
    sql += params.empty() ? " WHERE " : " AND ";
    params.push_back(Text(value));
    sql += condition + " $" + std::to_string(params.size());
  };
  if (f.station) where("station =", *f.station);
  if (f.since_utc) where("local_day >=", LocalDayOf(*f.since_utc));
  if (f.until_utc) {
    if (const auto until = ParseUtcText(*f.until_utc)) {
      where("local_day <=", LocalDayOf(UtcText(*until - std::chrono::milliseconds(1))));
    }
  }
  sql += " GROUP BY cause ORDER BY total DESC, cause";
  if (limit > 0) {
    params.push_back(Int(limit));
    sql += " LIMIT $" + std::to_string(params.size());
  }
  std::vector<SqlRow> rows;
  if (db_->Exec(sql, params, &rows) != rc::kOk) return Fail("cannot read the causes");
  for (const SqlRow& row : rows) {
    CauseCount c;
    c.cause = row[0].data;
    c.count = row[1].Int();
    // The newest failed or interrupted record with the cause: one walk down
    // the (cause, start_utc) index from its newest end.
    std::string last =
        "SELECT start_utc FROM records WHERE cause = $1"
        " AND result IN ('failed', 'interrupted')";
    std::vector<SqlParam> last_params = {Text(c.cause)};
    // Only station and until narrow this lookup; since is not applied, so the newest record of a
    // cause may start before the range whose counts were summed.
    if (f.station) {
      last_params.push_back(Text(*f.station));
      last += " AND station = $" + std::to_string(last_params.size());
    }
    if (f.until_utc) {
      last_params.push_back(Text(*f.until_utc));
      last += " AND start_utc < $" + std::to_string(last_params.size());
    }
    last += " ORDER BY start_utc DESC LIMIT 1";
    std::vector<SqlRow> newest;
    if (db_->Exec(last, last_params, &newest) != rc::kOk) return Fail("cannot read the causes");
    // last_utc stays empty when no record with the cause passes these conditions.
    if (!newest.empty()) c.last_utc = newest[0][0].data;
    out.push_back(std::move(c));
  }
  return rc::kOk;
}

ResultCode SqlStore::Allocate(const std::string& serial, const PoolRange& range,
                              std::string& address) {
  // ParseDottedQuad gives -1 for text it cannot read; casting through uint32 to int64 makes
  // addresses with a high first byte positive, so the numeric order below follows the address
  // order.
  const std::int64_t first = static_cast<std::uint32_t>(ParseDottedQuad(range.first));
  const std::int64_t last = static_cast<std::uint32_t>(ParseDottedQuad(range.last));
  const std::int32_t mask_value = ParseDottedQuad(range.mask);
  if (ParseDottedQuad(range.first) == -1 || ParseDottedQuad(range.last) == -1 || first > last) {
    return Fail(rc::kPoolBadRange, "the address range " + range.Key() + " does not parse");
  }
  // At most 65536 addresses, which bounds the scan for a free one.
  if (last - first > 65535) {
    return Fail(rc::kPoolBadRange, "the address range " + range.Key() + " spans more than a /16");
  }
  const std::uint32_t mask =
      mask_value == -1 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(mask_value);
  if (mask_value == -1 && range.mask != "255.255.255.255") {
    return Fail(rc::kPoolBadRange, "the subnet mask '" + range.mask + "' does not parse");
  }
  const std::int32_t gateway_value = range.gateway.empty() ? -1 : ParseDottedQuad(range.gateway);
  // Under a /24 mask host_bits is 0xFF, so addresses ending in 0 or 255 are skipped; an all-ones
  // mask leaves no host bits and excludes neither.
  const std::uint32_t host_bits = ~mask;
  auto usable = [&](std::uint32_t a) {
    // Neither the network nor the broadcast address of the subnet it lies in,
    // nor the gateway.
    if (host_bits != 0 && ((a & host_bits) == 0 || (a & host_bits) == host_bits)) return false;
    return gateway_value == -1 || a != static_cast<std::uint32_t>(gateway_value);
  };
  // Each attempt is its own transaction, and at most 20 are made before giving up.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (db_->BeginWrite() != rc::kOk) return Fail("cannot begin the allocation");
    std::vector<SqlRow> rows;
    if (db_->Exec("SELECT address FROM pool WHERE serial = $1 AND range_key = $2",
                  {Blob(serial), Text(range.Key())}, &rows) != rc::kOk) {
      return Fail("cannot read the address pool");
    }
    // A serial number that already holds an address in this range key gets that address again.
    if (!rows.empty()) {
      address = rows[0][0].data;
      return Commit();
    }
    // Taken addresses are gathered from every range key, because each numeric address may belong
    // to one serial number only.
    if (db_->Exec("SELECT address_value FROM pool WHERE address_value BETWEEN $1 AND $2"
                  " ORDER BY address_value",
                  {Int(first), Int(last)}, &rows) != rc::kOk) {
      return Fail("cannot read the address pool");
    }
    std::set<std::int64_t> taken;
    for (const SqlRow& row : rows) taken.insert(row[0].Int());
    std::int64_t chosen = -1;
    // The lowest address in the range that is free and usable is chosen.
    for (std::int64_t a = first; a <= last; ++a) {
      if (!taken.count(a) && usable(static_cast<std::uint32_t>(a))) {
        chosen = a;
        break;
      }
    }
    if (chosen < 0) {
      db_->Exec("ROLLBACK", {});
      return Fail(rc::kPoolExhausted, "address pool exhausted (" + range.Key() + ")");
    }
    const auto a = static_cast<std::uint32_t>(chosen);
    // Turned back into dotted text, highest byte first.
    address = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
              std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
    if (db_->Exec("INSERT INTO pool (serial, range_key, address, address_value, allocated_utc)"
                  " VALUES ($1, $2, $3, $4, $5)",
                  {Blob(serial), Text(range.Key()), Text(address), Int(chosen),
                   Text(NowUtcText())}) != rc::kOk) {
      // Another station took the address (or gave this serial one) first:
      // look again.
      if (db_->UniqueViolation()) continue;
      return Fail("cannot allocate an address");
    }
    return Commit();
  }
  // Reached only after 20 attempts that each lost to a uniqueness conflict.
  return Fail(rc::kStoreFailed, "cannot allocate an address: too many conflicts");
}

ResultCode SqlStore::ListPool(std::vector<PoolEntry>& out) {
  std::vector<SqlRow> rows;
  // Entries of all ranges together, in numeric address order.
  if (db_->Exec("SELECT serial, address, range_key, allocated_utc FROM pool"
                " ORDER BY address_value",
                {}, &rows) != rc::kOk) {
    return Fail("cannot read the address pool");
  }
  for (const SqlRow& row : rows) {
    out.push_back({row[0].data, row[1].data, row[2].data, row[3].data});
  }
  return rc::kOk;
}

ResultCode SqlStore::Release(const std::string& serial, std::int64_t& released) {
  // Every range's allocation of the serial number goes at once, and Changes gives how many rows
  // were deleted.
  if (db_->Exec("DELETE FROM pool WHERE serial = $1", {Blob(serial)}) != rc::kOk) {
    return Fail("cannot release the address");
  }
  released = db_->Changes();
  return rc::kOk;
}

ResultCode SqlStore::AlreadyDone(const DoneQuery& q, bool& done) {
  std::vector<SqlRow> rows;
  // All six values must match exactly: an empty logic digest or IP matches only records that hold
  // the same empty text.
  if (db_->Exec("SELECT 1 FROM records WHERE serial = $1 AND result = 'passed'"
                " AND firmware_sha256 = $2 AND logic_sha256 = $3 AND ip = $4 AND mask = $5"
                " AND gateway = $6 LIMIT 1",
                {Blob(q.serial), Text(q.firmware_sha256), Text(q.logic_sha256), Text(q.ip),
                 Text(q.mask), Text(q.gateway)},
                &rows) != rc::kOk) {
    return Fail("cannot look up the probe");
  }
  done = !rows.empty();
  return rc::kOk;
}

}  // namespace krt::records
