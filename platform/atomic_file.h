// Replacing a file as a whole: the new contents go into a temporary file
// beside it, are flushed to the disk and renamed over the old file, so that a
// crash or a full disk leaves either the old file or the new one, never half
// of either.
#pragma once

#include <string>

namespace krt {

// Writes `data` as the file at `path` with permissions `mode`. False when it
// could not be written; the old file, if any, is then unchanged and no
// temporary file is left behind.
bool WriteFileAtomically(const std::string& path, const std::string& data, unsigned mode = 0600);

}  // namespace krt
