// The records store: one record a probe and attempt, the address pool of the
// station, the "already done" question and the daily summary, behind one small
// interface with two back ends (an SQLite file, the default; a shared
// PostgreSQL database, with a local journal for the time it cannot be
// reached). Nothing here prints; every failure comes back as a ResultCode with
// a text that names the store (never its password).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/result_code.h"
#include "records/yield.h"

namespace krt {

namespace rc {
inline constexpr ResultCode kStoreFailed = -6001;       // the store refused or failed a request
inline constexpr ResultCode kStoreNewerSchema = -6002;  // written by a newer krt700; untouched
inline constexpr ResultCode kStoreUnreachable = -6003;  // the database does not answer
inline constexpr ResultCode kStoreBadLocation = -6004;  // malformed or refused location
inline constexpr ResultCode kPoolExhausted = -6005;     // no free address left in the range
inline constexpr ResultCode kPoolBadRange = -6006;      // the range or mask does not parse
}  // namespace rc

namespace records {

// One probe and attempt. Times are UTC texts "YYYY-MM-DDTHH:MM:SS.mmmZ"
// (records/time_text.h); the serial number holds the probe's exact bytes.
struct ProbeRecord {
  std::string uuid;
  std::string start_utc;
  std::string end_utc;
  std::string station;
  std::string operator_name;
  std::string tool_version;
  std::string port;     // as the user named it
  std::string adapter;  // the adapter's identity from serial discovery
  std::string command;  // station, update, verify, netsetup, erase
  std::string serial;
  std::string mac;
  std::string loader_before, firmware_before, logic_before;
  std::string loader_after, firmware_after, logic_after;
  std::string firmware_image, firmware_sha256;
  std::string logic_image, logic_sha256;
  std::string ip, mask, gateway;  // the network setup written ("" for none)
  std::string result;             // passed, failed, interrupted, skipped
  std::string failed_step;
  std::string final_status;
  std::string cause;
  std::int64_t duration_ms = 0;
  std::vector<std::string> step_log;  // a failed or interrupted probe's status texts, in order

  // Set by the store when read back.
  std::string local_day;  // the writer's local day of start_utc, "YYYY-MM-DD"
  bool waiting = false;   // in the journal, not yet in the shared database
};

inline constexpr const char* kResults[] = {"passed", "failed", "interrupted", "skipped"};
bool IsResult(const std::string& text);

// What `history` asks for; empty members do not filter.
struct RecordFilter {
  std::optional<std::string> serial;  // exact bytes
  std::optional<std::string> station;
  std::optional<std::string> operator_name;
  std::optional<std::string> result;
  std::optional<std::string> since_utc;  // start_utc >= since
  std::optional<std::string> until_utc;  // start_utc < until
  std::int64_t limit = 0;                // 0: all
};

// One local day and station of the summary.
struct DaySummary {
  std::string day;
  std::string station;
  YieldCounts counts;
  std::int64_t median_ms = 0;  // of the probes that were not skipped
  std::vector<std::pair<std::string, std::int64_t>> top_causes;  // at most three, commonest first
};

// A failure cause: how many failed or interrupted probes gave it, and the
// start of the newest of them.
struct CauseCount {
  std::string cause;
  std::int64_t count = 0;
  std::string last_utc;
};

// An address range of the pool, as the station names it.
struct PoolRange {
  std::string first;
  std::string last;
  std::string mask;
  std::string gateway;  // "" for none
  // "FIRST-LAST", the key allocations are kept under.
  std::string Key() const { return first + "-" + last; }
};

struct PoolEntry {
  std::string serial;
  std::string address;
  std::string range;
  std::string allocated_utc;
};

// The question a station asks before it programs a probe: is there a passed
// record of this serial number with these images and this network setup?
struct DoneQuery {
  std::string serial;
  std::string firmware_sha256;
  std::string logic_sha256;
  std::string ip, mask, gateway;
};

class RecordsStore {
 public:
  virtual ~RecordsStore() = default;

  // The store as the user named it, password left out: "sqlite:/path",
  // "postgresql://user@host:5432/db".
  virtual const std::string& Name() const = 0;
  // Why the last call failed, beginning with the store's name.
  virtual const std::string& Error() const = 0;

  // Writes one record in one transaction; a record whose UUID is stored
  // already is left as it is (kOk), so a record sent twice is stored once.
  virtual ResultCode Write(const ProbeRecord& record) = 0;
  // Many records in one transaction (journal flushes, imports, benchmarks).
  virtual ResultCode WriteMany(const std::vector<ProbeRecord>& records) = 0;
  // The records that pass `filter`, newest first.
  virtual ResultCode Query(const RecordFilter& filter, std::vector<ProbeRecord>& out) = 0;
  // Per local day and station, oldest day first; filter's station, since and
  // until (by day) apply.
  virtual ResultCode Summary(const RecordFilter& filter, std::vector<DaySummary>& out) = 0;

  // Failure causes, commonest first (then by name), at most `limit` (0: all);
  // filter's station, since and until (by day) apply as in Summary, and the
  // newest record of each is looked for in the same station and before until.
  virtual ResultCode Causes(const RecordFilter& filter, std::int64_t limit,
                            std::vector<CauseCount>& out) = 0;

  // The address of `serial` in `range`: the one it holds, else the lowest
  // free one, never the range's network or broadcast address for its mask
  // nor the gateway; in one transaction under a uniqueness constraint.
  virtual ResultCode Allocate(const std::string& serial, const PoolRange& range,
                              std::string& address) = 0;
  virtual ResultCode ListPool(std::vector<PoolEntry>& out) = 0;
  // Frees every allocation of `serial`; `released` says how many.
  virtual ResultCode Release(const std::string& serial, std::int64_t& released) = 0;

  virtual ResultCode AlreadyDone(const DoneQuery& query, bool& done) = 0;

  // Records held in the local journal that the shared database has not
  // taken yet (0 for a store without a journal).
  virtual std::int64_t Waiting() { return 0; }
  // Sends what the journal holds, each record once; kOk when nothing waits.
  virtual ResultCode Flush() { return rc::kOk; }
};

// Where records live by default: $XDG_DATA_HOME/krt700-setup/records.sqlite3
// (~/.local/share/krt700-setup/records.sqlite3).
std::string DefaultRecordsPath();

struct OpenOptions {
  // The local SQLite file a shared store's journal is kept in; "" for the
  // default file.
  std::string journal_path;
  // Reading only (the records dashboard): a missing SQLite file, an empty
  // database or one of a schema without the daily tallies is an error, and
  // nothing is created, migrated or written; a shared database is read
  // directly, in read-only transactions, without the journal.
  bool read_only = false;
};

// Opens the store a location names: "default", "sqlite:PATH",
// "postgresql://..." or "postgres://..." (no password in it: libpq takes it
// from ~/.pgpass, PGPASSFILE or PGPASSWORD). Creates or migrates the schema
// (unless options.read_only).
// A shared database that cannot be reached opens as its journal alone.
ResultCode OpenRecordsStore(const std::string& location, const OpenOptions& options,
                            std::unique_ptr<RecordsStore>& store, std::string& error);

// The location with any password removed, for messages.
std::string DisplayLocation(const std::string& location);

// True for "postgresql://..." and "postgres://...".
bool IsPostgresLocation(const std::string& location);

}  // namespace records
}  // namespace krt
