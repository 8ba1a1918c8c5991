// The SQLite back end of the shared cases: a new file in a temporary folder
// a case.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/records/backend.h"

namespace krt::records::testing {
namespace {

std::string CaseFolder() {
  // Made once a process, removed with everything in it when the process
  // ends (the children of the two-process cases leave with _exit).
  struct Folder {
    std::string path;
    Folder() {
      char pattern[] = "/tmp/krt-records-XXXXXX";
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

int counter = 0;

}  // namespace

std::string Unavailable() { return ""; }

std::string NewLocation() {
  return "sqlite:" + CaseFolder() + "/store-" + std::to_string(getpid()) + "-" +
         std::to_string(++counter) + ".sqlite3";
}

OpenOptions Options(const std::string&) { return {}; }

std::unique_ptr<SqlConnection> Raw(const std::string& location) {
  std::unique_ptr<SqlConnection> db;
  std::string error;
  EXPECT_EQ(OpenSqlite(location.substr(7), true, db, error), rc::kOk) << error;
  return db;
}

std::unique_ptr<RecordsStore> Open(const std::string& location) {
  std::unique_ptr<RecordsStore> store;
  std::string error;
  EXPECT_EQ(OpenRecordsStore(location, Options(location), store, error), rc::kOk) << error;
  return store;
}

}  // namespace krt::records::testing
