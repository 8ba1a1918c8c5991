#include "dialog/settings_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "link/link.h"
#include "tests/support/images.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace krt {
namespace {

using test::ReadFile;
using test::WriteFile;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.path() + "/Kelvaro/Tovlane.ini";
  }
  test::TempDir dir_;
  std::string path_;
};

TEST_F(SettingsTest, AMissingFileGivesTheDefaults) {
  const Settings s = LoadSettings(path_);
  EXPECT_EQ(s.baudrate, 0);
  EXPECT_EQ(s.com_port, 0);
  EXPECT_EQ(s.krt_ip, "111.111.111.111");
  EXPECT_EQ(s.subnet, "255.255.255.0");
  EXPECT_EQ(s.gateway, "255.255.255.255");
  EXPECT_TRUE(s.ports.empty());
}

TEST_F(SettingsTest, WritesTheExactSectionAndReadsItBack) {
  Settings s;
  s.baudrate = 3;
  s.com_port = 2;
  s.krt_ip = "192.168.1.10";
  ASSERT_TRUE(SaveSettings(path_, s));
  EXPECT_EQ(ReadFile(path_),
            "[KRT700 PPC6xx/7xx]\nBaudrate=3\nComPort=2\nKrtIP=192.168.1.10\n"
            "Subnet=255.255.255.0\nGateway=255.255.255.255\n");
  const Settings back = LoadSettings(path_);
  EXPECT_EQ(back.baudrate, 3);
  EXPECT_EQ(back.com_port, 2);
  EXPECT_EQ(back.krt_ip, "192.168.1.10");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsTest, RewritingKeepsEverythingElse) {
  ASSERT_TRUE(SaveSettings(path_, Settings{}));
  WriteFile(path_,
            "; my probes\n[Ports]\nCOM1=/dev/ttyUSB0\nCOM3 = /dev/ttyACM1\n\n"
            "[KRT700 PPC6xx/7xx]\r\nGateway=1.1.1.1\r\nExtra=kept\r\n[Other]\nx=1\n");
  Settings s = LoadSettings(path_);
  EXPECT_EQ(s.gateway, "1.1.1.1");
  EXPECT_THAT(s.ports, ::testing::ElementsAre(::testing::Pair(1, "/dev/ttyUSB0"),
                                              ::testing::Pair(3, "/dev/ttyACM1")));
  s.com_port = -1;  // stored as the dialog holds it
  ASSERT_TRUE(SaveSettings(path_, s));
  EXPECT_EQ(ReadFile(path_),
            "; my probes\n[Ports]\nCOM1=/dev/ttyUSB0\nCOM3 = /dev/ttyACM1\n\n"
            "[KRT700 PPC6xx/7xx]\nGateway=1.1.1.1\nExtra=kept\nBaudrate=0\nComPort=-1\n"
            "KrtIP=111.111.111.111\nSubnet=255.255.255.0\n[Other]\nx=1\n");
  EXPECT_EQ(LoadSettings(path_).com_port, -1);
}

// A section that ends in one of the five keys still gets the missing ones,
// at the end of the file and before another section alike.
TEST_F(SettingsTest, MissingKeysAreAddedAfterAKeyOfTheirOwn) {
  Settings s;
  s.krt_ip = "10.0.0.1";
  ASSERT_TRUE(SaveSettings(path_, Settings{}));
  WriteFile(path_, "[KRT700 PPC6xx/7xx]\nBaudrate=4\nComPort=0\n");
  ASSERT_TRUE(SaveSettings(path_, s));
  EXPECT_EQ(ReadFile(path_),
            "[KRT700 PPC6xx/7xx]\nBaudrate=0\nComPort=0\nKrtIP=10.0.0.1\n"
            "Subnet=255.255.255.0\nGateway=255.255.255.255\n");
  WriteFile(path_, "[KRT700 PPC6xx/7xx]\nGateway=1.1.1.1\n[Other]\nx=1\n");
  ASSERT_TRUE(SaveSettings(path_, s));
  EXPECT_EQ(ReadFile(path_),
            "[KRT700 PPC6xx/7xx]\nGateway=255.255.255.255\nBaudrate=0\nComPort=0\n"
            "KrtIP=10.0.0.1\nSubnet=255.255.255.0\n[Other]\nx=1\n");
}

TEST_F(SettingsTest, BrokenValuesFallBackOneByOne) {
  ASSERT_TRUE(SaveSettings(path_, Settings{}));
  WriteFile(path_,
            "[KRT700 PPC6xx/7xx]\nBaudrate=fast\nComPort=99999999999\nKrtIP=10.0.0.1\n"
            "garbage line\n\x01\x02\xff\n[Ports]\nCOMX=/dev/a\nCOM0=/dev/b\nCOM2=\n");
  const Settings s = LoadSettings(path_);
  EXPECT_EQ(s.baudrate, 0);
  EXPECT_EQ(s.com_port, 0);
  EXPECT_EQ(s.krt_ip, "10.0.0.1");
  EXPECT_TRUE(s.ports.empty());
  // A binary file is no settings file, but still no failure.
  WriteFile(path_, std::string("\0\0\0[KRT", 7));
  EXPECT_EQ(LoadSettings(path_).krt_ip, "111.111.111.111");
}

TEST_F(SettingsTest, AnUnwritablePlaceIsSkippedWithoutTouchingTheOldFile) {
  ASSERT_TRUE(SaveSettings(path_, Settings{}));
  const std::string before = ReadFile(path_);
  const std::string folder = dir_.path() + "/Kelvaro";
  // Root writes past the folder's mode: the save is tried as a user without
  // privileges, whose folder and file these are.
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
  Settings s;
  s.com_port = 7;
  EXPECT_TRUE(test::AsUnprivilegedUser([&] { return !SaveSettings(path_, s); }));
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  EXPECT_EQ(ReadFile(path_), before);
  EXPECT_FALSE(SaveSettings("", s));
  EXPECT_FALSE(SaveSettings("/proc/nonexistent/Tovlane.ini", s));
}

// Places where no user, root included, can save: the file's folder is a
// regular file, or a folder stands where the file should be. Saving fails,
// what stood there is unchanged and no temporary file is left behind.
TEST_F(SettingsTest, SavingWhereNobodyCanFailsAndLeavesNothingBehind) {
  Settings s;
  s.com_port = 7;
  const std::string folder = dir_.path() + "/Kelvaro";

  WriteFile(folder, "a file, not a folder\n");
  EXPECT_FALSE(SaveSettings(path_, s));
  EXPECT_EQ(ReadFile(folder), "a file, not a folder\n");
  ASSERT_EQ(unlink(folder.c_str()), 0);

  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  WriteFile(path_ + "/inside", "kept\n");
  EXPECT_FALSE(SaveSettings(path_, s));
  EXPECT_EQ(ReadFile(path_ + "/inside"), "kept\n");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::ElementsAre("Tovlane.ini"));
}

// A settings file that is there but cannot be read in full is never
// replaced, whoever runs the program (root reads a file of mode 000, so the
// cases are things no one can read as a settings file).
struct UnreadableCase {
  const char* name;
  std::function<void(const std::string& path)> make;
};

class UnreadableTest : public SettingsTest, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableTest, IsNeitherReplacedNorWaitedFor) {
  ASSERT_TRUE(SaveSettings(path_, Settings{}));  // makes the folder
  ASSERT_EQ(unlink(path_.c_str()), 0);
  GetParam().make(path_);
  struct stat before {};
  ASSERT_EQ(lstat(path_.c_str(), &before), 0);
  std::string text;
  EXPECT_EQ(ReadSettingsFile(path_, text), SettingsRead::kFailed);
  EXPECT_EQ(LoadSettings(path_).krt_ip, "111.111.111.111");
  Settings s;
  s.com_port = 7;
  EXPECT_FALSE(SaveSettings(path_, s));
  struct stat after {};
  ASSERT_EQ(lstat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  // No temporary file is left beside it.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/Kelvaro")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Things, UnreadableTest,
    ::testing::Values(UnreadableCase{"Directory",
                                     [](const std::string& path) {
                                       ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
                                       WriteFile(path + "/inside", "x");
                                     }},
                      UnreadableCase{"Fifo",
                                     [](const std::string& path) {
                                       ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
                                     }},
                      // A regular file whose first read fails (EIO): address 0 of this
                      // process is never mapped.
                      UnreadableCase{"ReadError",
                                     [](const std::string& path) {
                                       ASSERT_EQ(symlink("/proc/self/mem", path.c_str()), 0);
                                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// A read that breaks off halfway, as a failing disk or a file taken away
// would: the rewrite would keep only the part read and lose the rest.
TEST_F(SettingsTest, AFileReadOnlyInPartIsNotReplaced) {
  const std::string content =
      "[Ports]\nCOM1=/dev/ttyUSB0\n[KRT700 PPC6xx/7xx]\nComPort=0\n[Other]\nkeep=1\n";
  ASSERT_TRUE(SaveSettings(path_, Settings{}));
  WriteFile(path_, content);
  const SettingsReader broken = [](const std::string& path, std::string& text) {
    std::string whole;
    ReadSettingsFile(path, whole);
    text = whole.substr(0, whole.size() / 2);
    return SettingsRead::kFailed;
  };
  Settings s;
  s.com_port = 5;
  EXPECT_FALSE(SaveSettings(path_, s, broken));
  EXPECT_EQ(ReadFile(path_), content);
  // Read in full, the same file takes the values and keeps the rest.
  ASSERT_TRUE(SaveSettings(path_, s));
  EXPECT_EQ(ReadFile(path_),
            "[Ports]\nCOM1=/dev/ttyUSB0\n[KRT700 PPC6xx/7xx]\nComPort=5\nBaudrate=0\n"
            "KrtIP=111.111.111.111\nSubnet=255.255.255.0\nGateway=255.255.255.255\n[Other]\n"
            "keep=1\n");
}

// Editors on some systems begin a UTF-8 file with a byte-order mark.
TEST_F(SettingsTest, AByteOrderMarkIsNoPartOfTheFirstLineAndStays) {
  ASSERT_TRUE(SaveSettings(path_, Settings{}));
  WriteFile(path_,
            "\xEF\xBB\xBF[KRT700 PPC6xx/7xx]\r\nComPort=3\r\nKrtIP=10.1.1.1\r\n[Ports]\r\n"
            "COM2=/dev/ttyS9\r\n");
  Settings s = LoadSettings(path_);
  EXPECT_EQ(s.com_port, 3);
  EXPECT_EQ(s.krt_ip, "10.1.1.1");
  EXPECT_THAT(s.ports, ::testing::ElementsAre(::testing::Pair(2, "/dev/ttyS9")));
  s.baudrate = 2;
  ASSERT_TRUE(SaveSettings(path_, s));
  // One section, not a second one beside the unrecognised first.
  EXPECT_EQ(ReadFile(path_),
            "\xEF\xBB\xBF[KRT700 PPC6xx/7xx]\nComPort=3\nKrtIP=10.1.1.1\nBaudrate=2\n"
            "Subnet=255.255.255.0\nGateway=255.255.255.255\n[Ports]\nCOM2=/dev/ttyS9\n");
}

// A rewrite is a new file renamed over the old one; it takes on the old
// one's permissions and, where allowed, its owner.
TEST_F(SettingsTest, ARewriteKeepsPermissionsAndOwner) {
  for (const mode_t mode : {0644, 0640, 0444, 0600}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(SaveSettings(path_, Settings{}));
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
    }
    struct stat before {};
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    Settings s;
    s.com_port = 4;
    ASSERT_TRUE(SaveSettings(path_, s));
    struct stat after {};
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file indeed
    EXPECT_EQ(after.st_mode & 07777, mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(LoadSettings(path_).com_port, 4);
  }
}

TEST_F(SettingsTest, ThePathFollowsXdgConfigHome) {
  setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  EXPECT_EQ(SettingsFilePath(), "/x/cfg/Kelvaro/Tovlane.ini");
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(SettingsFilePath(), "/home/u/.config/Kelvaro/Tovlane.ini");
  unsetenv("XDG_CONFIG_HOME");
}

TEST_F(SettingsTest, ThePortMapReachesTheLink) {
  Settings s;
  s.ports[1] = "/dev/ttyUSB0";
  ApplyPortMap(s);
  EXPECT_EQ(DeviceForPort("COM1"), "/dev/ttyUSB0");
  ClearPortDevices();
}

}  // namespace
}  // namespace krt
