// Opening a store from its location: "default", "sqlite:PATH" or a
// PostgreSQL URL.
#ifndef _WIN32
#include <libpq-fe.h>
#endif

#include <cstdlib>
#include <filesystem>

#ifndef _WIN32
#include "records/journal_store.h"
#endif
#include "records/records_store.h"
#include "records/sql_store.h"
#ifdef _WIN32
#include "platform/wide_text.h"
#endif

namespace krt::records {
namespace {

// rfind starting at position 0 can only match at position 0, so this is true exactly when s begins
// with prefix.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Paths are UTF-8; on Windows they reach the file system as wide text, so
// that a folder outside the ANSI code page is found.
std::filesystem::path FsPath(const std::string& path) {
#ifdef _WIN32
  // Converting the UTF-8 text to UTF-16 keeps std::filesystem on Windows from reading the narrow
  // string in the ANSI code page.
  return std::filesystem::path(WideText(path));
#else
  return std::filesystem::path(path);
#endif
}

std::string FolderOf(const std::string& path) {
  // A bare file name has an empty parent, which becomes "."; for example, "/data/r.sqlite3" gives
  // "/data". On Windows the folder goes back to UTF-8 through wstring, so non-ANSI names survive.
  const std::filesystem::path folder = FsPath(path).parent_path();
#ifdef _WIN32
  return folder.empty() ? "." : Utf8Text(folder.wstring());
#else
  return folder.empty() ? "." : folder.string();
#endif
}

ResultCode OpenSqliteStore(const std::string& path, std::unique_ptr<SqlStore>& out,
                           std::string& error) {
  const std::string name = "sqlite:" + path;
  std::error_code ec;
  // With the error_code overload, a filesystem error reads as "not a folder" instead of throwing.
  // The folder is only checked here, never made.
  if (!std::filesystem::is_directory(FsPath(FolderOf(path)), ec)) {
    error = "records store " + name + ": the folder " + FolderOf(path) + " does not exist";
    return rc::kStoreFailed;
  }
  std::unique_ptr<SqlConnection> db;
  std::string why;
  if (OpenSqlite(path, true, db, why) != rc::kOk) {
    error = "records store " + name + ": cannot open: " + why;
    return rc::kStoreFailed;
  }
  auto store = std::make_unique<SqlStore>(std::move(db), name);
  // The store takes the connection, but out receives it only after Prepare succeeds, so out is
  // untouched on every failure.
  if (const ResultCode r = store->Prepare(); r != rc::kOk) {
    error = store->Error();
    return r;
  }
  out = std::move(store);
  return rc::kOk;
}

// An existing file, read only: neither the file nor its schema is made.
ResultCode OpenSqliteToRead(const std::string& path, std::unique_ptr<RecordsStore>& out,
                            std::string& error) {
  const std::string name = "sqlite:" + path;
  std::error_code ec;
  // Only an existing regular file passes, so a missing file fails here instead of being created by
  // the open.
  if (!std::filesystem::is_regular_file(FsPath(path), ec)) {
    error = "records store " + name + ": no such file";
    return rc::kStoreFailed;
  }
  std::unique_ptr<SqlConnection> db;
  std::string why;
  if (OpenSqliteReadOnly(path, db, why) != rc::kOk) {
    error = "records store " + name + ": cannot open: " + why;
    return rc::kStoreFailed;
  }
  auto store = std::make_unique<SqlStore>(std::move(db), name);
  if (const ResultCode r = store->PrepareToRead(); r != rc::kOk) {
    error = store->Error();
    return r;
  }
  out = std::move(store);
  return rc::kOk;
}

// The default file's folder is made when missing; a folder the user named
// is not.
ResultCode OpenDefault(const std::string& path, std::unique_ptr<SqlStore>& out,
                       std::string& error) {
  std::error_code ec;
  // The error is ignored: a folder that could not be made shows up as the folder check failing in
  // OpenSqliteStore.
  std::filesystem::create_directories(FsPath(FolderOf(path)), ec);
  return OpenSqliteStore(path, out, error);
}

}  // namespace

ResultCode OpenRecordsStore(const std::string& location, const OpenOptions& options,
                            std::unique_ptr<RecordsStore>& store, std::string& error) {
  // The read-only case is tested first, so a reader never creates the default folder or file.
  if (options.read_only && (location.empty() || location == "default")) {
    return OpenSqliteToRead(DefaultRecordsPath(), store, error);
  }
  if (location.empty() || location == "default") {
    std::unique_ptr<SqlStore> s;
    if (const ResultCode r = OpenDefault(DefaultRecordsPath(), s, error); r != rc::kOk) return r;
    store = std::move(s);
    return rc::kOk;
  }
  if (StartsWith(location, "sqlite:")) {
    // 7 is the length of "sqlite:", so "sqlite:/tmp/r.db" yields "/tmp/r.db".
    const std::string path = location.substr(7);
    if (path.empty()) {
      error = "records location 'sqlite:' names no file (sqlite:PATH)";
      return rc::kStoreBadLocation;
    }
    if (options.read_only) return OpenSqliteToRead(path, store, error);
    std::unique_ptr<SqlStore> s;
    if (const ResultCode r = OpenSqliteStore(path, s, error); r != rc::kOk) return r;
    store = std::move(s);
    return rc::kOk;
  }
  if (!IsPostgresLocation(location)) {
    error = "records location '" + DisplayLocation(location) +
            "': give default, sqlite:PATH or a postgresql:// URL";
    return rc::kStoreBadLocation;
  }
#ifdef _WIN32
  // libpq is not cross-built: the Windows build keeps its records in SQLite.
  error = "records location " + DisplayLocation(location) +
          ": the shared PostgreSQL store is not available in the Windows build";
  // Any PostgreSQL URL is rejected here, even a well-formed one.
  return rc::kStoreBadLocation;
#else
  // The URL with its password parts removed is used in every message and as the store's name, so
  // the raw location is never echoed.
  const std::string name = DisplayLocation(location);
  char* why = nullptr;
  // On failure, why holds a libpq-allocated message (freed with PQfreemem). A null why is reported
  // as out of memory. Trailing newlines are trimmed so the message fits on one line.
  PQconninfoOption* parsed = PQconninfoParse(location.c_str(), &why);
  if (parsed == nullptr) {
    std::string text = why != nullptr ? why : "out of memory";
    PQfreemem(why);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    error = "records location " + name + " is malformed: " + text;
    return rc::kStoreBadLocation;
  }
  JournalStore::Params params;
  bool has_password = false;
  // The option array ends at the entry with a null keyword. A null val marks an option the URL did
  // not give, so only given keywords reach params.
  for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    if (std::string(o->keyword) == "password") {
      has_password = true;
      continue;
    }
    params.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(parsed);
  // The password is refused only after parsed has been freed, so the parsed option array is
  // released on this path as well.
  if (has_password) {
    error = "records location " + name +
            ": a password in the URL is refused (it would show in the process list and the "
            "shell's history); put it in ~/.pgpass (or the file PGPASSFILE names) instead";
    return rc::kStoreBadLocation;
  }
  // A server that goes away is noticed: a bounded wait for the connection,
  // and keepalives on an idle one. The URL's own values win.
  const std::pair<const char*, const char*> defaults[] = {
      {"connect_timeout", "5"},     {"keepalives", "1"},       {"keepalives_idle", "10"},
      {"keepalives_interval", "5"}, {"keepalives_count", "3"}, {"application_name", "krt700"}};
  // Each default is added only when the URL lacks that key. For example, a URL with
  // connect_timeout=30 keeps 30, and the 5 is not added.
  for (const auto& [key, value] : defaults) {
    bool given = false;
    for (const auto& p : params) given = given || p.first == key;
    if (!given) params.emplace_back(key, value);
  }
  if (options.read_only) {
    // Straight to the database, every transaction read-only on the server's
    // side as well; no journal (a reader has nothing to keep for later).
    bool merged = false;
    // The flag is appended to any existing options value. For example, "-c search_path=x" becomes
    // "-c search_path=x -c default_transaction_read_only=on".
    for (auto& [key, value] : params) {
      if (key == "options") {
        value += " -c default_transaction_read_only=on";
        merged = true;
      }
    }
    if (!merged) params.emplace_back("options", "-c default_transaction_read_only=on");
    std::unique_ptr<SqlConnection> db;
    std::string why;
    bool unreachable = false;
    // Unlike the writing path, a database that does not answer is a failure here, because there is
    // no journal to fall back on.
    if (const ResultCode r = OpenPostgres(params, db, why, unreachable); r != rc::kOk) {
      error = "records store " + name + ": " +
              (unreachable ? "the database does not answer: " : "the database refused: ") + why;
      return r;
    }
    auto reader = std::make_unique<SqlStore>(std::move(db), name);
    if (const ResultCode r = reader->PrepareToRead(); r != rc::kOk) {
      error = reader->Error();
      return r;
    }
    store = std::move(reader);
    return rc::kOk;
  }
  std::unique_ptr<SqlStore> journal;
  // Without a given journal path, the journal is the same SQLite file as the default store.
  const std::string journal_path =
      options.journal_path.empty() ? DefaultRecordsPath() : options.journal_path;
  // OpenDefault creates the journal's folder when it is missing. The store's name is appended so
  // the error says which database the journal belongs to.
  if (const ResultCode r = OpenDefault(journal_path, journal, error); r != rc::kOk) {
    error += " (the journal of " + name + ")";
    return r;
  }
  auto shared = std::make_unique<JournalStore>(name, std::move(params), std::move(journal));
  // Open treats an unanswering database as success, so only a refusal or a journal error fails
  // here.
  if (const ResultCode r = shared->Open(); r != rc::kOk) {
    error = shared->Error();
    return r;
  }
  store = std::move(shared);
  return rc::kOk;
#endif
}

}  // namespace krt::records
