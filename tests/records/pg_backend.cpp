// The PostgreSQL back end of the shared cases: the throw-away cluster that
// pg_cluster.sh started for this test binary (its socket folder and port in
// KRT_TEST_PG_HOST and KRT_TEST_PG_PORT), a new database a case.
#include "tests/records/pg_backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace krt::records::testing {
namespace {

int counter = 0;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

std::string Unavailable() {
  if (Env("KRT_TEST_PG_HOST").empty()) {
    return "no PostgreSQL cluster: run this binary through tests/records/pg_cluster.sh run "
           "(as root, or with a postgres user)";
  }
  return "";
}

std::string PgUrl(const std::string& database, const std::string& user) {
  return "postgresql://" + user + "@/" + database + "?host=" + Env("KRT_TEST_PG_HOST") +
         "&port=" + Env("KRT_TEST_PG_PORT");
}

std::string JournalFolder() {
  // Made once a process, removed with everything in it when the process
  // ends (the children of the two-process cases leave with _exit).
  struct Folder {
    std::string path;
    Folder() {
      char pattern[] = "/tmp/krt-journal-XXXXXX";
      path = mkdtemp(pattern);
    }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Folder folder;
  return folder.path;
}

std::string NewLocation() {
  const std::string name = "krt_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
  std::unique_ptr<SqlConnection> admin = Raw(PgUrl("postgres", "postgres"));
  if (admin) {
    EXPECT_EQ(admin->Exec("CREATE DATABASE " + name, {}), rc::kOk) << admin->Error();
  }
  return PgUrl(name, "postgres");
}

OpenOptions Options(const std::string& location) {
  // A journal a database, so that what one case leaves waiting never goes
  // to another's.
  OpenOptions o;
  o.journal_path =
      JournalFolder() + "/journal-" +
      location.substr(location.find('/', 13) + 1, location.find('?') - location.find('/', 13) - 1) +
      ".sqlite3";
  return o;
}

std::unique_ptr<SqlConnection> Raw(const std::string& location) {
  // The URL's parts as libpq's keywords: dbname, user, host, port.
  const std::size_t user_end = location.find('@');
  const std::size_t db_start = location.find('/', user_end) + 1;
  const std::size_t db_end = location.find('?', db_start);
  const std::vector<std::pair<std::string, std::string>> params = {
      {"user", location.substr(13, user_end - 13)},
      {"dbname", location.substr(db_start, db_end - db_start)},
      {"host", Env("KRT_TEST_PG_HOST")},
      {"port", Env("KRT_TEST_PG_PORT")}};
  std::unique_ptr<SqlConnection> db;
  std::string error;
  bool unreachable = false;
  EXPECT_EQ(OpenPostgres(params, db, error, unreachable), rc::kOk) << error;
  return db;
}

std::unique_ptr<RecordsStore> Open(const std::string& location) {
  std::unique_ptr<RecordsStore> store;
  std::string error;
  EXPECT_EQ(OpenRecordsStore(location, Options(location), store, error), rc::kOk) << error;
  return store;
}

bool Cluster(const std::string& action) {
  const std::string command = "bash " + Env("KRT_TEST_PG_SCRIPT") + " " + action;
  return std::system(command.c_str()) == 0;
}

}  // namespace krt::records::testing
