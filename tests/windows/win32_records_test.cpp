// The records store as the Windows build opens it: the default file under
// %LOCALAPPDATA% (read as wide text), and the shared PostgreSQL store refused
// with its reason, since libpq is not in this build.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "platform/wide_text.h"
#include "records/records_store.h"

namespace krt::records {
namespace {

TEST(Win32Records, TheDefaultFileLiesUnderLocalAppDataAndIsMadeThere) {
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() /
      (L"krt-appdata-\u00fc\u65e5-" + std::to_wstring(GetCurrentProcessId()));
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  std::filesystem::create_directories(base);
  wchar_t saved[32768] = L"";
  const DWORD had = GetEnvironmentVariableW(L"LOCALAPPDATA", saved, 32768);
  ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", base.wstring().c_str()));
  _wputenv_s(L"LOCALAPPDATA", base.wstring().c_str());

  EXPECT_EQ(DefaultRecordsPath(), Utf8Text(base.wstring()) + "\\Kelvaro\\Tovlane\\records.sqlite3");
  std::unique_ptr<RecordsStore> store;
  std::string error;
  EXPECT_EQ(OpenRecordsStore("default", {}, store, error), rc::kOk) << error;
  store.reset();
  EXPECT_TRUE(std::filesystem::exists(base / L"Kelvaro" / L"Tovlane" / L"records.sqlite3"));

  _wputenv_s(L"LOCALAPPDATA", had != 0 ? saved : L"");
  SetEnvironmentVariableW(L"LOCALAPPDATA", had != 0 ? saved : nullptr);
  std::filesystem::remove_all(base, ec);
}

TEST(Win32Records, ThePostgresqlStoreIsRefusedWithItsReasonAndNoPassword) {
  for (const char* url : {"postgresql://station@db.example/records",
                          "postgres://station:secret@db.example/records"}) {
    std::unique_ptr<RecordsStore> store;
    std::string error;
    EXPECT_EQ(OpenRecordsStore(url, {}, store, error), rc::kStoreBadLocation) << url;
    EXPECT_NE(error.find("the shared PostgreSQL store is not available in the Windows build"),
              std::string::npos)
        << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    EXPECT_EQ(store, nullptr);
  }
}

}  // namespace
}  // namespace krt::records
