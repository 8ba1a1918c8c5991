#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace krt::test {
namespace {

// Names in the directory besides the file itself: a temporary file left
// behind shows here.
int EntriesIn(const std::string& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AtomicFileTest, ANewFileIsTheUsersAlone) {
  TempDir dir;
  const std::string path = dir.File("new.ini");
  ASSERT_TRUE(WriteFileAtomically(path, "a=1\n"));
  EXPECT_EQ(ReadWholeFile(path), "a=1\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(EntriesIn(dir.path()), 1);
}

TEST(AtomicFileTest, AReplacementKeepsTheOldFilesPermissions) {
  TempDir dir;
  const std::string path = dir.Write("old.ini", "long old contents\n");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  struct stat old_file {};
  ASSERT_EQ(stat(path.c_str(), &old_file), 0);
  ASSERT_TRUE(WriteFileAtomically(path, "new\n", &old_file));
  EXPECT_EQ(ReadWholeFile(path), "new\n");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(EntriesIn(dir.path()), 1);
}

// What cannot be written leaves what was there as it was and no temporary
// file: a directory that does not exist, and a path that names a directory
// (the rename over it fails after the data was written).
TEST(AtomicFileTest, AFailedWriteChangesNothing) {
  TempDir dir;
  EXPECT_FALSE(WriteFileAtomically(dir.File("missing/x.ini"), "x"));
  EXPECT_FALSE(WriteFileAtomically("", "x"));
  EXPECT_EQ(EntriesIn(dir.path()), 0);

  const std::string sub = dir.File("sub");
  ASSERT_TRUE(std::filesystem::create_directory(sub));
  const std::string kept = sub + "/kept";
  ASSERT_TRUE(WriteFileAtomically(kept, "kept\n"));
  EXPECT_FALSE(WriteFileAtomically(sub, "would replace a directory"));
  EXPECT_EQ(ReadWholeFile(kept), "kept\n");
  EXPECT_EQ(EntriesIn(dir.path()), 1);  // only sub/: no temporary file beside it
  EXPECT_EQ(EntriesIn(sub), 1);
}

}  // namespace
}  // namespace krt::test
