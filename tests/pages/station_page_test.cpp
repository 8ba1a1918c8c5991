// The station page's state as JSON, the view that tees the terminal's view
// and publishes to the event stream, and the page's routes and files.
#include "pages/station_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pages/resources.h"

namespace krt::pages {
namespace {

using station::ProbeResult;
using station::SlotRow;
using station::StationEvent;
using station::StationState;
using ::testing::HasSubstr;
using ::testing::Not;

// The server as the view sees it: what was published, and whether the
// streams were ended.
class RecordingServer : public web::HttpServer {
 public:
  // OpenConnections reports none, so End has no connection to wait for.
  std::uint16_t Port() const override { return 0; }
  // calls keeps publishes and EndStreams in one ordered list, while published keeps each text for
  // parsing.
  void Publish(const std::string& path, const std::string& data) override {
    calls.push_back("publish " + path);
    published.push_back(data);
  }
  void EndStreams() override { calls.push_back("end"); }
  std::size_t OpenConnections() const override { return 0; }

  std::vector<std::string> calls;
  std::vector<std::string> published;
};

// The terminal's view: what it was given, in order.
class RecordingView : public station::StationView {
 public:
  // The event kind is recorded as its integer value with the slot and the row count, so the
  // expected list shows each call reached the terminal with the same state.
  void Event(const StationEvent& e, const StationState& s) override {
    calls.push_back("event " + std::to_string(static_cast<int>(e.kind)) + " slot " +
                    std::to_string(e.slot) + " rows " + std::to_string(s.rows.size()));
  }
  void Refresh(const StationState& s) override {
    calls.push_back("refresh rows " + std::to_string(s.rows.size()));
  }
  // Always kRetry, so the test can tell that the page view returns its terminal's key.
  station::StationKey Key() override { return station::StationKey::kRetry; }

  std::vector<std::string> calls;
};

// No pool is set, which the header test expects as null.
StationPageInfo Info() {
  StationPageInfo info;
  info.station = "line-3";
  info.firmware_version = "1.03";
  info.logic_version = "2.01";
  info.plan = "probes.csv";
  info.plan_rows = 12;
  return info;
}

// Four rows with only port and adapter set: no probe, so each shows waiting.
StationState FourSlots() {
  StationState s;
  for (const char* port : {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3"}) {
    SlotRow row;
    row.port = port;
    row.adapter = "FT232R USB UART";
    s.rows.push_back(row);
  }
  return s;
}

// Checks validity with accept first so a bad text fails with the text printed; the parse passes
// allow_exceptions false and returns a discarded value instead of throwing.
nlohmann::json Parse(const std::string& text) {
  EXPECT_TRUE(nlohmann::json::accept(text)) << text;
  return nlohmann::json::parse(text, nullptr, false);
}

TEST(StationStateJsonTest, EachSlotShowsOneStateAsTheTerminalRowPicksIt) {
  struct Case {
    const char* name;
    SlotRow row;
    const char* state;
    nlohmann::json outcome;
  };
  SlotRow waiting;
  SlotRow working;
  working.has_probe = true;
  working.serial = "K7-0001";
  working.step = "Programming firmware";
  working.in_progress = true;
  working.percent = 42;
  SlotRow passed = working;
  passed.shown = ProbeResult::kPassed;
  SlotRow failed = working;
  failed.shown = ProbeResult::kFailed;
  failed.cause = "logic verify failed at row 12";
  SlotRow skipped = waiting;
  skipped.serial = "K7-0002";
  skipped.shown = ProbeResult::kSkipped;
  SlotRow problem = waiting;
  problem.problem = "the port cannot be opened";
  SlotRow ended = failed;  // a slot that ended outranks what it showed
  ended.ended = true;
  SlotRow over = working;
  over.percent = 250;
  // Passed and failed copy the working row, so in_progress is still true: the shown result
  // outranks work in progress. Ended copies failed and shows state ended, yet its outcome stays
  // FAIL. A skipped probe reads done before, a problem text alone makes the slot problem, and a
  // percent of 250 still comes out at most 100.
  const std::vector<Case> cases = {
      {"waiting", waiting, "waiting", nullptr},
      {"working", working, "working", nullptr},
      {"passed", passed, "passed", "PASS"},
      {"failed", failed, "failed", "FAIL"},
      {"skipped", skipped, "skipped", "done before"},
      {"problem", problem, "problem", nullptr},
      {"ended", ended, "ended", "FAIL"},
      {"percent bounded", over, "working", nullptr},
  };
  // cause and problem are plain text here, so they come back unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json j = Parse(SlotJson(c.row));
    EXPECT_EQ(j["state"], c.state);
    EXPECT_EQ(j["outcome"], c.outcome);
    EXPECT_LE(j["percent"].get<int>(), 100);
    EXPECT_EQ(j["cause"], c.row.cause);
    EXPECT_EQ(j["problem"], c.row.problem);
  }
}

TEST(StationStateJsonTest, HostileSerialNumbersBecomeEscapedDisplayText) {
  struct Case {
    std::string bytes;
    std::string shown;
  };
  // Printable ASCII, markup included, is kept as it is; a backslash is doubled so it cannot be
  // read as the start of \xNN, while the quote is left to JSON's own escaping. NUL, newline, ESC
  // and every byte of 0x80 or more shown here become \xNN with lowercase digits, even bytes that
  // form valid UTF-8, and printable bytes around them stay.
  const std::vector<Case> cases = {
      {"<script>alert(1)</script>", "<script>alert(1)</script>"},
      {"<img src=x onerror=alert(1)>", "<img src=x onerror=alert(1)>"},
      {"\"quoted\"\\", "\"quoted\"\\\\"},
      {std::string("A\0B", 3), "A\\x00B"},
      {"\xff\xfe\x80", "\\xff\\xfe\\x80"},
      {"\xc3\xa9\n\x1b[2J", "\\xc3\\xa9\\x0a\\x1b[2J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // Each case goes into the serial, the cause and the station name at once, and all three must
    // come back as the same shown text.
    StationState s = FourSlots();
    s.rows[1].serial = c.bytes;
    s.rows[1].cause = c.bytes;
    s.rows[1].shown = ProbeResult::kFailed;
    StationPageInfo info = Info();
    info.station = c.bytes;
    const std::string text = StationStateJson(info, s, false);
    // Valid JSON and plain ASCII, so valid UTF-8 whatever the probe sent.
    for (const char ch : text) EXPECT_LT(static_cast<unsigned char>(ch), 0x80);
    const nlohmann::json j = Parse(text);
    EXPECT_EQ(j["slots"][1]["serial"], c.shown);
    EXPECT_EQ(j["slots"][1]["cause"], c.shown);
    EXPECT_EQ(j["station"]["name"], c.shown);
  }
}

TEST(StationStateJsonTest, HeaderCarriesTheCountsAndTheSetup) {
  // A passes, B fails then passes, C is skipped: passed counts both passes, tried is A and B, and
  // only A passed first, so first_pass_yield is 1 / 2 given as the fraction 0.5.
  StationState s = FourSlots();
  s.yield.Add("A", "passed");
  s.yield.Add("B", "failed");
  s.yield.Add("B", "passed");
  s.yield.Add("C", "skipped");
  s.finished = 4;
  s.stopping = true;
  // The third argument of StationStateJson sets stopped, while stopping comes from the state.
  const nlohmann::json j = Parse(StationStateJson(Info(), s, true));
  EXPECT_EQ(j["station"]["name"], "line-3");
  EXPECT_EQ(j["station"]["firmware"], "1.03");
  EXPECT_EQ(j["station"]["plan"], "probes.csv");
  EXPECT_EQ(j["station"]["plan_rows"], 12);
  EXPECT_TRUE(j["station"]["pool"].is_null());
  EXPECT_EQ(j["counts"]["passed"], 2);
  EXPECT_EQ(j["counts"]["failed"], 1);
  EXPECT_EQ(j["counts"]["skipped"], 1);
  EXPECT_DOUBLE_EQ(j["counts"]["first_pass_yield"].get<double>(), 0.5);
  EXPECT_EQ(j["counts"]["yield_text"], records::YieldText(s.yield.Counts()));
  EXPECT_TRUE(j["stopping"].get<bool>());
  EXPECT_TRUE(j["stopped"].get<bool>());
  EXPECT_EQ(j["slots"].size(), 4u);

  // With nothing tried first_pass_yield is null, not zero.
  const nlohmann::json none = Parse(StationStateJson(Info(), FourSlots(), false));
  EXPECT_TRUE(none["counts"]["first_pass_yield"].is_null());
  EXPECT_FALSE(none["stopped"].get<bool>());
}

// The page view passes every call on to the terminal and publishes a new snapshot only when the
// state's JSON has changed.
TEST(StationPageViewTest, TerminalGetsEveryCallAndThePageFollowsOnlyWhatChanged) {
  RecordingView terminal;
  RecordingServer server;
  StationPageView view(terminal, Info());
  view.Serve(&server);
  StationState s = FourSlots();

  view.Refresh(s);  // the first state is published
  ASSERT_EQ(server.published.size(), 1u);
  for (int i = 0; i < 5; ++i) view.Refresh(s);  // an idle station publishes nothing
  EXPECT_EQ(server.published.size(), 1u);

  s.rows[0].serial = "K7-0001";
  s.rows[0].has_probe = true;
  StationEvent found;
  found.kind = StationEvent::Kind::kFound;
  found.slot = 0;
  // The event carries the change: slot 0 now has a probe and shows working.
  view.Event(found, s);
  ASSERT_EQ(server.published.size(), 2u);
  EXPECT_EQ(Parse(server.published.back())["slots"][0]["state"], "working");

  // Progress comes without an event; the next refresh carries it.
  s.rows[0].in_progress = true;
  s.rows[0].percent = 10;
  view.Refresh(s);
  ASSERT_EQ(server.published.size(), 3u);
  EXPECT_EQ(Parse(server.published.back())["slots"][0]["percent"], 10);
  // The same state again publishes nothing.
  view.Refresh(s);
  EXPECT_EQ(server.published.size(), 3u);

  // The terminal saw every call, in order, exactly as without the page, and
  // its keys still reach the station.
  EXPECT_EQ(terminal.calls, (std::vector<std::string>{
                                "refresh rows 4", "refresh rows 4", "refresh rows 4",
                                "refresh rows 4", "refresh rows 4", "refresh rows 4",
                                "event 0 slot 0 rows 4", "refresh rows 4", "refresh rows 4"}));
  // Key is passed through from the terminal, and Latest holds the last published text.
  EXPECT_EQ(view.Key(), station::StationKey::kRetry);
  EXPECT_EQ(view.Latest(), server.published.back());
}

// End publishes the final state with stopped true and then ends the streams; a second End and any
// later Refresh publish nothing, so calls holds one publish for the first Refresh, one for End and
// one end.
TEST(StationPageViewTest, EndPublishesTheFinalStateThenEndsTheStreamsOnce) {
  RecordingView terminal;
  RecordingServer server;
  StationPageView view(terminal, Info());
  view.Serve(&server);
  StationState s = FourSlots();
  view.Refresh(s);
  s.rows[2].shown = ProbeResult::kPassed;
  view.End(s);
  view.End(s);
  view.Refresh(s);  // nothing goes out after the end
  EXPECT_EQ(server.calls, (std::vector<std::string>{"publish /events", "publish /events", "end"}));
  const nlohmann::json last = Parse(server.published.back());
  EXPECT_TRUE(last["stopped"].get<bool>());
  EXPECT_EQ(last["slots"][2]["outcome"], "PASS");
  // Latest follows End as well, so the snapshot route shows the stopped state.
  EXPECT_TRUE(Parse(view.Latest())["stopped"].get<bool>());
}

TEST(StationPageViewTest, EndWaitsForTheStreamsToCloseBeforeTheProcessMayEnd) {
  // Two watchers and an idle connection that fetched the page's files: the
  // streams close a while after the end was asked for, the idle one stays.
  class ClosingServer : public RecordingServer {
   public:
    // Three connections until EndStreams, then three for the first four questions, two up to the
    // ninth and one from the tenth on; asked_after_end is mutable because OpenConnections is
    // const.
    std::size_t OpenConnections() const override {
      if (!ended) return 3;
      ++asked_after_end;
      return asked_after_end < 5 ? 3 : asked_after_end < 10 ? 2 : 1;
    }
    void EndStreams() override { ended = true; }
    bool ended = false;
    mutable int asked_after_end = 0;
  };
  RecordingView terminal;
  ClosingServer server;
  StationPageView view(terminal, Info());
  view.Serve(&server);
  // With a 60-second bound, End keeps asking until the count falls to one.
  view.End(FourSlots(), std::chrono::seconds(60));
  EXPECT_TRUE(server.ended);
  EXPECT_GE(server.asked_after_end, 10);  // it saw both streams close
  // Asking once more still gives the one idle connection.
  EXPECT_EQ(server.OpenConnections(), 1u);

  // A watcher that never lets its stream close is not waited for beyond the
  // bound.
  class StuckServer : public RecordingServer {
   public:
    // Never drops below two, so End must give up after the 50 ms bound; EndStreams, not overridden
    // here, is still the last call recorded.
    std::size_t OpenConnections() const override { return 2; }
  };
  StuckServer stuck;
  StationPageView stuck_view(terminal, Info());
  stuck_view.Serve(&stuck);
  stuck_view.End(FourSlots(), std::chrono::milliseconds(50));
  EXPECT_EQ(stuck.calls.back(), "end");
}

TEST(StationPageViewTest, RoutesServeThePageFilesAndTheLatestSnapshot) {
  RecordingView terminal;
  // Without Serve there is no server, yet Refresh still updates the snapshot that the route
  // returns.
  StationPageView view(terminal, Info());  // no server: the snapshot still follows
  web::Routes routes = view.Routes();
  std::vector<std::string> paths;
  for (const web::Resource& r : routes.resources) {
    paths.push_back(r.path);
    EXPECT_FALSE(r.body.empty()) << r.path;
  }
  EXPECT_THAT(paths, ::testing::UnorderedElementsAre("/", "/station.css", "/station.js"));
  EXPECT_EQ(routes.event_streams, std::vector<std::string>{kStationEvents});
  ASSERT_EQ(routes.handlers.count(kStationSnapshot), 1u);
  // Before any Refresh the snapshot body is the JSON null.
  EXPECT_EQ(routes.handlers[kStationSnapshot](web::Request{}).body, "null");
  StationState s = FourSlots();
  view.Refresh(s);
  // After one Refresh the route returns 200 and exactly Latest's text.
  const web::Response answer = routes.handlers[kStationSnapshot](web::Request{});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, view.Latest());
  EXPECT_EQ(Parse(answer.body)["slots"].size(), 4u);
}

TEST(StationPageFilesTest, NoInlineScriptOrStyleAndNoTextSetAsMarkup) {
  // The server allows scripts and styles from the page's own files only.
  const std::string html(ResourceText("station.html"));
  EXPECT_THAT(html, HasSubstr("<script src=\"station.js\""));
  EXPECT_THAT(html, HasSubstr("href=\"station.css\""));
  EXPECT_THAT(html, Not(HasSubstr("<style")));
  EXPECT_THAT(html, Not(HasSubstr(" style=")));
  EXPECT_THAT(html, Not(HasSubstr(" on")));  // no onclick= and the like
  EXPECT_THAT(html, Not(HasSubstr("http://")));
  EXPECT_THAT(html, Not(HasSubstr("https://")));
  const std::string script(ResourceText("station.js"));
  // The script must not parse strings as markup or code, nor name any absolute address.
  for (const char* unsafe : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                             "eval(", "new Function", "http://", "https://"}) {
    EXPECT_THAT(script, Not(HasSubstr(unsafe))) << unsafe;
  }
  const std::string css(ResourceText("station.css"));
  // The style sheet must fetch nothing: no url() and no @import.
  EXPECT_THAT(css, Not(HasSubstr("url(")));  // nothing fetched
  EXPECT_THAT(css, Not(HasSubstr("@import")));
}

}  // namespace
}  // namespace krt::pages
