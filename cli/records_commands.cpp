/*
 * Carries out the history and pool commands against a records store, and supplies helpers that
 * find the store's location, tell which commands are recorded, open the store and describe a
 * port's adapter. Each command opens the store through OpenStoreOrSay, asks it for rows, and
 * writes them in one of three shapes chosen by the options: one JSON object a line, CSV with CRLF
 * line ends, or a padded table for people. The table starts with a header only in the human shape,
 * so a non-empty table also marks that shape and gates the closing lines. Store errors go to
 * standard error through Failed.
 */
#include "cli/records_commands.h"

#include <algorithm>
#include <cstdlib>

#include "cli/cli_ui.h"
#include "cli/json.h"
#include "cli/system.h"
#include "link/link.h"
#include "platform/serial_discovery.h"
#include "records/time_text.h"
#include "records/yield.h"

namespace krt::cli {
namespace {

// Two lowercase hex digits a byte, high nibble first: the bytes 0x0A 0xFF give "0aff". Each byte
// is read unsigned, so values above 127 still index the digit table.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// One field of RFC 4180: quoted when it holds a comma, a quote or a line end.
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  // Each quote inside is doubled and the whole is wrapped in quotes: a"b becomes "a""b".
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void CsvLine(const Environment& env, const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += ',';
    line += CsvField(fields[i]);
  }
  // Every line, header included, ends in CRLF; nothing is flushed here, as each caller flushes
  // once at its end.
  line += "\r\n";
  std::fputs(line.c_str(), env.terminal.out);
}

// A record's start as local time for people, "2026-12-13 10:04:05".
std::string LocalText(const std::string& utc) {
  // Text that does not parse as a UTC time comes back unchanged, so a malformed start still shows.
  const auto t = records::ParseUtcText(utc);
  if (!t) return utc;
  const std::tm tm = LocalTime(records::Clock::to_time_t(*t));
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string Seconds(std::int64_t ms) {
  char text[32];
  // Milliseconds to seconds with one decimal: 1234 gives "1.2 s".
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

// Columns padded to their widest cell, for people.
void PrintTable(const Environment& env, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length: widths grows to the longest row, and each column's width is its
    // widest cell across all rows.
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Two spaces after each cell but the last, which is not padded; the trim below drops spaces
      // left by empty last cells. With widths 5 and 3, the row "ab","c","" gives "ab     c".
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::fprintf(env.terminal.out, "%s\n", line.c_str());
  }
}

JsonObject RecordJson(const records::ProbeRecord& r) {
  // The step log is built by hand as a JSON array of quoted strings and added raw, so it stays an
  // array rather than one string member.
  std::string log = "[";
  for (std::size_t i = 0; i < r.step_log.size(); ++i) {
    if (i > 0) log += ",";
    log += JsonString(r.step_log[i]);
  }
  log += "]";
  JsonObject o;
  // serial_hex beside serial gives the serial's bytes in hex, so they can be matched byte for byte
  // whatever the text holds.
  o.Add("event", "record")
      .Add("uuid", r.uuid)
      .Add("start", r.start_utc)
      .Add("end", r.end_utc)
      .Add("station", r.station)
      .Add("operator", r.operator_name)
      .Add("tool_version", r.tool_version)
      .Add("port", r.port)
      .Add("adapter", r.adapter)
      .Add("command", r.command)
      .Add("serial", r.serial)
      .Add("serial_hex", Hex(r.serial))
      .Add("mac", r.mac)
      .Add("before", JsonObject()
                         .Add("loader", r.loader_before)
                         .Add("firmware", r.firmware_before)
                         .Add("logic", r.logic_before))
      .Add("after", JsonObject()
                        .Add("loader", r.loader_after)
                        .Add("firmware", r.firmware_after)
                        .Add("logic", r.logic_after))
      .Add("images", JsonObject()
                         .Add("firmware", r.firmware_image)
                         .Add("firmware_sha256", r.firmware_sha256)
                         .Add("logic", r.logic_image)
                         .Add("logic_sha256", r.logic_sha256))
      .Add("network", JsonObject().Add("ip", r.ip).Add("mask", r.mask).Add("gateway", r.gateway))
      .Add("result", r.result)
      .Add("failed_step", r.failed_step)
      .Add("status", r.final_status)
      .Add("cause", r.cause)
      .Add("duration_ms", static_cast<std::int64_t>(r.duration_ms))
      .AddRaw("step_log", log)
      .Add("waiting", r.waiting);
  return o;
}

// Reports the reason on standard error, flushed at once, and gives kExitFailed for the caller to
// return.
int Failed(const Environment& env, const std::string& why) {
  std::fprintf(env.terminal.err, "krt700: %s\n", why.c_str());
  std::fflush(env.terminal.err);
  return kExitFailed;
}

int Summary(const Options& o, const Environment& env, records::RecordsStore& store,
            const records::RecordFilter& filter) {
  std::vector<records::DaySummary> days;
  // A failed store query ends the command before any header is written.
  if (store.Summary(filter, days) != rc::kOk) return Failed(env, store.Error());
  std::vector<std::vector<std::string>> table;
  if (o.csv) {
    CsvLine(env, {"day", "station", "probes", "passed", "failed", "interrupted", "skipped",
                  "first_pass_yield", "median_s", "causes"});
  } else if (!o.json) {
    // The human table has no INTERRUPTED column: its FAILED cell counts failed and interrupted
    // together, while JSON and CSV keep them apart.
    table.push_back({"DAY", "STATION", "PROBES", "PASSED", "FAILED", "SKIPPED", "YIELD", "MEDIAN",
                     "COMMONEST CAUSES"});
  }
  for (const records::DaySummary& d : days) {
    const records::YieldCounts& c = d.counts;
    const std::optional<double> yield = records::FirstPassYield(c);
    std::string causes;
    std::string causes_json = "[";
    // The top causes are gathered twice: as "cause (n)" pairs joined by "; " for text and CSV, and
    // as a JSON array of cause and count objects. Causes x and y seen 3 and 1 times give "x (3); y
    // (1)".
    for (const auto& [cause, n] : d.top_causes) {
      if (!causes.empty()) causes += "; ";
      causes += cause + " (" + std::to_string(n) + ")";
      if (causes_json.size() > 1) causes_json += ",";
      causes_json +=
          JsonObject().Add("cause", cause).Add("count", static_cast<std::int64_t>(n)).Text();
    }
    causes_json += "]";
    char median[32];
    std::snprintf(median, sizeof median, "%.1f", static_cast<double>(d.median_ms) / 1000.0);
    // yield_text stays empty when FirstPassYield has no value, so the CSV cell is empty and the
    // JSON member is null rather than a number.
    char yield_text[32] = "";
    if (yield) std::snprintf(yield_text, sizeof yield_text, "%.4f", *yield);
    if (o.json) {
      JsonObject j;
      j.Add("event", "summary")
          .Add("day", d.day)
          .Add("station", d.station)
          .Add("probes", c.probes)
          .Add("passed", c.passed)
          .Add("failed", c.failed)
          .Add("interrupted", c.interrupted)
          .Add("skipped", c.skipped)
          .Add("tried", c.tried)
          .Add("first_pass", c.first_pass)
          .AddRaw("first_pass_yield", yield ? std::string(yield_text) : "null")
          .Add("median_ms", static_cast<std::int64_t>(d.median_ms))
          .AddRaw("causes", causes_json);
      std::fprintf(env.terminal.out, "%s\n", j.Text().c_str());
    } else if (o.csv) {
      CsvLine(env,
              {d.day, VisibleText(d.station), std::to_string(c.probes), std::to_string(c.passed),
               std::to_string(c.failed), std::to_string(c.interrupted), std::to_string(c.skipped),
               yield_text, median, VisibleText(causes)});
    } else {
      // Only this shape takes the yield from YieldText and the median from Seconds, the text forms
      // for people.
      table.push_back({d.day, VisibleText(d.station), std::to_string(c.probes),
                       std::to_string(c.passed), std::to_string(c.failed + c.interrupted),
                       std::to_string(c.skipped), records::YieldText(c), Seconds(d.median_ms),
                       VisibleText(causes)});
    }
  }
  // In the human shape the table holds at least its header, so a summary with no days prints the
  // "no records" line in place of a header-only table.
  if (!table.empty()) {
    if (days.empty()) {
      std::fprintf(env.terminal.out, "no records in %s\n", VisibleText(store.Name()).c_str());
    } else {
      PrintTable(env, table);
    }
  }
  std::fflush(env.terminal.out);
  return kExitPassed;
}

}  // namespace

std::string RecordsLocation(const Options& o) {
  // The records option wins over the KRT700_RECORDS variable; with neither, the location is an
  // empty string passed on as it is.
  if (o.records) return *o.records;
  const char* env = std::getenv("KRT700_RECORDS");
  return env != nullptr ? env : "";
}

bool CommandIsRecorded(Command command) {
  // Update, verify, netsetup and erase are the only commands this answers true for.
  return command == Command::kUpdate || command == Command::kVerify ||
         command == Command::kNetsetup || command == Command::kErase;
}

int OpenStoreOrSay(const std::string& location, const Environment& env,
                   std::unique_ptr<records::RecordsStore>& store) {
  std::string error;
  // Success gives kExitPassed, which callers take as leave to go on; a bad location is a usage
  // error, any other failure kExitFailed, each with the store's message made visible on standard
  // error.
  const ResultCode r = records::OpenRecordsStore(location, {}, store, error);
  if (r == rc::kOk) return kExitPassed;
  std::fprintf(env.terminal.err, "krt700: %s\n", VisibleText(error).c_str());
  std::fflush(env.terminal.err);
  return r == rc::kStoreBadLocation ? kExitUsage : kExitFailed;
}

std::string AdapterOf(const std::string& port) {
  // The port may already be a device path or a COM name turned into one; with no device there is
  // no adapter text.
  const std::string device = IsDevicePath(port) ? port : DeviceForPort(port);
  if (device.empty()) return "";
  const std::string canonical = CanonicalDevice(device);
  for (const SerialDeviceInfo& info : DiscoverSerialDevices(DiscoveryRoot())) {
    // A discovered device matches on its node, its by_id path or the same canonical device; the
    // first match gives its identity and then its description.
    if (info.node == device || info.by_id == device || CanonicalDevice(info.node) == canonical) {
      return info.Identity() + " " + info.Description();
    }
  }
  return "";
}

int RunHistory(const Options& o, const Environment& env) {
  std::unique_ptr<records::RecordsStore> store;
  if (const int status = OpenStoreOrSay(RecordsLocation(o), env, store); status != kExitPassed) {
    return status;
  }
  // The same filter serves the record list and the per-day summary; o.summary picks the summary
  // before any record is read.
  records::RecordFilter filter;
  filter.serial = o.serial;
  filter.station = o.station;
  filter.operator_name = o.operator_name;
  filter.result = o.result;
  filter.since_utc = o.since_utc;
  filter.until_utc = o.until_utc;
  filter.limit = o.limit;
  if (o.summary) return Summary(o, env, *store, filter);

  std::vector<records::ProbeRecord> found;
  if (store->Query(filter, found) != rc::kOk) return Failed(env, store->Error());
  std::vector<std::vector<std::string>> table;
  if (o.csv) {
    // The CSV header names the fields in the same order as each row's fields below.
    CsvLine(env, {"uuid",
                  "start",
                  "end",
                  "station",
                  "operator",
                  "tool_version",
                  "port",
                  "adapter",
                  "command",
                  "serial",
                  "serial_hex",
                  "mac",
                  "loader_before",
                  "firmware_before",
                  "logic_before",
                  "loader_after",
                  "firmware_after",
                  "logic_after",
                  "firmware_image",
                  "firmware_sha256",
                  "logic_image",
                  "logic_sha256",
                  "ip",
                  "mask",
                  "gateway",
                  "result",
                  "failed_step",
                  "status",
                  "cause",
                  "duration_ms",
                  "waiting"});
  } else if (!o.json) {
    table.push_back({"START", "STATION", "OPERATOR", "COMMAND", "SERIAL", "RESULT", "FIRMWARE",
                     "LOGIC", "IP", "TIME", "CAUSE"});
  }
  for (const records::ProbeRecord& r : found) {
    // JSON records carry the fields as stored, not passed through VisibleText, while the CSV and
    // table cells are made visible.
    if (o.json) {
      std::fprintf(env.terminal.out, "%s\n", RecordJson(r).Text().c_str());
    } else if (o.csv) {
      std::vector<std::string> fields = {r.uuid,
                                         r.start_utc,
                                         r.end_utc,
                                         r.station,
                                         r.operator_name,
                                         r.tool_version,
                                         r.port,
                                         r.adapter,
                                         r.command,
                                         VisibleText(r.serial),
                                         Hex(r.serial),
                                         r.mac,
                                         r.loader_before,
                                         r.firmware_before,
                                         r.logic_before,
                                         r.loader_after,
                                         r.firmware_after,
                                         r.logic_after,
                                         r.firmware_image,
                                         r.firmware_sha256,
                                         r.logic_image,
                                         r.logic_sha256,
                                         r.ip,
                                         r.mask,
                                         r.gateway,
                                         r.result,
                                         r.failed_step,
                                         r.final_status,
                                         r.cause,
                                         std::to_string(r.duration_ms),
                                         r.waiting ? "1" : "0"};
      // Each CSV cell passes through VisibleText once the row is built, so the serial is passed
      // twice, while its hex cell was computed earlier from the raw bytes.
      for (std::string& f : fields) f = VisibleText(f);
      CsvLine(env, fields);
    } else {
      const auto change = [](const std::string& before, const std::string& after) {
        // A version shows as one value when it did not change or nothing came after. Otherwise it
        // shows as "before -> after": "A" then "B" gives "A -> B", and "A" then "" gives "A".
        return before == after || after.empty() ? before : before + " -> " + after;
      };
      table.push_back({LocalText(r.start_utc), VisibleText(r.station), VisibleText(r.operator_name),
                       r.command, VisibleText(r.serial), r.result + (r.waiting ? " (waiting)" : ""),
                       change(r.firmware_before, r.firmware_after),
                       change(r.logic_before, r.logic_after), VisibleText(r.ip),
                       Seconds(r.duration_ms), VisibleText(r.cause)});
    }
  }
  if (!table.empty()) {
    if (found.empty()) {
      std::fprintf(env.terminal.out, "no records in %s\n", VisibleText(store->Name()).c_str());
    } else {
      PrintTable(env, table);
    }
    // The count of records waiting for the database is shown only to people, after the table.
    if (const std::int64_t waiting = store->Waiting(); waiting > 0) {
      std::fprintf(env.terminal.out, "records: %lld waiting for the database\n",
                   static_cast<long long>(waiting));
    }
  }
  std::fflush(env.terminal.out);
  return kExitPassed;
}

int RunPool(const Options& o, const Environment& env) {
  std::unique_ptr<records::RecordsStore> store;
  if (const int status = OpenStoreOrSay(RecordsLocation(o), env, store); status != kExitPassed) {
    return status;
  }
  // A release request skips the listing: it frees the address held by one serial and reports that.
  if (o.release) {
    std::int64_t released = 0;
    if (store->Release(o.release_serial, released) != rc::kOk) return Failed(env, store->Error());
    // A release that freed nothing counts as a failure, so a serial with no address ends with
    // kExitFailed and a message on standard error.
    if (released == 0) {
      return Failed(env, "pool release: " + VisibleText(o.release_serial) + " holds no address");
    }
    if (o.json) {
      std::fprintf(env.terminal.out, "%s\n",
                   JsonObject()
                       .Add("event", "released")
                       .Add("serial", o.release_serial)
                       .Add("serial_hex", Hex(o.release_serial))
                       .Add("count", released)
                       .Text()
                       .c_str());
    } else {
      std::fprintf(env.terminal.out, "released the address of %s\n",
                   VisibleText(o.release_serial).c_str());
    }
    std::fflush(env.terminal.out);
    return kExitPassed;
  }
  std::vector<records::PoolEntry> entries;
  if (store->ListPool(entries) != rc::kOk) return Failed(env, store->Error());
  std::vector<std::vector<std::string>> table;
  if (o.csv) {
    CsvLine(env, {"serial", "serial_hex", "address", "range", "allocated"});
  } else if (!o.json) {
    // The table has no serial_hex column; JSON and CSV carry it for the serial's exact bytes.
    table.push_back({"SERIAL", "ADDRESS", "RANGE", "ALLOCATED"});
  }
  for (const records::PoolEntry& e : entries) {
    if (o.json) {
      std::fprintf(env.terminal.out, "%s\n",
                   JsonObject()
                       .Add("event", "allocation")
                       .Add("serial", e.serial)
                       .Add("serial_hex", Hex(e.serial))
                       .Add("address", e.address)
                       .Add("range", e.range)
                       .Add("allocated", e.allocated_utc)
                       .Text()
                       .c_str());
    } else if (o.csv) {
      CsvLine(env, {VisibleText(e.serial), Hex(e.serial), e.address, e.range, e.allocated_utc});
    } else {
      // Only the table turns the allocation time into local time; JSON and CSV keep the stored UTC
      // text.
      table.push_back({VisibleText(e.serial), e.address, e.range, LocalText(e.allocated_utc)});
    }
  }
  if (!table.empty()) {
    if (entries.empty()) {
      std::fprintf(env.terminal.out, "no addresses allocated in %s\n",
                   VisibleText(store->Name()).c_str());
    } else {
      PrintTable(env, table);
    }
  }
  std::fflush(env.terminal.out);
  return kExitPassed;
}

}  // namespace krt::cli
