// SHA-256 and random UUIDs on Windows: the system's CNG (bcrypt.dll).
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "records/digest.h"

namespace krt::records {

std::string Sha256OfFile(const std::string& path, std::string& error) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) {
    error = "cannot read " + path;
    return "";
  }
  // The algorithm and hash handles are released by hand after the read loop, so any return past
  // this point must first go through the destroy and close calls below.
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(
          BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    error = "SHA-256 is not available";
    return "";
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::string hex;
  // A SHA-256 digest is 32 bytes, so the buffer is fixed and every byte of it is hex-encoded.
  unsigned char digest[32];
  // ok carries the first failure forward. A failed BCryptCreateHash skips the read loop, a failed
  // BCryptHashData ends it, and either one skips BCryptFinishHash.
  bool ok = BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  std::vector<unsigned char> buffer(65536);
  while (ok) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n > 0) ok = BCRYPT_SUCCESS(BCryptHashData(hash, buffer.data(), static_cast<ULONG>(n), 0));
    if (n < buffer.size()) break;
  }
  // The read error is captured before cleanup so that the message below can name it.
  const bool read_failed = std::ferror(file.get()) != 0;
  ok = ok && !read_failed && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0));
  // hash stays null when creation failed, so only a created hash is destroyed.
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) {
    // When a read error and a hashing failure both occur, the read error gives the message.
    error = read_failed ? "cannot read " + path : "SHA-256 failed";
    return "";
  }
  char two[3];
  for (unsigned char b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

std::string RandomUuid() {
  unsigned char b[16] = {};
  BCryptGenRandom(nullptr, b, sizeof b, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  // This uses the same version-4 and variant stamping as the libcrypto build.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char text[40];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

}  // namespace krt::records
