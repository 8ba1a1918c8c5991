// The operating system's side of reading a file: open a regular file, read
// bytes, close. TextFile does its text-mode work on top of this, the same on
// every platform; only these three calls differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace krt::file_access {

// An open file: a descriptor on POSIX, a HANDLE on Windows.
using Handle = std::intptr_t;
inline constexpr Handle kNoFile = -1;

// Opens `path` for reading when it names a regular file and sets `length` to
// its size in bytes. kNoFile for a missing or unreadable file, a directory
// and anything else that is not a regular file (a FIFO or a device would block
// or never end); nothing is left open then.
Handle OpenRegularFile(const std::string& path, std::uint64_t& length);

// Reads up to `size` bytes: the number read, 0 at the end of the file, -1 on
// a read error.
std::int64_t ReadBytes(Handle file, char* buffer, std::size_t size);

void CloseFile(Handle file);

}  // namespace krt::file_access
