// Where records live and how a location is shown: the parts of opening a
// store that need no client library.
#include <cstdlib>
#include <string>

#include "records/records_store.h"
#ifdef _WIN32
#include "platform/wide_text.h"
#endif

namespace krt::records {

bool IsPostgresLocation(const std::string& s) {
  return s.rfind("postgresql://", 0) == 0 || s.rfind("postgres://", 0) == 0;
}

bool IsResult(const std::string& text) {
  for (const char* r : kResults) {
    if (text == r) return true;
  }
  return false;
}

std::string DefaultRecordsPath() {
#ifdef _WIN32
  // The environment read as wide text: a profile folder outside the ANSI
  // code page comes through whole, as UTF-8.
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  return (local != nullptr && local[0] != 0 ? Utf8Text(local) : std::string(".")) +
         "\\Kelvaro\\Tovlane\\records.sqlite3";
#else
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : ".") + "/.local/share";
  }
  return base + "/krt700-setup/records.sqlite3";
#endif
}

std::string DisplayLocation(const std::string& location) {
  if (!IsPostgresLocation(location)) return location;
  std::string out = location;
  const std::size_t scheme = out.find("://") + 3;
  const std::size_t end = out.find_first_of("/?", scheme);
  const std::size_t at = out.rfind('@', end == std::string::npos ? out.size() : end);
  if (at != std::string::npos && at >= scheme) {
    const std::size_t colon = out.find(':', scheme);
    if (colon != std::string::npos && colon < at) out.erase(colon, at - colon);
  }
  // A password among the query's parameters.
  const std::size_t query = out.find('?');
  if (query == std::string::npos) return out;
  std::string kept;
  std::size_t start = query + 1;
  while (start <= out.size()) {
    std::size_t end = out.find('&', start);
    if (end == std::string::npos) end = out.size();
    const std::string param = out.substr(start, end - start);
    if (param.rfind("password=", 0) != 0 && !param.empty()) {
      kept += (kept.empty() ? "" : "&") + param;
    }
    start = end + 1;
  }
  out = out.substr(0, query) + (kept.empty() ? "" : "?" + kept);
  return out;
}

}  // namespace krt::records
