// Where the running program lies, and the plain directory and path helpers the
// image catalogue needs.
#pragma once

#include <string>
#include <vector>

namespace krt {

// The path of the running program file (on Linux the target of
// /proc/self/exe, on Windows GetModuleFileNameW, in UTF-8 and of any length);
// "" when it cannot be determined.
std::string ProgramFilePath();

// The directory of the running program file itself (ProgramFilePath), never
// the working directory. No trailing separator, except for a root directory
// ("/", "C:\"). "" when the program's path cannot be determined.
std::string ProgramDirectory();

// The names of the entries of `dir` ("." and ".." left out), in the order the
// file system delivers them; empty when the directory cannot be read.
std::vector<std::string> ListDirectory(const std::string& dir);

// The names of the entries of `dir` that the platform's wildcard search matches
// with `pattern` ('?' one character, '*' any run), letter case ignored as the
// Windows search ignores it. A wider search, such as the Windows one matching
// "NAME.???" with a shorter extension too, is allowed: callers check each
// name. Empty when the directory cannot be searched.
std::vector<std::string> SearchDirectory(const std::string& dir, const std::string& pattern);

// `dir` and `name` joined by exactly one separator ('/', on Windows '\');
// `name` alone for an empty dir.
std::string JoinPath(const std::string& dir, const std::string& name);

// True when `path` names a regular file (symbolic links followed).
bool IsRegularFile(const std::string& path);

}  // namespace krt
