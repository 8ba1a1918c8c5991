// The Windows file system pieces: the program's own directory, the wildcard
// search of the image catalogue (letter case ignored, a wider match of
// "NAME.???" filtered by the version rule), text-mode reading of real files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "firmware/catalogue.h"
#include "platform/program_path.h"
#include "platform/text_file.h"
#include "tests/support/temp_dir.h"

namespace krt {
namespace {

TEST(Win32ProgramPath, IsTheDirectoryOfThisExecutableNotTheWorkingDirectory) {
  const std::string dir = ProgramDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_NE(dir.back(), '\\');
  EXPECT_TRUE(IsRegularFile(JoinPath(dir, "windows_tests.exe")));

  test::TempDir elsewhere;
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(elsewhere.path());
  EXPECT_EQ(ProgramDirectory(), dir);
  std::filesystem::current_path(before);
}

TEST(Win32ProgramPath, JoinsWithOneSeparator) {
  EXPECT_EQ(JoinPath("C:\\images", "K70COPFW.102"), "C:\\images\\K70COPFW.102");
  EXPECT_EQ(JoinPath("C:\\", "K70COPFW.102"), "C:\\K70COPFW.102");
  EXPECT_EQ(JoinPath("Z:/work/", "a"), "Z:/work/a");
  EXPECT_EQ(JoinPath("", "a"), "a");
}

struct CatalogueCase {
  const char* what;
  std::vector<const char*> files;
  VersionNumber newest;
};

class Win32CatalogueTest : public ::testing::TestWithParam<CatalogueCase> {};

TEST_P(Win32CatalogueTest, NewestVersionFromTheWildcardSearch) {
  test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const char* name : GetParam().files) dir.Write(name, "S0030000FC\r\n");
  EXPECT_EQ(FindNewestVersion("K70COPFW", dir.path()), GetParam().newest);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Win32CatalogueTest,
    ::testing::Values(
        CatalogueCase{"none", {}, 0},
        CatalogueCase{"three", {"K70COPFW.099", "K70COPFW.101", "K70COPFW.102"}, 102},
        CatalogueCase{"any case", {"k70copfw.105", "K70COPFW.102"}, 105},
        CatalogueCase{"above 255 still wins", {"K70COPFW.102", "K70COPFW.400"}, 400},
        // "???" also matches a shorter extension on Windows; the version rule
        // takes exactly three digits.
        CatalogueCase{"not three digits", {"K70COPFW.12", "K70COPFW.1a2", "K70COPFW.bak"}, 0},
        CatalogueCase{"other base names", {"K70COPFWX.110", "X70COPFW.120", "COPJED70.130"}, 0}),
    [](const auto& info) {
      std::string name = info.param.what;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST(Win32Catalogue, ADirectoryOfAnImageNameIsNoImage) {
  test::TempDir dir;
  dir.Write("K70COPFW.101", "S0030000FC\r\n");
  ASSERT_TRUE(std::filesystem::create_directory(dir.File("K70COPFW.150")));
  EXPECT_EQ(FindNewestVersion("K70COPFW", dir.path()), 101);
}

TEST(Win32Catalogue, ImageFileNameFindsTheSpellingOnDisk) {
  test::TempDir dir;
  dir.Write("copjed70.101", "x");
  const std::string name = ImageFileName("COPJED70", 101, dir.path());
  EXPECT_THAT(name, ::testing::EndsWith("101"));
  TextFile file;
  EXPECT_TRUE(file.Open(name));
}

TEST(Win32TextFile, ReadsCrLfLinesOfARealFileToItsEndOfTextAndRefusesDirectoriesAndDevices) {
  test::TempDir dir;
  const std::string path = dir.Write("lines.txt", "S1\r\nS2\nS3\r\r\nlast\x1aS9 ignored\r\n");
  TextFile file(3);  // carriage returns on buffer boundaries
  ASSERT_TRUE(file.Open(path));
  EXPECT_EQ(file.Length(), 29u);
  std::vector<std::string> pieces;
  std::string piece;
  while (file.ReadPiece(80, piece) == TextFile::Read::kPiece) pieces.push_back(piece);
  EXPECT_THAT(pieces, ::testing::ElementsAre("S1\n", "S2\n", "S3\r\n", "last"));
  EXPECT_EQ(file.Position(), file.Length());
  file.Close();

  EXPECT_FALSE(file.Open(dir.path()));
  EXPECT_FALSE(file.Open(dir.File("missing.txt")));
  EXPECT_FALSE(file.Open("NUL"));
  EXPECT_FALSE(file.Open(""));
}

TEST(Win32TextFile, AnOpenImageCanStillBeReadByOthersButNotRemoved) {
  test::TempDir dir;
  const std::string path = dir.Write("K70COPFW.102", "S0030000FC\r\n");
  TextFile file;
  ASSERT_TRUE(file.Open(path));
  TextFile second;
  EXPECT_TRUE(second.Open(path));
  EXPECT_FALSE(DeleteFileA(path.c_str()));
  file.Close();
  second.Close();
  // Closed means released: nothing holds the file any more.
  EXPECT_TRUE(DeleteFileA(path.c_str()));
}

}  // namespace
}  // namespace krt
