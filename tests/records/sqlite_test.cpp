// The SQLite back end's own cases: files that are no store, a damaged store,
// a read-only one, a missing folder, locations that do not parse. Each gives
// a clear error naming the store, and nothing in the file is changed.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "records/records_store.h"
#include "records/time_text.h"
#include "tests/records/backend.h"

namespace krt::records {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

ProbeRecord Minimal(const std::string& uuid) {
  ProbeRecord r;
  r.uuid = uuid;
  r.start_utc = NowUtcText();
  r.end_utc = r.start_utc;
  r.serial = "12345678";
  r.result = "passed";
  return r;
}

// The error of opening `location` and then, if it opened, of reading it.
std::string OpenAndReadError(const std::string& location, ResultCode* code = nullptr) {
  std::unique_ptr<RecordsStore> store;
  std::string error;
  ResultCode r = OpenRecordsStore(location, {}, store, error);
  if (r == rc::kOk) {
    std::vector<ProbeRecord> found;
    r = store->Query({}, found);
    if (r == rc::kOk) {
      std::vector<DaySummary> days;
      r = store->Summary({}, days);
    }
    if (r != rc::kOk) error = store->Error();
  }
  if (code != nullptr) *code = r;
  return error;
}

TEST(SqliteStore, FilesThatAreNoStoreGiveAClearErrorAndStayUnchanged) {
  const std::string path = testing::NewLocation().substr(7);
  std::string text = "serial,ip\n12345678,10.0.0.5\n";
  for (int i = 0; i < 200; ++i) text += "more text that is no database\n";
  WriteAll(path, text);
  ResultCode code = rc::kOk;
  const std::string error = OpenAndReadError("sqlite:" + path, &code);
  EXPECT_NE(code, rc::kOk);
  EXPECT_NE(error.find("sqlite:" + path), std::string::npos) << error;
  EXPECT_NE(error.find("not a database"), std::string::npos) << error;
  EXPECT_EQ(ReadAll(path), text);
}

TEST(SqliteStore, ADamagedStoreGivesAClearErrorAndIsNotReplaced) {
  const std::string location = testing::NewLocation();
  const std::string path = location.substr(7);
  {
    auto store = testing::Open(location);
    std::vector<ProbeRecord> many;
    for (int i = 0; i < 400; ++i) {
      ProbeRecord r = Minimal("d" + std::to_string(i));
      r.final_status = std::string(200, 'x');
      many.push_back(r);
    }
    ASSERT_EQ(store->WriteMany(many), rc::kOk) << store->Error();
  }
  // Every page after the first two overwritten with noise.
  std::string bytes = ReadAll(path);
  ASSERT_GT(bytes.size(), 3u * 4096);
  for (std::size_t i = 2 * 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  WriteAll(path, bytes);
  ResultCode code = rc::kOk;
  const std::string error = OpenAndReadError(location, &code);
  EXPECT_NE(code, rc::kOk);
  EXPECT_NE(error.find(location), std::string::npos) << error;
  EXPECT_NE(error.find("malformed"), std::string::npos) << error;
  EXPECT_EQ(ReadAll(path), bytes);
}

TEST(SqliteStore, AMissingFolderIsNamedAndNotMade) {
  const std::string folder = testing::NewLocation().substr(7) + ".missing";
  const std::string location = "sqlite:" + folder + "/records.sqlite3";
  const std::string error = OpenAndReadError(location);
  EXPECT_NE(error.find("the folder " + folder + " does not exist"), std::string::npos) << error;
  struct stat st;
  EXPECT_NE(stat(folder.c_str(), &st), 0);
}

TEST(SqliteStore, AReadOnlyStoreIsReadButRefusesWritesWithAClearError) {
  const std::string location = testing::NewLocation();
  const std::string path = location.substr(7);
  {
    auto store = testing::Open(location);
    ASSERT_EQ(store->Write(Minimal("ro-1")), rc::kOk);
  }
  const std::string before = ReadAll(path);
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  // The folder must be reachable for the unprivileged child.
  ASSERT_EQ(chmod(path.substr(0, path.rfind('/')).c_str(), 0755), 0);
  // Root writes to any file: the case runs as an unprivileged user then.
  const pid_t pid = fork();
  if (pid == 0) {
    if (getuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      if (nobody == nullptr || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) {
        _exit(3);
      }
    }
    std::unique_ptr<RecordsStore> store;
    std::string error;
    if (OpenRecordsStore(location, {}, store, error) != rc::kOk) {
      // Opening may already need to write (the WAL's files): then the error
      // must say so.
      _exit(error.find(location) != std::string::npos &&
                    (error.find("readonly") != std::string::npos ||
                     error.find("unable to open") != std::string::npos)
                ? 0
                : 4);
    }
    if (store->Write(Minimal("ro-2")) == rc::kOk) _exit(5);
    _exit(store->Error().find(location) != std::string::npos ? 0 : 6);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  chmod(path.c_str(), 0644);
  EXPECT_EQ(ReadAll(path), before);
}

TEST(SqliteStore, LocationsThatDoNotParseAreRefused) {
  struct Case {
    const char* location;
    const char* says;
  };
  const Case cases[] = {
      {"sqlite:", "names no file"},
      {"mysql://host/db", "give default, sqlite:PATH or a postgresql:// URL"},
      {"records.sqlite3", "give default"},
      {"postgresql://host:notaport:x/db?sslmode", "malformed"},
      {"postgresql://ada:s3cret@host/db", ".pgpass"},
      {"postgres://host/db?password=s3cret", ".pgpass"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<RecordsStore> store;
    std::string error;
    EXPECT_EQ(OpenRecordsStore(c.location, {}, store, error), rc::kStoreBadLocation) << c.location;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.location << ": " << error;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  }
  EXPECT_EQ(DisplayLocation("postgresql://ada:s3cret@host:5433/db?sslmode=require"),
            "postgresql://ada@host:5433/db?sslmode=require");
  EXPECT_EQ(DisplayLocation("postgresql://host/db?password=s3cret&sslmode=require"),
            "postgresql://host/db?sslmode=require");
}

TEST(SqliteStore, TheDefaultFileLiesInTheDataFolder) {
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old != nullptr ? old : "";
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(DefaultRecordsPath(), "/srv/data/krt700-setup/records.sqlite3");
  setenv("XDG_DATA_HOME", "relative", 1);
  setenv("HOME", "/home/ada", 1);
  EXPECT_EQ(DefaultRecordsPath(), "/home/ada/.local/share/krt700-setup/records.sqlite3");
  if (old != nullptr) {
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

TEST(TimeFilters, ParseLocalAndUtcTimesAndRefuseTheRest) {
  EXPECT_EQ(ParseTimeFilter("2026-03-04Z", false), "2026-03-04T00:00:00.000Z");
  EXPECT_EQ(ParseTimeFilter("2026-03-04Z", true), "2026-03-05T00:00:00.000Z");
  EXPECT_EQ(ParseTimeFilter("2026-02-28T23:59:30Z", true), "2026-02-28T23:59:30.000Z");
  EXPECT_EQ(ParseTimeFilter("2024-02-29 10:00Z", false), "2024-02-29T10:00:00.000Z");
  EXPECT_TRUE(ParseTimeFilter("2026-03-04T10:00", false).has_value());
  for (const char* bad : {"", "2026", "2026-13-01", "2026-02-29", "2026-04-31", "2026-03-04T24:00",
                          "2026-03-04T10", "2026-03-04T10:00+01:00", "yesterday", "2026-3-4"}) {
    EXPECT_FALSE(ParseTimeFilter(bad, false).has_value()) << bad;
  }
}

}  // namespace
}  // namespace krt::records
