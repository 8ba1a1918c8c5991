// SHA-256 of the update images and the records' UUIDs, from the system's
// cryptographic library (libcrypto).
#pragma once

#include <string>

#include "link/result_code.h"

namespace krt::records {

// The SHA-256 of a file's bytes in lower-case hex; "" with `error` set when
// it cannot be read.
std::string Sha256OfFile(const std::string& path, std::string& error);

// A random (version 4) UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string RandomUuid();

}  // namespace krt::records
