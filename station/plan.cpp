/*
 * Reads a station plan, a CSV text whose first non-blank line names the columns (serial, ip, and
 * optionally mask and gateway) and whose later lines each describe one probe. LoadPlan reads the
 * file up to kPlanFileLimit and passes the text to ParsePlan. ParsePlan goes line by line: it
 * drops a UTF-8 byte order mark and each line's trailing CR, refuses bytes that are not printable
 * ASCII, splits fields with SplitFields, and builds rows with MakeRow. The first problem ends
 * parsing with a message naming the file and line. Serial numbers and IP addresses must each be
 * unique across rows.
 */
#include "station/plan.h"

#include <cstdio>
#include <filesystem>
#include <map>

#include "dialog/data_exchange.h"
#include "platform/file_access.h"
#include "station/address_text.h"

namespace krt::station {
namespace {

// Header cells are matched against kColumns after lowering their case. The loop over kColumns[0]
// and kColumns[1] treats the first two entries as the required ones, so reordering this table
// changes which columns are required.
enum class Column { kSerial, kIp, kMask, kGateway };

struct ColumnName {
  const char* name;
  Column column;
};
constexpr ColumnName kColumns[] = {
    {"serial", Column::kSerial},
    {"ip", Column::kIp},
    {"mask", Column::kMask},
    {"gateway", Column::kGateway},
};

// A line's fields; false with `why` set for a line that is not CSV.
bool SplitFields(std::string_view line, std::vector<std::string>& fields, std::string& why) {
  // Fields are cut at commas, and spaces around each field are dropped. A quoted field may hold
  // commas and doubled quotes. For example, `  "a,""b" , c` gives `a,"b` and `c`, and `a,` gives
  // `a` and an empty last field.
  fields.clear();
  std::size_t i = 0;
  for (;;) {
    std::string field;
    while (i < line.size() && line[i] == ' ') ++i;
    if (i < line.size() && line[i] == '"') {
      ++i;
      for (;;) {
        if (i >= line.size()) {
          why = "a quoted field is not closed before the line's end";
          return false;
        }
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += line[i++];
      }
      while (i < line.size() && line[i] == ' ') ++i;
      // After a closing quote, only spaces may come before the next comma or the end of the line.
      if (i < line.size() && line[i] != ',') {
        why = "text after a quoted field's closing quote";
        return false;
      }
    } else {
      // An unquoted field runs to the next comma, and its trailing spaces are trimmed. Its leading
      // spaces were already skipped above.
      const std::size_t start = i;
      while (i < line.size() && line[i] != ',') {
        if (line[i] == '"') {
          why = "a quote inside an unquoted field (quote the field and double the quote)";
          return false;
        }
        ++i;
      }
      std::size_t end = i;
      while (end > start && line[end - 1] == ' ') --end;
      field.assign(line.substr(start, end - start));
    }
    fields.push_back(std::move(field));
    // Reaching the end of the line ends the split. After a comma the loop always runs again, which
    // is how a trailing comma yields a final empty field.
    if (i >= line.size()) return true;
    ++i;  // the comma
  }
}

// Lowers ASCII letters only. That is enough because ParsePlan has already refused every byte
// outside printable ASCII.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Formats a byte as in "0x09" for a tab. The eight-byte buffer holds the longest form, "0xff",
// plus its NUL.
std::string Hex(unsigned char b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", b);
  return text;
}

// Checks one line's cells and makes its row; "" when they pass, else the
// problem.
std::string MakeRow(const std::vector<std::string>& cells, const std::vector<Column>& columns,
                    PlanRow& row) {
  // `cells` and `columns` have the same length, because ParsePlan checks this first. An empty mask
  // or gateway cell counts as absent and leaves that field of the row unset.
  std::string serial_text, ip, mask, gateway;
  bool has_mask = false, has_gateway = false;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    switch (columns[i]) {
      case Column::kSerial:
        serial_text = cells[i];
        break;
      case Column::kIp:
        ip = cells[i];
        break;
      case Column::kMask:
        mask = cells[i];
        has_mask = !mask.empty();
        break;
      case Column::kGateway:
        gateway = cells[i];
        has_gateway = !gateway.empty();
        break;
    }
  }
  // The checks run in a fixed order: unescaping, then emptiness, then length, then the dialog's
  // address rules. So a bad escape is reported before a short serial number.
  const std::optional<std::string> serial = UnescapeSerial(serial_text);
  if (!serial) {
    return "serial number '" + serial_text + "' has a bad escape (\\xNN for a byte, \\\\ for a " +
           "backslash)";
  }
  if (serial->empty()) return "no serial number";
  // Length is counted in bytes after unescaping: `\x41BCDEF` is six bytes and passes, while
  // `ABCDE` is five and is refused.
  if (serial->size() < 6) {
    return "serial number '" + serial_text +
           "' is shorter than six characters: its network setup cannot be written";
  }
  if (serial->size() > kPlanSerialLimit) {
    return "serial number '" + serial_text + "' is longer than " +
           std::to_string(kPlanSerialLimit) + " bytes";
  }
  // The dialog's own check of the three boxes.
  ControlValues values;
  values.ip_address = ip;
  values.subnet_mask = mask;
  values.gateway = gateway;
  if (const std::optional<Refusal> refusal = ValidateControls(values)) {
    switch (refusal->box) {
      case AddressBox::kIpAddress:
        return "ip '" + ip + "': " + refusal->message;
      case AddressBox::kSubnetMask:
        return "mask '" + mask + "': " + refusal->message;
      case AddressBox::kGateway:
        return "gateway '" + gateway + "': " + refusal->message;
    }
  }
  // An address that ValidateControls passes but ParseAddress refuses is still refused here. The
  // row stores FormatAddress's form of whatever value was accepted.
  const std::optional<std::uint32_t> ip_value = ParseAddress(ip);
  if (!ip_value) return "ip '" + ip + "': Invalid IP address!";
  row.serial_number = *serial;
  row.ip_value = *ip_value;
  row.ip_address = FormatAddress(*ip_value);
  if (has_mask) {
    const std::optional<std::uint32_t> v = ParseAddress(mask);
    if (!v) return "mask '" + mask + "': not a dotted-decimal address";
    row.subnet_mask = FormatAddress(*v);
  }
  if (has_gateway) {
    const std::optional<std::uint32_t> v = ParseAddress(gateway);
    if (!v) return "gateway '" + gateway + "': not a dotted-decimal address";
    row.gateway = FormatAddress(*v);
  }
  return "";
}

}  // namespace

// A linear search that compares exact bytes. ParsePlan refuses duplicate serial numbers, so at
// most one row matches.
const PlanRow* Plan::Find(std::string_view serial_number) const {
  for (const PlanRow& row : rows) {
    if (row.serial_number == serial_number) return &row;
  }
  return nullptr;
}

PlanResult ParsePlan(std::string_view text, const std::string& file_name) {
  PlanResult result;
  const auto fail_file = [&](const std::string& why) {
    result.error = file_name + ": " + why;
    return result;
  };
  // The byte order mark is dropped only at the very start of the text, not at the start of later
  // lines.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::optional<std::vector<Column>> columns;
  std::map<std::string, int> serial_lines;
  std::map<std::uint32_t, int> ip_lines;
  Plan plan;
  std::vector<std::string> cells;
  int number = 0;
  std::size_t start = 0;
  // Lines are numbered from 1, counting blank ones, so messages point at the line an editor shows.
  // A last line without '\n' is still read, and text ending in '\n' yields no extra empty line.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    const auto fail_line = [&](const std::string& why) {
      result.error = file_name + ", line " + std::to_string(number) + ": " + why;
      return result;
    };
    // The CR is removed before the byte check, so CRLF files pass while a CR anywhere else in a
    // line is refused.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (const char c : line) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b >= 0x7F) {
        return fail_line("byte " + Hex(b) +
                         " is not printable ASCII (write a serial number's bytes as \\xNN)");
      }
    }
    // Lines holding only spaces are skipped everywhere, so the header is the first line with other
    // text.
    if (line.find_first_not_of(' ') == std::string_view::npos) continue;
    std::string why;
    if (!SplitFields(line, cells, why)) return fail_line(why);
    if (!columns) {
      std::vector<Column> names;
      for (const std::string& cell : cells) {
        const std::string name = Lower(cell);
        const ColumnName* known = nullptr;
        for (const ColumnName& k : kColumns) {
          if (name == k.name) known = &k;
        }
        if (known == nullptr) {
          return fail_line("unknown column '" + cell +
                           "' in the header (serial, ip, and optionally mask, gateway)");
        }
        for (Column c : names) {
          if (c == known->column) return fail_line("column '" + name + "' named twice");
        }
        names.push_back(known->column);
      }
      for (const ColumnName& k : {kColumns[0], kColumns[1]}) {
        bool found = false;
        for (Column c : names) found = found || c == k.column;
        if (!found) {
          return fail_line(std::string("the header has no '") + k.name +
                           "' column (a header line serial,ip[,mask][,gateway] comes first)");
        }
      }
      columns = std::move(names);
      continue;
    }
    if (cells.size() != columns->size()) {
      return fail_line(std::to_string(cells.size()) + (cells.size() == 1 ? " field" : " fields") +
                       ", the header has " + std::to_string(columns->size()));
    }
    PlanRow row;
    row.line = number;
    why = MakeRow(cells, *columns, row);
    if (!why.empty()) return fail_line(why);
    // Serial numbers are compared after unescaping, so `ABCDEF` and `\x41BCDEF` collide. The
    // message names the line where the first one appeared.
    const auto [serial_at, serial_new] = serial_lines.emplace(row.serial_number, number);
    if (!serial_new) {
      return fail_line("serial number '" + EscapeSerial(row.serial_number) + "' is also on line " +
                       std::to_string(serial_at->second));
    }
    // IP addresses are compared by value rather than by text, so two cells that ParseAddress reads
    // as the same address collide.
    const auto [ip_at, ip_new] = ip_lines.emplace(row.ip_value, number);
    if (!ip_new) {
      return fail_line("IP address " + row.ip_address + " is also on line " +
                       std::to_string(ip_at->second));
    }
    plan.rows.push_back(std::move(row));
  }
  // Reached only when every line was blank or the text was empty.
  if (!columns) return fail_file("empty (a header line serial,ip[,mask][,gateway] comes first)");
  if (plan.rows.empty()) return fail_file("no probes after the header line");
  result.ok = true;
  result.plan = std::move(plan);
  return result;
}

// The existence check serves only to choose the message: a file that exists but cannot be opened
// as a regular file is told apart from a missing path.
PlanResult LoadPlan(const std::string& path) {
  PlanResult result;
  std::uint64_t length = 0;
  const file_access::Handle file = file_access::OpenRegularFile(path, length);
  if (file == file_access::kNoFile) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    result.error = path + (exists ? ": cannot be read (not a regular file, or no permission)"
                                  : ": no such file");
    return result;
  }
  std::string text;
  char chunk[65536];
  // The size is checked once from the length OpenRegularFile reported, and again after each chunk,
  // so reading stops as soon as the text grows past the limit. The file is closed before any error
  // is returned.
  bool too_large = length > kPlanFileLimit;
  bool failed = false;
  while (!too_large) {
    const std::int64_t n = file_access::ReadBytes(file, chunk, sizeof chunk);
    // A negative count marks a read error and ends the loop. Zero is the end of the file.
    if (n < 0) failed = true;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    too_large = text.size() > kPlanFileLimit;
  }
  file_access::CloseFile(file);
  if (too_large) {
    // Shifting by 20 gives the limit in whole MiB, rounded down.
    result.error = path + ": larger than " + std::to_string(kPlanFileLimit >> 20) + " MiB";
    return result;
  }
  if (failed) {
    result.error = path + ": a read error";
    return result;
  }
  return ParsePlan(text, path);
}

}  // namespace krt::station
