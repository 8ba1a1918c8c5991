/*
 * Turns station state into JSON for the browser page and wraps the terminal's view so the page
 * mirrors every event and refresh. Each text goes through EscapeBytes and then Quoted, so probe
 * bytes appear as \xNN escapes inside a JSON string. Publish builds the whole state JSON and drops
 * it when it equals the last one. Otherwise it stores it under the shared mutex for the
 * /state.json handler and sends it to the event stream once Serve has attached a server. End
 * publishes the stopped state, closes the streams and waits for them to drain.
 */
#include "pages/station_page.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include "pages/resources.h"
#include "platform/byte_escape.h"
#include "records/yield.h"

namespace krt::pages {
namespace {

using station::ProbeResult;
using station::SlotRow;
using station::StationState;

// `text` as a JSON string, quotes included. The texts given are display
// texts (printable ASCII); a control character that still comes through is
// written \u00XX, so the result is valid JSON whatever it is given.
std::string Quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

// Bytes as the page shows them: printable ASCII as it is, every other byte
// \xNN, a backslash doubled.
std::string Shown(std::string_view bytes) { return Quoted(EscapeBytes(bytes)); }

std::string Bool(bool value) { return value ? "true" : "false"; }

const char* ResultWord(ProbeResult r) {
  switch (r) {
    case ProbeResult::kPassed:
      return "passed";
    case ProbeResult::kFailed:
      return "failed";
    case ProbeResult::kSkipped:
      return "skipped";
    case ProbeResult::kInterrupted:
      return "interrupted";
  }
  // Reached only for a value outside the four enumerators, which is then reported as a failure.
  return "failed";
}

const char* OutcomeWord(ProbeResult r) {
  switch (r) {
    case ProbeResult::kPassed:
      return "PASS";
    case ProbeResult::kFailed:
      return "FAIL";
    case ProbeResult::kSkipped:
      // A skipped probe is shown as already done rather than as a skip.
      return "done before";
    case ProbeResult::kInterrupted:
      return "INTERRUPTED";
  }
  return "FAIL";
}

// The one state a tile shows, in the order the terminal's row picks it.
std::string TileState(const SlotRow& row) {
  // The first matching check wins: an ended row shows "ended" even with a result, and a result
  // hides any problem text.
  if (row.ended) return "ended";
  if (row.shown) return ResultWord(*row.shown);
  if (!row.problem.empty()) return "problem";
  if (row.in_progress || row.has_probe || row.working) return "working";
  return "waiting";
}

web::Resource PageResource(const char* path, const char* name, const char* type) {
  // A name ResourceText does not know gives an empty body, not a missing route.
  return web::Resource{path, type, std::string(ResourceText(name))};
}

}  // namespace

bool IsLoopback(const std::string& address) {
  return address == "::1" || address == "localhost" || address.rfind("127.", 0) == 0;
}

// A percent above 100 is written as 100; outcome and result are both null until the row has a
// shown result.
std::string SlotJson(const SlotRow& row) {
  std::string j = "{\"port\":" + Shown(row.port) + ",\"adapter\":" + Shown(row.adapter) +
                  ",\"serial\":" + Shown(row.serial) + ",\"has_probe\":" + Bool(row.has_probe) +
                  ",\"state\":" + Quoted(TileState(row)) + ",\"step\":" + Shown(row.step) +
                  ",\"in_progress\":" + Bool(row.in_progress) +
                  ",\"percent\":" + std::to_string(row.percent > 100 ? 100 : row.percent);
  if (row.shown) {
    j += ",\"outcome\":" + Quoted(OutcomeWord(*row.shown)) +
         ",\"result\":" + Quoted(ResultWord(*row.shown));
  } else {
    j += ",\"outcome\":null,\"result\":null";
  }
  j += ",\"cause\":" + Shown(row.cause) + ",\"problem\":" + Shown(row.problem) +
       ",\"ended\":" + Bool(row.ended) + "}";
  return j;
}

std::string StationStateJson(const StationPageInfo& info, const StationState& state, bool stopped) {
  const records::YieldCounts& c = state.yield.Counts();
  std::string j = "{\"station\":{\"name\":" + Shown(info.station) +
                  ",\"firmware\":" + Shown(info.firmware_version) +
                  ",\"logic\":" + Shown(info.logic_version) +
                  ",\"firmware_image\":" + Shown(info.firmware_image) +
                  ",\"logic_image\":" + Shown(info.logic_image) +
                  ",\"plan\":" + (info.plan.empty() ? "null" : Shown(info.plan)) +
                  ",\"plan_rows\":" + std::to_string(info.plan_rows) +
                  ",\"pool\":" + (info.pool.empty() ? "null" : Shown(info.pool)) +
                  ",\"count\":" + std::to_string(info.count) + "}";
  // The rate as the terminal's header shows it: whole probes an hour, so that
  // it changes (and is published) only when the shown figure does.
  const double rate = state.ProbesPerHour();
  // A NaN or infinite rate is written as 0, since JSON has no such numbers and llround cannot
  // represent them.
  const long long per_hour = std::isfinite(rate) ? std::llround(rate) : 0;
  std::string yield = "null";
  // No yield is sent as JSON null; otherwise it has four decimals, so 0.93751 is written "0.9375".
  if (const std::optional<double> y = records::FirstPassYield(c); y) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", *y);
    yield = text;
  }
  j += ",\"counts\":{\"passed\":" + std::to_string(c.passed) +
       ",\"failed\":" + std::to_string(c.failed) + ",\"skipped\":" + std::to_string(c.skipped) +
       ",\"interrupted\":" + std::to_string(state.interrupted) +
       ",\"finished\":" + std::to_string(state.finished) + ",\"first_pass_yield\":" + yield +
       ",\"yield_text\":" + Quoted(records::YieldText(c)) +
       ",\"probes_per_hour\":" + std::to_string(per_hour) +
       ",\"records_not_written\":" + std::to_string(state.record_failures) + "}";
  j += ",\"stopping\":" + Bool(state.stopping) + ",\"stopped\":" + Bool(stopped) + ",\"slots\":[";
  for (std::size_t i = 0; i < state.rows.size(); ++i) {
    if (i > 0) j += ',';
    j += SlotJson(state.rows[i]);
  }
  j += "]}";
  return j;
}

StationPageView::StationPageView(station::StationView& terminal, StationPageInfo info)
    : terminal_(terminal), info_(std::move(info)) {}

web::Routes StationPageView::Routes() {
  web::Routes routes;
  routes.resources.push_back(PageResource("/", "station.html", "text/html; charset=utf-8"));
  routes.resources.push_back(
      PageResource("/station.css", "station.css", "text/css; charset=utf-8"));
  routes.resources.push_back(
      PageResource("/station.js", "station.js", "text/javascript; charset=utf-8"));
  // The handler holds its own reference to Shared, so it stays valid on the server's threads even
  // if the view is destroyed first.
  std::shared_ptr<Shared> shared = shared_;
  routes.handlers[kStationSnapshot] = [shared](const web::Request&) {
    web::Response response;
    std::lock_guard<std::mutex> lock(shared->mutex);
    // Before the first Publish the snapshot answers the JSON literal null.
    response.body = shared->latest.empty() ? "null" : shared->latest;
    return response;
  };
  routes.event_streams.push_back(kStationEvents);
  return routes;
}

void StationPageView::Publish(const StationState& state, bool stopped) {
  std::string json = StationStateJson(info_, state, stopped);
  // Identical JSON is neither stored nor sent nor counted, which keeps an idle station from
  // publishing on every refresh.
  if (json == last_) return;
  last_ = std::move(json);
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->latest = last_;
  }
  // Without a server only the snapshot copy is updated; the stream message is not kept to send
  // later.
  if (server_ != nullptr) server_->Publish(kStationEvents, last_);
  ++published_;
}

void StationPageView::Event(const station::StationEvent& event, const StationState& state) {
  terminal_.Event(event, state);
  // After End the terminal still receives every event, but the page keeps the stopped state it
  // last published.
  if (!ended_) Publish(state, false);
}

void StationPageView::Refresh(const StationState& state) {
  terminal_.Refresh(state);
  if (!ended_) Publish(state, false);
}

void StationPageView::End(const StationState& state, std::chrono::milliseconds bound) {
  if (ended_) return;
  // Sent before EndStreams is called, so the stopped state precedes the streams' end.
  Publish(state, true);
  ended_ = true;
  if (server_ == nullptr) return;
  using Clock = std::chrono::steady_clock;
  // The count is taken before EndStreams so that closes caused by it register as a fall.
  std::size_t open = server_->OpenConnections();
  server_->EndStreams();
  // The streams close one by one as their last messages leave; idle
  // connections that fetched the page's files stay open. Waits until the
  // count has stopped falling for a moment, or nothing is open, or the bound.
  const Clock::time_point until = Clock::now() + bound;
  const auto quiet = std::chrono::milliseconds(200);
  std::optional<Clock::time_point> last_close;
  // Stops when nothing is open, at the bound, or once 200 ms pass after the latest fall; with no
  // fall at all it waits for the whole bound. E.g. bound 1500 ms, 3 open, dropping to 1 at 50 ms
  // and staying there: it returns at about 250 ms and leaves the idle connection open.
  while (open > 0 && Clock::now() < until && !(last_close && Clock::now() - *last_close >= quiet)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::size_t now_open = server_->OpenConnections();
    if (now_open < open) last_close = Clock::now();
    open = now_open;
  }
}

std::string StationPageView::Latest() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->latest;
}

}  // namespace krt::pages
