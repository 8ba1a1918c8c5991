/*
 * Hashes files and makes random UUIDs with OpenSSL's libcrypto. Sha256OfFile streams the file
 * through an EVP digest context in 64 KiB blocks and returns lower-case hex. Any failure sets its
 * error argument and returns an empty string. RandomUuid draws 16 random bytes, stamps the version
 * and variant bits, and formats them.
 */
#include "records/digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <memory>
#include <random>

namespace krt::records {

std::string Sha256OfFile(const std::string& path, std::string& error) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) {
    error = "cannot read " + path;
    return "";
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    error = "SHA-256 is not available";
    return "";
  }
  unsigned char buffer[65536];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer, n) != 1) {
      error = "SHA-256 failed";
      return "";
    }
    // A short read means end of file or an error, and ferror below tells them apart. A file whose
    // size is an exact multiple of 64 KiB takes one extra read that returns 0.
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get())) {
    error = "cannot read " + path;
    return "";
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
    error = "SHA-256 failed";
    return "";
  }
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

std::string RandomUuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // When OpenSSL cannot supply the bytes, std::random_device fills each byte instead, keeping
    // only the low 8 bits of each draw.
    std::random_device device;
    for (unsigned char& c : b) c = static_cast<unsigned char>(device());
  }
  // Version 4 sets the high nibble of byte 6 to 0100. The variant sets the top two bits of byte 8
  // to 10. For example, 0xFF becomes 0x4F in byte 6 and 0xBF in byte 8.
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
