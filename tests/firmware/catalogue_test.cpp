#include "firmware/catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/program_path.h"
#include "platform/text_file.h"
#include "tests/support/temp_dir.h"

namespace krt {
namespace {

struct NewestCase {
  const char* name;
  std::vector<std::string> files;
  VersionNumber newest;
};

class FindNewestVersionTest : public ::testing::TestWithParam<NewestCase> {};

TEST_P(FindNewestVersionTest, HighestVersionAmongTheImages) {
  const NewestCase& c = GetParam();
  test::TempDir dir;
  for (const std::string& f : c.files) dir.Write(f, "S9030000FC\n");
  EXPECT_EQ(FindNewestVersion(kFirmwareBase, dir.path()), c.newest);

  // A version found can always be opened under the name ImageFileName gives.
  if (c.newest >= 1 && c.newest <= 255) {
    TextFile file;
    EXPECT_TRUE(file.Open(ImageFileName(kFirmwareBase, c.newest, dir.path())));
  }
}

const NewestCase kNewestCases[] = {
    {"None", {}, 0},
    {"OnlyOtherFiles", {"COPJED70.105", "readme.txt", "K70COPFW"}, 0},
    {"Highest", {"K70COPFW.099", "K70COPFW.101", "K70COPFW.102"}, 102},
    {"AboveTheNamedRangeWins", {"K70COPFW.102", "K70COPFW.400"}, 400},
    {"VersionZero", {"K70COPFW.000"}, 0},
    {"ExtensionsThatAreNoVersion",
     {"K70COPFW.12", "K70COPFW.1a2", "K70COPFW.bak", "K70COPFW.1234", "K70COPFW. 12"},
     0},
    {"OtherNamesAround",
     {"K70COPFW.105.bak", "XK70COPFW.106", "K70COPFW_107", "K70COPF.108", "K70COPFWX.109"},
     0},
    {"LowerCaseName", {"k70copfw.103"}, 103},
    {"MixedCaseNames", {"K70COPFW.102", "k70copfw.104", "K70CopFw.103"}, 104},
    {"DotIsTheOnlySeparator", {"K70COPFW_102", "K70COPFW-103", "K70COPFW.101"}, 101},
};

INSTANTIATE_TEST_SUITE_P(Cases, FindNewestVersionTest, ::testing::ValuesIn(kNewestCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CatalogueTest, OnlyRegularFilesCount) {
  test::TempDir dir;
  dir.Write("K70COPFW.101", "S9030000FC\n");
  ASSERT_EQ(mkdir(dir.File("K70COPFW.120").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(dir.File("K70COPFW.130").c_str(), 0600), 0);
  ASSERT_EQ(symlink("K70COPFW.101", dir.File("K70COPFW.110").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dir.File("K70COPFW.140").c_str()), 0);
  // A link to an image is an image; a dangling link, a directory or a FIFO is not.
  EXPECT_EQ(FindNewestVersion(kFirmwareBase, dir.path()), 110);
}

TEST(CatalogueTest, MissingOrUnreadableDirectoryFindsNothing) {
  test::TempDir dir;
  const std::string file = dir.Write("K70COPFW.101", "");
  EXPECT_EQ(FindNewestVersion(kFirmwareBase, dir.File("missing")), 0);
  EXPECT_EQ(FindNewestVersion(kFirmwareBase, file), 0);
  EXPECT_EQ(FindNewestVersion(kFirmwareBase, ""), 0);
  EXPECT_TRUE(ListDirectory(dir.File("missing")).empty());
}

TEST(CatalogueTest, ImageFileNames) {
  test::TempDir dir;
  const std::string& d = dir.path();
  // No such file: the canonical name, base name as given.
  EXPECT_EQ(ImageFileName(kFirmwareBase, 5, d), d + "/K70COPFW.005");
  EXPECT_EQ(ImageFileName(kLogicBase71, 255, d), d + "/COPJED71.255");
  EXPECT_EQ(ImageFileName(kLogicBase70, 100, d), d + "/COPJED70.100");
  EXPECT_EQ(ImageFileName(kFirmwareBase, 0, d), "");
  EXPECT_EQ(ImageFileName(kFirmwareBase, 256, d), "");
  EXPECT_EQ(ImageFileName(kFirmwareBase, 999, d), "");
  EXPECT_EQ(ImageFileName(kFirmwareBase, 5, ""), "");
  // A trailing slash is not doubled.
  EXPECT_EQ(ImageFileName(kFirmwareBase, 5, d + "/"), d + "/K70COPFW.005");

  // The spelling that exists; the exact one first, else the first in byte order.
  dir.Write("k70copfw.102", "");
  EXPECT_EQ(ImageFileName(kFirmwareBase, 102, d), d + "/k70copfw.102");
  dir.Write("K70copfw.102", "");
  EXPECT_EQ(ImageFileName(kFirmwareBase, 102, d), d + "/K70copfw.102");
  dir.Write("K70COPFW.102", "");
  EXPECT_EQ(ImageFileName(kFirmwareBase, 102, d), d + "/K70COPFW.102");
  // A directory of the canonical name is passed over for a real file.
  dir.Write("copjed70.103", "");
  ASSERT_EQ(mkdir(dir.File("COPJED70.103").c_str(), 0700), 0);
  EXPECT_EQ(ImageFileName(kLogicBase70, 103, d), d + "/copjed70.103");
}

TEST(CatalogueTest, VersionTexts) {
  struct {
    VersionNumber version;
    const char* text;
    const char* digits;
  } const cases[] = {{102, "1.02", "102"},     {100, "1.00", "100"},    {7, "0.07", "007"},
                     {5, "0.05", "005"},       {255, "2.55", "255"},    {1, "0.01", "001"},
                     {0, "unknown", "000"},    {256, "unknown", "000"}, {400, "unknown", "000"},
                     {65535, "unknown", "000"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FormatVersion(c.version), c.text) << c.version;
    EXPECT_EQ(FormatVersionDigits(c.version), c.digits) << c.version;
  }
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CatalogueTest, UserImageDirectoryFollowsXdgDataHome) {
  struct {
    const char* xdg_data_home;  // nullptr: unset
    const char* home;
    const char* dir;
  } const cases[] = {
      {"/x/data", "/home/u", "/x/data/krt700-setup/images"},
      {"/x/data/", "/home/u", "/x/data/krt700-setup/images"},
      {nullptr, "/home/u", "/home/u/.local/share/krt700-setup/images"},
      {"", "/home/u", "/home/u/.local/share/krt700-setup/images"},
      {"relative/data", "/home/u", "/home/u/.local/share/krt700-setup/images"},
      {nullptr, nullptr, ""},
      {nullptr, "relative-home", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(UserImageDirectory(), c.dir)
        << (c.xdg_data_home ? c.xdg_data_home : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

// Images beside the program and in the user's directory: the newest version
// across both wins, and the file opened is the one found, the program's
// directory first when both hold the version. A name ending in '/' is made a
// directory, one ending in '|' a FIFO; neither is an image.
struct TwoDirCase {
  const char* name;
  std::vector<std::string> program_files;
  std::vector<std::string> user_files;
  VersionNumber newest;
  const char* opened;  // "program/<name>", "user/<name>" or "" for no name
};

class TwoDirectoryTest : public ::testing::TestWithParam<TwoDirCase> {};

void MakeEntries(const test::TempDir& root, const std::string& sub,
                 const std::vector<std::string>& names) {
  ASSERT_EQ(mkdir(root.File(sub).c_str(), 0700), 0);
  for (const std::string& n : names) {
    const std::string path = root.File(sub + "/" + n.substr(0, n.size() - 1));
    if (n.back() == '/') {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else if (n.back() == '|') {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else {
      root.Write(sub + "/" + n, sub + "\n");
    }
  }
}

TEST_P(TwoDirectoryTest, NewestAcrossBothAndTheFileFound) {
  const TwoDirCase& c = GetParam();
  test::TempDir root;
  MakeEntries(root, "program", c.program_files);
  MakeEntries(root, "user", c.user_files);
  const std::vector<std::string> dirs = {root.File("program"), root.File("user")};

  EXPECT_EQ(FindNewestVersion(kFirmwareBase, dirs), c.newest);
  const std::string expected = c.opened[0] == '\0' ? "" : root.File(c.opened);
  EXPECT_EQ(ImageFileName(kFirmwareBase, c.newest, dirs), expected);
}

const TwoDirCase kTwoDirCases[] = {
    {"ProgramOnly", {"K70COPFW.102"}, {}, 102, "program/K70COPFW.102"},
    {"UserOnly", {}, {"K70COPFW.103"}, 103, "user/K70COPFW.103"},
    {"UserNewer", {"K70COPFW.102"}, {"K70COPFW.103", "K70COPFW.101"}, 103, "user/K70COPFW.103"},
    {"ProgramNewer", {"K70COPFW.104"}, {"K70COPFW.103"}, 104, "program/K70COPFW.104"},
    {"SameVersionProgramFirst", {"K70COPFW.102"}, {"K70COPFW.102"}, 102, "program/K70COPFW.102"},
    {"SameVersionAnySpellingProgramFirst",
     {"k70copfw.102"},
     {"K70COPFW.102"},
     102,
     "program/k70copfw.102"},
    {"LowerCaseInUserDir", {"K70COPFW.101"}, {"k70copfw.105"}, 105, "user/k70copfw.105"},
    {"UserDirectoryAndFifoIgnored",
     {"K70COPFW.102"},
     {"K70COPFW.110/", "K70COPFW.111|"},
     102,
     "program/K70COPFW.102"},
    {"ProgramDirectoryEntryPassedOver",
     {"K70COPFW.103/", "K70COPFW.101"},
     {"K70COPFW.103"},
     103,
     "user/K70COPFW.103"},
    {"AboveTheNamedRangeHasNoFile", {"K70COPFW.102"}, {"K70COPFW.300"}, 300, ""},
    {"NoneAnywhere", {"readme.txt"}, {"COPJED70.101"}, 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, TwoDirectoryTest, ::testing::ValuesIn(kTwoDirCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A user directory that is missing, a file, a FIFO or unreadable adds nothing
// and does not hold up the search.
TEST(CatalogueTest, UnusableUserDirectoryIsIgnored) {
  test::TempDir root;
  ASSERT_EQ(mkdir(root.File("program").c_str(), 0700), 0);
  root.Write("program/K70COPFW.102", "");
  root.Write("file", "");
  ASSERT_EQ(mkfifo(root.File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(root.File("locked").c_str(), 0000), 0);
  for (const char* user : {"missing", "file", "fifo", "locked"}) {
    const std::vector<std::string> dirs = {root.File("program"), root.File(user)};
    EXPECT_EQ(FindNewestVersion(kFirmwareBase, dirs), 102) << user;
    EXPECT_EQ(ImageFileName(kFirmwareBase, 102, dirs), root.File("program/K70COPFW.102")) << user;
    // With no image anywhere, the name offered is the canonical one beside the program.
    EXPECT_EQ(ImageFileName(kFirmwareBase, 7, dirs), root.File("program/K70COPFW.007")) << user;
  }
  EXPECT_EQ(ImageFileName(kFirmwareBase, 7, std::vector<std::string>{}), "");
  chmod(root.File("locked").c_str(), 0700);
}

// By default the images are looked for beside the test binary (not in the
// working directory) and in the user's directory; SetImageDirectory makes one
// directory the only one and "" brings the default back.
TEST(CatalogueTest, DefaultDirectoriesAreTheProgramsAndTheUsers) {
  const std::string program_dir = ProgramDirectory();
  ASSERT_FALSE(program_dir.empty());
  EXPECT_NE(program_dir.back(), '/');
  EXPECT_TRUE(IsRegularFile(program_dir + "/firmware_tests"));

  test::TempDir data;
  ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
  const std::string user_dir = data.path() + "/krt700-setup/images";
  EXPECT_EQ(ImageDirectories(), (std::vector<std::string>{program_dir, user_dir}));

  test::TempDir cwd;
  cwd.Write("K70COPFW.150", "S9030000FC\n");
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir(cwd.path().c_str()), 0);
  EXPECT_EQ(FindNewestVersion(kFirmwareBase), 0);
  EXPECT_EQ(ImageFileName(kFirmwareBase, 150), program_dir + "/K70COPFW.150");

  // An image the user adds is found and opened from the user's directory.
  std::filesystem::create_directories(user_dir);
  std::filesystem::copy_file(cwd.File("K70COPFW.150"), user_dir + "/K70COPFW.151");
  EXPECT_EQ(FindNewestVersion(kFirmwareBase), 151);
  EXPECT_EQ(ImageFileName(kFirmwareBase, 151), user_dir + "/K70COPFW.151");

  SetImageDirectory(cwd.path());
  EXPECT_EQ(ImageDirectories(), std::vector<std::string>{cwd.path()});
  EXPECT_EQ(FindNewestVersion(kFirmwareBase), 150);
  EXPECT_EQ(ImageFileName(kFirmwareBase, 150), cwd.path() + "/K70COPFW.150");
  SetImageDirectory("");
  EXPECT_EQ(ImageDirectories(), (std::vector<std::string>{program_dir, user_dir}));
  ASSERT_EQ(chdir(old_cwd), 0);
}

}  // namespace
}  // namespace krt
