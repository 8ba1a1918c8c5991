// The SQLite back end of the shared records cases in the Windows build: a
// new file a case in a folder under the user's temporary folder, whose name
// holds characters outside the ANSI code page, so that every case also
// shows a UTF-8 path reaching SQLite and the file system whole.
#include <gtest/gtest.h>
#include <process.h>

#include <filesystem>

#include "platform/wide_text.h"
#include "tests/records/backend.h"

namespace krt::records::testing {
namespace {

std::string CaseFolder() {
  // Made once a process, removed with everything in it when it ends.
  struct Folder {
    std::filesystem::path path;
    Folder() {
      path = std::filesystem::temp_directory_path() /
             (L"krt-records-\u00e9\u65e5\u672c-" + std::to_wstring(_getpid()));
      std::filesystem::create_directories(path);
    }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Folder folder;
  return Utf8Text(folder.path.wstring());
}

int counter = 0;

}  // namespace

std::string Unavailable() { return ""; }

std::string NewLocation() {
  return "sqlite:" + CaseFolder() + "\\store-" + std::to_string(++counter) + ".sqlite3";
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
