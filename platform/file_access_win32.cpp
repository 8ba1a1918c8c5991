#include <windows.h>

#include "platform/file_access.h"
#include "platform/wide_text.h"

namespace krt::file_access {
namespace {

HANDLE AsHandle(Handle file) { return reinterpret_cast<HANDLE>(file); }

}  // namespace

Handle OpenRegularFile(const std::string& path, std::uint64_t& length) {
  if (path.empty()) return kNoFile;
  // Others may read the file meanwhile, nobody may write it.
  HANDLE h = CreateFileW(WideText(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kNoFile;
  // A directory cannot be opened without backup semantics; a device, a pipe
  // or a console is not a disk file.
  LARGE_INTEGER size{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size)) {
    CloseHandle(h);
    return kNoFile;
  }
  length = size.QuadPart > 0 ? static_cast<std::uint64_t>(size.QuadPart) : 0;
  return reinterpret_cast<Handle>(h);
}

std::int64_t ReadBytes(Handle file, char* buffer, std::size_t size) {
  const DWORD ask = size > 0x10000000u ? 0x10000000u : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(AsHandle(file), buffer, ask, &got, nullptr)) return -1;
  return static_cast<std::int64_t>(got);
}

void CloseFile(Handle file) {
  if (file != kNoFile) CloseHandle(AsHandle(file));
}

}  // namespace krt::file_access
