// SHA-256 of image files and random UUIDs, from the system's library (libcrypto
// on Linux, CNG on Windows): known digests, a file that cannot be read.
#include "records/digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

namespace krt::records {
namespace {

TEST(Digest, Sha256OfFilesMatchesKnownDigests) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  struct Case {
    std::string bytes;
    const char* sha256;
  };
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = (dir / ("krt-digest-" + std::to_string(n++))).string();
    std::ofstream(path, std::ios::binary) << c.bytes;
    std::string error;
    EXPECT_EQ(Sha256OfFile(path, error), c.sha256) << error;
    std::remove(path.c_str());
  }
  std::string error;
  EXPECT_EQ(Sha256OfFile((dir / "krt-digest-missing").string(), error), "");
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

TEST(Digest, UuidsAreVersion4AndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string u = RandomUuid();
    ASSERT_EQ(u.size(), 36u) << u;
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace krt::records
