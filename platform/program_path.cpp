/*
 * The Linux side of the program-path and directory helpers. The program's path is the target of
 * the /proc/self/exe link, and its directory is that path cut at the last slash. Listing reads the
 * directory with opendir and readdir. Searching lists the directory and then drops each name that
 * fnmatch, ignoring letter case, does not match.
 */
#include "platform/program_path.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace krt {
namespace {

// The target of a symbolic link, growing the buffer until it fits; "" on
// failure.
std::string ReadLink(const char* link) {
  // readlink adds no terminating NUL and cuts a long target silently, so a result that fills the
  // buffer may be cut. The buffer doubles from 256 bytes and gives up at 1 MiB.
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = readlink(link, target.data(), target.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= (std::size_t{1} << 20)) return {};
    target.resize(target.size() * 2);
  }
}

}  // namespace

std::string ProgramFilePath() { return ReadLink("/proc/self/exe"); }

std::string ProgramDirectory() {
  const std::string exe = ProgramFilePath();
  // A relative or empty path gives no directory.
  if (exe.empty() || exe[0] != '/') return {};
  const std::size_t slash = exe.rfind('/');
  // "/tool" has its slash at 0 and gives "/", while "/usr/bin/tool" gives "/usr/bin".
  if (slash == 0) return "/";
  return exe.substr(0, slash);
}

std::vector<std::string> ListDirectory(const std::string& dir) {
  std::vector<std::string> names;
  if (dir.empty()) return names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* entry = readdir(d)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  closedir(d);
  return names;
}

std::vector<std::string> SearchDirectory(const std::string& dir, const std::string& pattern) {
  std::vector<std::string> names = ListDirectory(dir);
  std::erase_if(names, [&](const std::string& name) {
    // fnmatch returns 0 on a match, so every other name is erased.
    return fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) != 0;
  });
  return names;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + '/' + name;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace krt
