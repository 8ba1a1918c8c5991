#include "dialog/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <vector>

#include "link/link.h"
#include "platform/atomic_file.h"

namespace krt {
namespace {

// One line of the file as it was read; keys are kept with their spelling so
// that a rewrite changes only the values it owns.
struct Line {
  std::string text;
  std::string section;  // the section the line belongs to ("" before the first)
  std::string key;      // "" for section heads, comments and blank lines
  std::string value;
  bool head = false;  // a section head "[name]"
};

std::string Trim(const std::string& s) {
  const std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const std::size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// The lines of the file's text; `bom` tells whether it began with a UTF-8
// byte-order mark, which is no part of the first line.
std::vector<Line> SplitLines(std::string_view text, bool& bom) {
  std::vector<Line> lines;
  bom = text.substr(0, 3) == kByteOrderMark;
  if (bom) text.remove_prefix(3);
  std::string section;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string line_text(text.substr(0, lf));
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (!line_text.empty() && line_text.back() == '\r') line_text.pop_back();
    Line line{line_text, section, "", ""};
    const std::string t = Trim(line_text);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      section = t.substr(1, t.size() - 2);
      line.section = section;
      line.head = true;
    } else if (!t.empty() && t[0] != ';' && t[0] != '#') {
      const std::size_t eq = t.find('=');
      if (eq != std::string::npos && eq > 0) {
        line.key = Trim(t.substr(0, eq));
        line.value = Trim(t.substr(eq + 1));
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

bool ParseInt(const std::string& text, int& out) {
  int value = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return false;
  out = value;
  return true;
}

// "COM<n>" with n a positive number.
bool ParseComName(const std::string& name, int& number) {
  if (name.size() < 4 || name.compare(0, 3, "COM") != 0) return false;
  return ParseInt(name.substr(3), number) && number > 0;
}

}  // namespace

std::string SettingsFilePath() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::string(home) + "/.config";
  } else {
    return "";
  }
  return base + "/" + kMakerKey + "/Tovlane.ini";
}

SettingsRead ReadSettingsFile(const std::string& path, std::string& text) {
  text.clear();
  if (path.empty()) return SettingsRead::kMissing;
  // O_NONBLOCK keeps the open of a FIFO from blocking; it is refused below.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? SettingsRead::kMissing : SettingsRead::kFailed;
  struct stat st {};
  SettingsRead result = SettingsRead::kRead;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) result = SettingsRead::kFailed;
  char buffer[4096];
  while (result == SettingsRead::kRead) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = SettingsRead::kFailed;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  if (result != SettingsRead::kRead) text.clear();
  return result;
}

Settings LoadSettings(const std::string& path) {
  Settings s;
  std::string text;
  ReadSettingsFile(path, text);
  bool bom = false;
  for (const Line& line : SplitLines(text, bom)) {
    if (line.key.empty()) continue;
    if (line.section == kSettingsSection) {
      if (line.key == "Baudrate")
        ParseInt(line.value, s.baudrate);
      else if (line.key == "ComPort")
        ParseInt(line.value, s.com_port);
      else if (line.key == "KrtIP")
        s.krt_ip = line.value;
      else if (line.key == "Subnet")
        s.subnet = line.value;
      else if (line.key == "Gateway")
        s.gateway = line.value;
    } else if (line.section == kPortsSection) {
      int number = 0;
      if (ParseComName(line.key, number) && !line.value.empty()) s.ports[number] = line.value;
    } else if (line.section == kPortAssignmentsSection) {
      int number = 0;
      if (ParseComName(line.key, number) && !line.value.empty()) {
        s.port_assignments[number] = line.value;
      }
    }
  }
  return s;
}

bool SaveSettings(const std::string& path, const Settings& settings, const SettingsReader& read) {
  if (path.empty()) return false;
  // A file that cannot be read in full is left alone: a rewrite would keep
  // only the five values and lose everything else it holds.
  std::string old_text;
  const SettingsRead found = read(path, old_text);
  if (found == SettingsRead::kFailed) return false;
  struct stat old_file {};
  const bool replacing = found == SettingsRead::kRead && stat(path.c_str(), &old_file) == 0;
  const std::map<std::string, std::string> values = {
      {"Baudrate", std::to_string(settings.baudrate)},
      {"ComPort", std::to_string(settings.com_port)},
      {"KrtIP", settings.krt_ip},
      {"Subnet", settings.subnet},
      {"Gateway", settings.gateway},
  };
  static const char* const kOrder[] = {"Baudrate", "ComPort", "KrtIP", "Subnet", "Gateway"};

  // The old file, with the five values replaced where they stand and the
  // missing ones added at the end of their section.
  bool bom = false;
  const std::vector<Line> lines = SplitLines(old_text, bom);
  std::ostringstream out;
  if (bom) out << kByteOrderMark;
  std::map<std::string, bool> written;
  bool have_section = false;
  auto write_missing = [&] {
    for (const char* key : kOrder) {
      if (!written[key]) out << key << '=' << values.at(key) << '\n';
      written[key] = true;
    }
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    const bool ours = line.section == kSettingsSection;
    if (ours && line.head) have_section = true;
    if (ours && values.count(line.key) != 0) {
      if (!written[line.key]) out << line.key << '=' << values.at(line.key) << '\n';
      written[line.key] = true;  // a key written twice in the old file is written once
    } else {
      out << line.text << '\n';
    }
    const bool section_ends = i + 1 == lines.size() || lines[i + 1].section != line.section;
    if (ours && section_ends) write_missing();
  }
  if (!have_section) {
    if (!lines.empty() && !Trim(lines.back().text).empty()) out << '\n';
    out << '[' << kSettingsSection << "]\n";
    write_missing();
  }

  // Into a temporary file beside it, then renamed over it (WriteFileAtomically).
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    // The maker's folder may not exist yet (one level below the config home).
    const std::size_t up = dir.rfind('/');
    if (up != std::string::npos && up > 0) mkdir(dir.substr(0, up).c_str(), 0700);
    mkdir(dir.c_str(), 0700);
  }
  // The new file gets the old one's owner (when allowed: after a run as root
  // the user's file stays the user's) and permissions; a first file is the
  // user's alone.
  return WriteFileAtomically(path, out.str(), replacing ? &old_file : nullptr);
}

namespace {

// Writes `data` as the file at `path`, creating the maker's folder where it
// is missing; a file replaced keeps its owner (where allowed) and permissions.
bool ReplaceFile(const std::string& path, const std::string& data) {
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    const std::size_t up = dir.rfind('/');
    if (up != std::string::npos && up > 0) mkdir(dir.substr(0, up).c_str(), 0700);
    mkdir(dir.c_str(), 0700);
  }
  struct stat st {};
  const bool replacing = stat(path.c_str(), &st) == 0;
  return WriteFileAtomically(path, data, replacing ? &st : nullptr);
}

}  // namespace

bool SavePortAssignments(const std::string& path, const std::map<int, std::string>& assignments) {
  if (path.empty()) return false;
  // A file that cannot be read in full is left alone.
  std::string old_text;
  if (ReadSettingsFile(path, old_text) == SettingsRead::kFailed) return false;
  bool bom = false;
  const std::vector<Line> lines = SplitLines(old_text, bom);

  // Every line but the old section's, then the section anew at its old place
  // (at the end for a file without one).
  std::ostringstream section;
  section << '[' << kPortAssignmentsSection << "]\n";
  for (const auto& [number, identity] : assignments) {
    section << "COM" << number << '=' << identity << '\n';
  }
  std::ostringstream out;
  if (bom) out << kByteOrderMark;
  bool placed = false;
  for (const Line& line : lines) {
    if (line.section == kPortAssignmentsSection) {
      if (line.head && !placed) out << section.str();
      placed = placed || line.head;
      // Comments of the old section stay; its keys are ours.
      if (!line.head && line.key.empty() && !Trim(line.text).empty()) out << line.text << '\n';
      continue;
    }
    out << line.text << '\n';
  }
  if (!placed) {
    if (!lines.empty() && !Trim(lines.back().text).empty()) out << '\n';
    out << section.str();
  }
  return ReplaceFile(path, out.str());
}

void ApplyPortMap(const Settings& settings) {
  for (const auto& [number, device] : settings.ports) SetPortDevice(number, device);
}

}  // namespace krt
