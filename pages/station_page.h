// The station's page: the station's state as JSON for the page's script, the
// page's routes (its HTML, CSS and script, a snapshot at /state.json and the
// event stream at /events), and a StationView that passes every event on to
// the terminal's view unchanged and publishes the state to the event stream.
//
// Every text from a probe, a plan or the user goes into the JSON as display
// text: bytes that are not printable ASCII are written \xNN (the project's
// byte escaping), so the JSON is valid UTF-8 and the page shows the escapes.
// The page sets every text as text, never as markup.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "station/station_run.h"
#include "web/http_server.h"

namespace krt::pages {

// What the page's header shows besides the counts; fixed for the run.
struct StationPageInfo {
  std::string station;
  std::string firmware_version;  // "1.03"
  std::string logic_version;
  std::string firmware_image;  // the image files' paths
  std::string logic_image;
  std::string plan;            // the plan file, "" without a plan
  std::int64_t plan_rows = 0;  // probes in the plan
  std::string pool;            // the address pool as given, "" without a pool
  std::int64_t count = 0;      // the station ends after this many probes; 0: no end
};

// The paths the page is served under.
inline constexpr const char* kStationEvents = "/events";
inline constexpr const char* kStationSnapshot = "/state.json";

// Whether address ("127.0.0.1", "::1", "0.0.0.0") reaches this machine only:
// anything else means the page can be read from the network.
bool IsLoopback(const std::string& address);

// The state as one line of JSON: {"station":{...},"counts":{...},"slots":[...]}.
// stopped: the station has ended (its final state).
std::string StationStateJson(const StationPageInfo& info, const station::StationState& state,
                             bool stopped);

// The JSON a slot's row shows (one element of "slots").
std::string SlotJson(const station::SlotRow& row);

// Wraps the terminal's view: each event and refresh goes to it first, exactly
// as without the page; then the state is published to the server's event
// stream on every event, and on a refresh only when something the page shows
// has changed (a progress step, the probes an hour), so an idle station
// publishes nothing. Routes() serves the page and the latest state.
class StationPageView : public station::StationView {
 public:
  StationPageView(station::StationView& terminal, StationPageInfo info);

  // The page's resources, the snapshot and the event stream. The snapshot's
  // handler runs on the server's threads and reads the latest state published.
  web::Routes Routes();

  // The server the state is published to; until then (and with none) the
  // view only keeps the latest state for the snapshot.
  void Serve(web::HttpServer* server) { server_ = server; }

  void Event(const station::StationEvent& event, const station::StationState& state) override;
  void Refresh(const station::StationState& state) override;
  station::StationKey Key() override { return terminal_.Key(); }

  // The station has ended: publishes its final state (stopped) and then ends
  // the event streams, so every page shows that the station has stopped. The
  // server closes each stream once its last messages are written; as the
  // process ends right after this, it waits for those closes, at most `bound`
  // (a watcher that does not read is not waited for beyond it).
  void End(const station::StationState& state,
           std::chrono::milliseconds bound = std::chrono::milliseconds(1500));

  // The latest state published (the snapshot's answer).
  std::string Latest() const;

  // How many times the state was published (tests, benchmarks).
  std::int64_t Published() const { return published_; }

 private:
  void Publish(const station::StationState& state, bool stopped);

  struct Shared {
    mutable std::mutex mutex;
    std::string latest;
  };

  station::StationView& terminal_;
  StationPageInfo info_;
  web::HttpServer* server_ = nullptr;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::string last_;  // the JSON last published
  std::int64_t published_ = 0;
  bool ended_ = false;
};

}  // namespace krt::pages
