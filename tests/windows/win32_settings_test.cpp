// The settings in the registry: defaults for an absent key and for values of
// the wrong type, the five values written as DWORDs and strings and read back,
// other values under the key left alone. Each test works under a key of its
// own below HKEY_CURRENT_USER\Software, removed at the end.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <random>
#include <string>

#include "dialog/settings_store.h"

namespace krt {
namespace {

class Win32SettingsTest : public ::testing::Test {
 protected:
  Win32SettingsTest()
      : key_("Software\\KrtTest\\settings-" + std::to_string(std::random_device{}())) {}
  ~Win32SettingsTest() override { RegDeleteTreeA(HKEY_CURRENT_USER, key_.c_str()); }

  HKEY Create() {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, key_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
  }

  void SetRaw(const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = Create();
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  DWORD Type(const char* name) {
    DWORD type = REG_NONE;
    RegGetValueA(HKEY_CURRENT_USER, key_.c_str(), name, RRF_RT_ANY, &type, nullptr, nullptr);
    return type;
  }

  std::string key_;
};

TEST_F(Win32SettingsTest, TheKeyIsTheMakersBelowTheCurrentUser) {
  EXPECT_EQ(SettingsFilePath(), "Software\\Kelvaro\\Tovlane\\KRT700 PPC6xx/7xx");
}

TEST_F(Win32SettingsTest, AnAbsentKeyGivesTheDefaults) {
  const Settings s = LoadSettings(key_);
  EXPECT_EQ(s.baudrate, 0);
  EXPECT_EQ(s.com_port, 0);
  EXPECT_EQ(s.krt_ip, "111.111.111.111");
  EXPECT_EQ(s.subnet, "255.255.255.0");
  EXPECT_EQ(s.gateway, "255.255.255.255");
}

TEST_F(Win32SettingsTest, WrittenAsDwordsAndStringsAndReadBack) {
  Settings s;
  s.baudrate = 3;
  s.com_port = -1;  // stored as the dialog holds it, no range check
  s.krt_ip = "10.0.0.7";
  s.subnet = "255.255.0.0";
  s.gateway = "";
  ASSERT_TRUE(SaveSettings(key_, s));
  EXPECT_EQ(Type("Baudrate"), static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(Type("ComPort"), static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(Type("KrtIP"), static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(Type("Gateway"), static_cast<DWORD>(REG_SZ));

  const Settings back = LoadSettings(key_);
  EXPECT_EQ(back.baudrate, 3);
  EXPECT_EQ(back.com_port, -1);
  EXPECT_EQ(back.krt_ip, "10.0.0.7");
  EXPECT_EQ(back.subnet, "255.255.0.0");
  EXPECT_EQ(back.gateway, "");
}

TEST_F(Win32SettingsTest, ValuesOfTheWrongKindOrSizeGiveTheirDefaults) {
  SetRaw("Baudrate", REG_SZ, "4", 2);
  const std::uint64_t wide = 2;
  SetRaw("ComPort", REG_QWORD, &wide, sizeof wide);
  const DWORD number = 7;
  SetRaw("KrtIP", REG_DWORD, &number, sizeof number);
  const std::string huge(5000, '1');
  SetRaw("Subnet", REG_SZ, huge.c_str(), static_cast<DWORD>(huge.size() + 1));
  SetRaw("Gateway", REG_SZ, "1.2.3.4", 7);  // stored without its terminator

  const Settings s = LoadSettings(key_);
  EXPECT_EQ(s.baudrate, 0);
  EXPECT_EQ(s.com_port, 0);
  EXPECT_EQ(s.krt_ip, "111.111.111.111");
  EXPECT_EQ(s.subnet, "255.255.255.0");
  EXPECT_EQ(s.gateway, "1.2.3.4");
}

// Values of the right size but the wrong type: only the type tells them
// from the DWORD the dialog stores.
TEST_F(Win32SettingsTest, FourBytesOfAnotherTypeAreNoDword) {
  const DWORD three = 3;
  SetRaw("Baudrate", REG_BINARY, &three, sizeof three);
  SetRaw("ComPort", REG_DWORD_BIG_ENDIAN, &three, sizeof three);
  SetRaw("KrtIP", REG_EXPAND_SZ, "1.2.3.4", 8);
  const Settings s = LoadSettings(key_);
  EXPECT_EQ(s.baudrate, 0);
  EXPECT_EQ(s.com_port, 0);
  EXPECT_EQ(s.krt_ip, "111.111.111.111");
}

// A text just within the limit is read; one byte over it is not.
TEST_F(Win32SettingsTest, TextsUpTo1024BytesAreRead) {
  const std::wstring longest(511, L'7');  // 1024 bytes with the terminator
  HKEY key = Create();
  ASSERT_EQ(RegSetValueExW(key, L"KrtIP", 0, REG_SZ, reinterpret_cast<const BYTE*>(longest.c_str()),
                           static_cast<DWORD>((longest.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  const std::wstring over(512, L'7');
  ASSERT_EQ(RegSetValueExW(key, L"Subnet", 0, REG_SZ, reinterpret_cast<const BYTE*>(over.c_str()),
                           static_cast<DWORD>((over.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
  const Settings s = LoadSettings(key_);
  EXPECT_EQ(s.krt_ip, std::string(511, '7'));
  EXPECT_EQ(s.subnet, "255.255.255.0");
}

TEST_F(Win32SettingsTest, WritingKeepsOtherValuesOfTheKey) {
  SetRaw("Other", REG_SZ, "kept", 5);
  ASSERT_TRUE(SaveSettings(key_, Settings{}));
  char text[16] = {};
  DWORD size = sizeof text;
  ASSERT_EQ(
      RegGetValueA(HKEY_CURRENT_USER, key_.c_str(), "Other", RRF_RT_REG_SZ, nullptr, text, &size),
      ERROR_SUCCESS);
  EXPECT_STREQ(text, "kept");
}

TEST_F(Win32SettingsTest, AnEmptyLocationIsNeitherReadNorWritten) {
  EXPECT_FALSE(SaveSettings("", Settings{}));
  EXPECT_EQ(LoadSettings("").krt_ip, "111.111.111.111");
}

// Run by scripts/windows.sh with KRT_WRITE_USER_SETTINGS=1: writes the user's
// own settings as the dialog does on OK, for the script to check them with
// "reg query" and to run krt700.exe on them.
TEST(Win32UserSettings, WritesTheMakersKeyWhenAsked) {
  if (std::getenv("KRT_WRITE_USER_SETTINGS") == nullptr) {
    GTEST_SKIP() << "KRT_WRITE_USER_SETTINGS is not set";
  }
  Settings s;
  s.baudrate = 3;  // 57600 bit/s
  s.com_port = 6;  // COM7
  s.krt_ip = "10.1.2.3";
  s.subnet = "255.255.0.0";
  s.gateway = "10.1.2.1";
  ASSERT_TRUE(SaveSettings(SettingsFilePath(), s));
}

}  // namespace
}  // namespace krt
