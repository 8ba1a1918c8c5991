/*
 * Serves the dashboard's JSON answers over the production records on four query paths. Each path
 * validates its parameters, reads through a shared DashboardStore and builds its body with small
 * JSON writers. DashboardRoutes registers the page files and one handler per path; each handler
 * passes today's local day to DashboardAnswer, which dispatches on the exact path. Params records
 * each parameter a handler takes, so that afterwards anything not asked for is refused.
 * DashboardStore serialises all reads under one mutex, reopens a dropped store lazily and drops it
 * when a read reports it unreachable.
 */
#include "pages/dashboard.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "pages/resources.h"
#include "platform/byte_escape.h"
#include "records/time_text.h"
#include "records/yield.h"

namespace krt::pages {
namespace {

using records::RecordsStore;

// The default used when a parameter is absent and the largest value accepted; every caller passes
// 1 as the smallest.
constexpr int kDefaultDays = 14;
constexpr int kMostDays = 366;
constexpr int kDefaultLatest = 25;
constexpr int kMostLatest = 500;
constexpr int kDefaultCauses = 10;
constexpr int kMostCauses = 100;
// A serial number's history holds every attempt; a probe tried more often
// than this is shown with its newest attempts.
constexpr int kMostHistory = 1000;

// Length of the valid UTF-8 sequence at s[i], 0 when the bytes there are not
// one (overlong forms, surrogates and code points above U+10FFFF count as
// invalid).
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned b0 = byte(i);
  std::size_t n = 0;
  unsigned min = 0;
  unsigned cp = 0;
  // ASCII is one byte. A continuation byte, or 0xF8 and above as the lead byte, reaches the final
  // else and gives 0.
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid rather than read past the end.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // `min` rejects overlong forms: C0 80 decodes to 0, below 0x80, and gives 0, while C3 A9 decodes
  // to 0xE9 and gives 2.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// `text` as a JSON string, quotes included: always valid JSON and valid
// UTF-8 (a byte outside valid UTF-8 becomes the code point of its value), and
// '<', '>' and '&' escaped as well, so that no answer ever holds markup.
std::string Json(std::string_view text) {
  std::string out = "\"";
  char escape[8];
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&') {
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const std::size_t n = Utf8Length(text, i); n > 0) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    } else {
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    }
    ++i;
  }
  return out + "\"";
}

// One JSON object, members in the order added.
class Object {
 public:
  Object& Text(std::string_view key, std::string_view value) { return Raw(key, Json(value)); }
  Object& Int(std::string_view key, std::int64_t value) { return Raw(key, std::to_string(value)); }
  // `json` is inserted unchecked, so callers must pass a complete JSON value; keys always go
  // through Json.
  Object& Raw(std::string_view key, std::string_view json) {
    if (!members_.empty()) members_ += ',';
    members_ += Json(key);
    members_ += ':';
    members_ += json;
    return *this;
  }
  std::string Done() const { return "{" + members_ + "}"; }

 private:
  std::string members_;
};

std::string Array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out + "]";
}

web::Response Answer(int status, std::string body) {
  web::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

web::Response Refuse(int status, const std::string& why) {
  return Answer(status, Object().Text("error", why).Done());
}

// The first-pass yield in percent with one decimal, or null while nothing was
// tried.
std::string YieldJson(const records::YieldCounts& c) {
  // The yield comes as a fraction and is printed as a percentage, so 0.5 prints as "50.0".
  const std::optional<double> y = records::FirstPassYield(c);
  if (!y) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", *y * 100.0);
  return text;
}

Object& AddCounts(Object& o, const records::YieldCounts& c) {
  return o.Int("probes", c.probes)
      .Int("passed", c.passed)
      .Int("failed", c.failed)
      .Int("interrupted", c.interrupted)
      .Int("skipped", c.skipped)
      .Int("tried", c.tried)
      .Int("first_pass", c.first_pass)
      .Raw("yield", YieldJson(c));
}

// `whole` adds the fields used by the single-probe history, while the latest list sends the short
// form. The serial goes out through EscapeBytes, the form ProbeAnswer unescapes on the way in.
std::string RecordJson(const records::ProbeRecord& r, bool whole) {
  Object o;
  o.Text("uuid", r.uuid)
      .Text("start", r.start_utc)
      .Text("end", r.end_utc)
      .Text("day", r.local_day)
      .Text("station", r.station)
      .Text("operator", r.operator_name)
      .Text("port", r.port)
      .Text("command", r.command)
      .Text("serial", EscapeBytes(r.serial))
      .Text("result", r.result)
      .Text("failed_step", r.failed_step)
      .Text("cause", r.cause)
      .Int("duration_ms", r.duration_ms)
      .Text("firmware_before", r.firmware_before)
      .Text("firmware_after", r.firmware_after)
      .Text("logic_before", r.logic_before)
      .Text("logic_after", r.logic_after)
      .Text("ip", r.ip);
  if (whole) {
    std::vector<std::string> log;
    // Each log line is made a JSON string first, since Array inserts its items as they are.
    for (const std::string& line : r.step_log) log.push_back(Json(line));
    o.Text("mac", r.mac)
        .Text("adapter", r.adapter)
        .Text("tool_version", r.tool_version)
        .Text("loader_before", r.loader_before)
        .Text("loader_after", r.loader_after)
        .Text("firmware_image", r.firmware_image)
        .Text("firmware_sha256", r.firmware_sha256)
        .Text("logic_image", r.logic_image)
        .Text("logic_sha256", r.logic_sha256)
        .Text("mask", r.mask)
        .Text("gateway", r.gateway)
        .Text("final_status", r.final_status)
        .Raw("step_log", Array(log))
        .Raw("waiting", r.waiting ? "true" : "false");
  }
  return o.Done();
}

// The query's parameters, each taken once; what is left over is refused.
class Params {
 public:
  // Keeps a reference to the query, so a Params must not outlive the map it was built from.
  explicit Params(const std::map<std::string, std::string>& query) : query_(query) {}

  std::optional<std::string> Take(const std::string& name) {
    // The name is marked taken even when absent, so an optional parameter left out is never
    // reported as unknown.
    taken_.insert(name);
    const auto it = query_.find(name);
    if (it == query_.end()) return std::nullopt;
    return it->second;
  }

  // An integer in [low, high]; `fallback` when absent. False, with why, for
  // anything else.
  bool Number(const std::string& name, int low, int high, int fallback, int* value,
              std::string* why) {
    const std::optional<std::string> text = Take(name);
    *value = fallback;
    if (!text) return true;
    int n = 0;
    const char* end = text->data() + text->size();
    const auto [at, ec] = std::from_chars(text->data(), end, n);
    // from_chars accepts no '+', space or trailing text. "12abc" stops at 'a' and is refused, "-3"
    // parses but falls below `low`, and an empty text is refused; on any refusal `*value` stays
    // `fallback`.
    if (text->empty() || ec != std::errc() || at != end || n < low || n > high) {
      *why = name + " must be a whole number from " + std::to_string(low) + " to " +
             std::to_string(high);
      return false;
    }
    *value = n;
    return true;
  }

  // The first parameter nobody asked for, "" when none.
  std::string Unknown() const {
    // query_ is a std::map, so the name reported is the first unknown one in key order.
    for (const auto& [name, value] : query_) {
      if (!taken_.count(name)) return name;
    }
    return "";
  }

 private:
  const std::map<std::string, std::string>& query_;
  std::set<std::string> taken_;
};

// "YYYY-MM-DD" naming a real day.
std::optional<std::chrono::year_month_day> ParseDay(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  const std::pair<std::size_t, std::size_t> spans[3] = {{0, 4}, {5, 2}, {8, 2}};
  for (int i = 0; i < 3; ++i) {
    const char* begin = text.data() + spans[i].first;
    const char* end = begin + spans[i].second;
    for (const char* c = begin; c != end; ++c) {
      // Digits are checked first, so each from_chars call below succeeds and fills its part.
      if (*c < '0' || *c > '9') return std::nullopt;
    }
    std::from_chars(begin, end, parts[i]);
  }
  const std::chrono::year_month_day day{std::chrono::year(parts[0]),
                                        std::chrono::month(static_cast<unsigned>(parts[1])),
                                        std::chrono::day(static_cast<unsigned>(parts[2]))};
  // ok() refuses month 0 or 13, and a day past the month's end, such as the 31st of a 30-day
  // month.
  if (!day.ok()) return std::nullopt;
  return day;
}

std::string DayText(const std::chrono::year_month_day& day) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return text;
}

// The window of local days a request asks for: `days` days up to `end`.
struct Window {
  std::string from;
  std::string to;
  records::RecordFilter filter;  // station, since and until set
};

bool TakeWindow(Params& params, const std::string& today, Window* window, std::string* why) {
  int days = 0;
  if (!params.Number("days", 1, kMostDays, kDefaultDays, &days, why)) return false;
  const std::string end_text = params.Take("end").value_or(today);
  const std::optional<std::chrono::year_month_day> end = ParseDay(end_text);
  if (!end) {
    *why = "end must be a day, YYYY-MM-DD";
    return false;
  }
  // Going back days - 1 keeps the window inclusive: days=14 starts 13 days before `end`, and
  // days=1 covers that day alone.
  const std::chrono::year_month_day from{std::chrono::sys_days(*end) - std::chrono::days(days - 1)};
  window->from = DayText(from);
  window->to = DayText(*end);
  // The local midnights that begin the first day and follow the last.
  window->filter.since_utc = records::ParseTimeFilter(window->from, false);
  window->filter.until_utc = records::ParseTimeFilter(window->to, true);
  if (!window->filter.since_utc || !window->filter.until_utc) {
    *why = "the days asked for are outside the calendar";
    return false;
  }
  // An empty station means no station filter, the same as leaving it out.
  if (std::optional<std::string> station = params.Take("station"); station && !station->empty()) {
    window->filter.station = std::move(station);
  }
  return true;
}

web::Response StoreFailed(const std::string& why) { return Refuse(503, why); }

web::Response YieldAnswer(DashboardStore& store, Params& params, const std::string& today) {
  Window window;
  std::string why;
  if (!TakeWindow(params, today, &window, &why)) return Refuse(400, why);
  // Unknown runs only after every Take, since a parameter not yet taken would count as unknown.
  if (const std::string unknown = params.Unknown(); !unknown.empty()) {
    return Refuse(400, "unknown parameter " + unknown);
  }
  std::vector<records::DaySummary> days;
  const ResultCode r =
      store.Read([&](RecordsStore& s) { return s.Summary(window.filter, days); }, &why);
  if (r != rc::kOk) return StoreFailed(why);
  records::YieldCounts total;
  // The std::set removes duplicate station names across the day rows and sorts them.
  std::set<std::string> stations;
  std::vector<std::string> rows;
  for (const records::DaySummary& d : days) {
    stations.insert(d.station);
    total.probes += d.counts.probes;
    total.passed += d.counts.passed;
    total.failed += d.counts.failed;
    total.interrupted += d.counts.interrupted;
    total.skipped += d.counts.skipped;
    total.tried += d.counts.tried;
    total.first_pass += d.counts.first_pass;
    Object row;
    row.Text("day", d.day).Text("station", d.station);
    rows.push_back(AddCounts(row, d.counts).Done());
  }
  std::vector<std::string> names;
  for (const std::string& s : stations) names.push_back(Json(s));
  // A named Object is needed because AddCounts takes a non-const reference, which a temporary
  // cannot bind to.
  Object totals;
  return Answer(200, Object()
                         .Text("from", window.from)
                         .Text("to", window.to)
                         .Raw("stations", Array(names))
                         .Raw("rows", Array(rows))
                         .Raw("total", AddCounts(totals, total).Done())
                         .Done());
}

web::Response LatestAnswer(DashboardStore& store, Params& params) {
  int limit = 0;
  std::string why;
  if (!params.Number("limit", 1, kMostLatest, kDefaultLatest, &limit, &why)) {
    return Refuse(400, why);
  }
  records::RecordFilter filter;
  filter.limit = limit;
  if (std::optional<std::string> station = params.Take("station"); station && !station->empty()) {
    filter.station = std::move(station);
  }
  if (const std::string unknown = params.Unknown(); !unknown.empty()) {
    return Refuse(400, "unknown parameter " + unknown);
  }
  std::vector<records::ProbeRecord> found;
  if (store.Read([&](RecordsStore& s) { return s.Query(filter, found); }, &why) != rc::kOk) {
    return StoreFailed(why);
  }
  std::vector<std::string> items;
  for (const records::ProbeRecord& r : found) items.push_back(RecordJson(r, false));
  return Answer(200, Object().Raw("probes", Array(items)).Done());
}

web::Response ProbeAnswer(DashboardStore& store, Params& params) {
  // The serial is taken before Unknown runs, so an unknown parameter is refused even ahead of a
  // missing serial.
  const std::optional<std::string> text = params.Take("serial");
  if (const std::string unknown = params.Unknown(); !unknown.empty()) {
    return Refuse(400, "unknown parameter " + unknown);
  }
  if (!text || text->empty()) return Refuse(400, "serial is missing");
  // The serial arrives in the escaped form the answers send out; a malformed escape is refused
  // with its rule spelled out.
  const std::optional<std::string> serial = UnescapeBytes(*text);
  if (!serial) {
    return Refuse(400, "serial: a backslash stands only in \\xNN (two hex digits) or \\\\");
  }
  records::RecordFilter filter;
  filter.serial = *serial;
  // One record past the cap is asked for only to learn whether more exist. resize then keeps the
  // first kMostHistory in the order Query returned them.
  filter.limit = kMostHistory + 1;
  std::vector<records::ProbeRecord> found;
  std::string why;
  if (store.Read([&](RecordsStore& s) { return s.Query(filter, found); }, &why) != rc::kOk) {
    return StoreFailed(why);
  }
  const bool more = found.size() > static_cast<std::size_t>(kMostHistory);
  if (more) found.resize(kMostHistory);
  std::vector<std::string> items;
  for (const records::ProbeRecord& r : found) items.push_back(RecordJson(r, true));
  return Answer(200, Object()
                         .Text("serial", EscapeBytes(*serial))
                         .Raw("records", Array(items))
                         .Raw("more", more ? "true" : "false")
                         .Done());
}

web::Response CausesAnswer(DashboardStore& store, Params& params, const std::string& today) {
  Window window;
  std::string why;
  if (!TakeWindow(params, today, &window, &why)) return Refuse(400, why);
  int limit = 0;
  // Here limit caps the number of causes, from 1 to 100 with 10 by default; the window's days and
  // end are taken first.
  if (!params.Number("limit", 1, kMostCauses, kDefaultCauses, &limit, &why)) {
    return Refuse(400, why);
  }
  if (const std::string unknown = params.Unknown(); !unknown.empty()) {
    return Refuse(400, "unknown parameter " + unknown);
  }
  std::vector<records::CauseCount> causes;
  if (store.Read([&](RecordsStore& s) { return s.Causes(window.filter, limit, causes); }, &why) !=
      rc::kOk) {
    return StoreFailed(why);
  }
  std::vector<std::string> items;
  for (const records::CauseCount& c : causes) {
    items.push_back(
        Object().Text("cause", c.cause).Int("count", c.count).Text("last", c.last_utc).Done());
  }
  return Answer(
      200,
      Object().Text("from", window.from).Text("to", window.to).Raw("causes", Array(items)).Done());
}

// Computed for each request, so the default window follows the local day while the server keeps
// running.
std::string Today() { return records::LocalDayOf(records::NowUtcText()); }

}  // namespace

DashboardStore::DashboardStore(std::unique_ptr<records::RecordsStore> store, StoreOpener reopen)
    : store_(std::move(store)), reopen_(std::move(reopen)) {}

ResultCode DashboardStore::Read(const std::function<ResultCode(records::RecordsStore&)>& read,
                                std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A null store_ means the store was dropped or never opened. Without a reopen function it stays
  // closed for good.
  if (store_ == nullptr) {
    if (!reopen_) {
      *error = "the records store is closed";
      return rc::kStoreUnreachable;
    }
    if (const ResultCode r = reopen_(store_, *error); r != rc::kOk) {
      // Reset after a failed reopen, so the next request starts again from a null pointer.
      store_.reset();
      return r;
    }
  }
  // The callback runs while the mutex is held, so reads from concurrent handlers never overlap.
  const ResultCode r = read(*store_);
  if (r != rc::kOk) {
    *error = store_->Error();
    // A database that went away is connected to again at the next answer.
    if (r == rc::kStoreUnreachable) store_.reset();
  }
  return r;
}

web::Response DashboardAnswer(DashboardStore& store, const web::Request& request,
                              const std::string& today) {
  Params params(request.query);
  if (request.path == "/api/yield") return YieldAnswer(store, params, today);
  if (request.path == "/api/latest") return LatestAnswer(store, params);
  if (request.path == "/api/probe") return ProbeAnswer(store, params);
  if (request.path == "/api/causes") return CausesAnswer(store, params, today);
  // Paths match exactly; anything else, including a trailing slash, gets 404.
  return Refuse(404, "no such answer");
}

web::Routes DashboardRoutes(std::shared_ptr<DashboardStore> store) {
  web::Routes routes;
  // The page files are copied into the routes once, when the routes are built.
  routes.resources.push_back(
      {"/", "text/html; charset=utf-8", std::string(ResourceText("dashboard.html"))});
  routes.resources.push_back(
      {"/dashboard.css", "text/css; charset=utf-8", std::string(ResourceText("dashboard.css"))});
  routes.resources.push_back({"/dashboard.js", "text/javascript; charset=utf-8",
                              std::string(ResourceText("dashboard.js"))});
  for (const char* path : {"/api/yield", "/api/latest", "/api/probe", "/api/causes"}) {
    // Each handler copies the shared pointer, so the store lives as long as any handler does.
    routes.handlers[path] = [store](const web::Request& request) {
      return DashboardAnswer(*store, request, Today());
    };
  }
  return routes;
}

}  // namespace krt::pages
