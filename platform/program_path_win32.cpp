// The program's own path and the directory search on Windows: the module file
// name of the running program and FindFirstFileA's wildcard search, which
// ignores letter case as the Windows file systems do.
#include <windows.h>

#include "platform/program_path.h"

namespace krt {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

template <typename Visit>
void Search(const std::string& dir, const std::string& pattern, Visit visit) {
  if (dir.empty()) return;
  const std::string query = JoinPath(dir, pattern);
  if (query.size() >= MAX_PATH) return;
  WIN32_FIND_DATAA found{};
  HANDLE search = FindFirstFileA(query.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = found.cFileName;
    if (name != "." && name != "..") visit(name);
  } while (FindNextFileA(search, &found));
  FindClose(search);
}

}  // namespace

std::string ProgramDirectory() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A path of MAX_PATH characters or more was cut short: no directory then,
  // rather than a wrong one.
  if (n == 0 || n >= MAX_PATH) return {};
  std::string dir(path, n);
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
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

}  // namespace krt
