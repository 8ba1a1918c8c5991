// Replacing a file as a whole: the new contents go into a temporary file
// beside it, are flushed to the disk and renamed over the old file, so that a
// crash or a full disk leaves either the old file or the new one, never half
// of either.
#pragma once

#include <sys/stat.h>

#include <string>

namespace krt {

// Writes `data` as the file at `path`. The new file is the user's alone
// (0600), or, with `like`, gets that file's permissions and, where the system
// allows it, its owner (after a run as root a user's file stays the user's).
// False when it could not be written; the old file, if any, is then unchanged
// and no temporary file is left behind.
bool WriteFileAtomically(const std::string& path, const std::string& data,
                         const struct stat* like = nullptr);

}  // namespace krt
