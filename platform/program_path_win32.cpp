// The program's own path and the directory search on Windows, in wide
// characters (paths are UTF-8 to the rest of the program): the module file
// name of the running program, read into a buffer that grows until the whole
// path fits, and FindFirstFileW's wildcard search, which ignores letter case
// as the Windows file systems do. No call here is held to MAX_PATH; past 260
// characters Windows itself also wants the programs' manifests to declare
// longPathAware (they do) and its LongPathsEnabled setting on.
#include <windows.h>

#include "platform/program_path.h"
#include "platform/wide_text.h"

namespace krt {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

template <typename Visit>
void Search(const std::string& dir, const std::string& pattern, Visit visit) {
  if (dir.empty()) return;
  const std::wstring query = WideText(JoinPath(dir, pattern));
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(query.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = Utf8Text(found.cFileName);
    if (name != "." && name != "..") visit(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

}  // namespace

std::string ProgramFilePath() {
  // A long path fills the buffer and is cut: the buffer then grows. 32767
  // characters is the longest path Windows has.
  for (DWORD size = MAX_PATH; size <= 65536; size *= 2) {
    std::wstring path(size, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), size);
    if (n == 0) return {};
    if (n < size) return Utf8Text(path.data(), n);
  }
  return {};
}

std::string ProgramDirectory() {
  std::string dir = ProgramFilePath();
  std::size_t sep = dir.size();
  while (sep > 0 && !IsSeparator(dir[sep - 1])) --sep;
  if (sep == 0) return {};
  dir.resize(sep);
  // "C:\" stays as it is; any other directory loses its trailing separator.
  if (dir.size() > 1 && !(dir.size() == 3 && dir[1] == ':')) dir.pop_back();
  return dir;
}

std::vector<std::string> ListDirectory(const std::string& dir) {
  std::vector<std::string> names;
  Search(dir, "*", [&](const std::string& name) { names.push_back(name); });
  return names;
}

std::vector<std::string> SearchDirectory(const std::string& dir, const std::string& pattern) {
  std::vector<std::string> names;
  Search(dir, pattern, [&](const std::string& name) { names.push_back(name); });
  return names;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (IsSeparator(dir.back())) return dir + name;
  return dir + '\\' + name;
}

bool IsRegularFile(const std::string& path) {
  if (path.empty()) return false;
  const DWORD attributes = GetFileAttributesW(WideText(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

}  // namespace krt
