/*
 * Runs the krt700 station command and its hidden per-port slot command. RunStationCommand checks
 * the options in order (duplicate ports, --http, plan, IP pool, mask and gateway, images, records
 * store) and builds a station::StationSetup that tells each slot to start this same program with
 * the copied images and a bit rate. It prints a header, optionally serves the station page, and
 * hands the setup, the store and a StationView to station::RunStation. It then prints a summary
 * and maps the outcome to an exit status. View turns each StationEvent into JSON Lines or plain
 * lines, or, on a terminal, into a block of rows that Refresh redraws in place and Above clears
 * before printing a message.
 */
#include "cli/station_command.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cli/interrupt_signals.h"
#include "cli/json.h"
#include "cli/parallel.h"
#include "cli/records_commands.h"
#include "cli/system.h"
#include "link/interrupt.h"
#include "link/link.h"
#include "records/probe_record.h"
#include "station/address_text.h"
#include "station/slot_worker.h"
#include "station/station_images.h"
#include "station/station_run.h"
#ifndef _WIN32
#include "pages/station_page.h"
#include "web/http_server.h"
#endif

namespace krt::cli {
namespace {

using station::ProbeResult;
using station::SlotRow;
using station::StationEvent;
using station::StationState;

// Prints the reason on standard error and returns kExitUsage, so each check can end the command
// with one return statement.
int Usage(const Environment& env, const std::string& why) {
  std::fprintf(env.terminal.err, "krt700: %s\n", why.c_str());
  std::fflush(env.terminal.err);
  return kExitUsage;
}

// The probe as the one-probe commands show it in JSON.
JsonObject ProbeObject(const std::string& serial, const std::string& mac, const std::string& loader,
                       const std::string& firmware, const std::string& logic) {
  return JsonObject()
      .Add("serial", serial)
      .Add("mac", mac)
      .Add("loader", loader)
      .Add("firmware", firmware)
      .Add("logic", logic);
}

// Gives the short word a slot row shows for its outcome. It gives "" when the slot has no result
// yet, and a skipped probe reads "done before".
const char* OutcomeWord(const std::optional<ProbeResult>& r, const std::string& cause) {
  (void)cause;
  if (!r) return "";
  switch (*r) {
    case ProbeResult::kPassed:
      return "PASS";
    case ProbeResult::kFailed:
      return "FAIL";
    case ProbeResult::kSkipped:
      return "done before";
    case ProbeResult::kInterrupted:
      return "INTERRUPTED";
  }
  return "";
}

// Builds the shared counts line used by the terminal header and the closing summary. The
// probes-per-hour rate is rounded to a whole number by "%.0f".
std::string CountsText(const StationState& s) {
  const records::YieldCounts& c = s.yield.Counts();
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.0f", s.ProbesPerHour());
  return std::to_string(c.passed) + " passed, " + std::to_string(c.failed) + " failed, " +
         std::to_string(c.skipped) + " skipped, first-pass yield " + records::YieldText(c) + ", " +
         rate + " probes/h";
}

// The station shown: JSON Lines, plain lines, or a header and a row a slot
// redrawn in place on a terminal.
class View : public station::StationView {
 public:
  // Row mode is used only when the output is not JSON and standard output is a terminal. Colour
  // additionally requires NO_COLOR to be unset. The key reader is built on the terminal's input
  // either way.
  View(const Options& o, const Environment& env, std::string header)
      : o_(o),
        env_(env),
        header_(std::move(header)),
        terminal_(!o.json && env.terminal.out_is_terminal),
        colour_(terminal_ && std::getenv("NO_COLOR") == nullptr),
        keys_(env.terminal.in) {}

  // In JSON mode every event becomes exactly one line. Otherwise a text is built, and on a
  // terminal most events only change the state that the next Refresh draws.
  void Event(const StationEvent& e, const StationState& s) override {
    const std::string& port = s.rows[e.slot].port;
    const records::ProbeRecord& r = e.record;
    if (o_.json) {
      JsonObject j;
      j.Add("port", port);
      switch (e.kind) {
        case StationEvent::Kind::kFound:
          j.Add("event", "probe-found")
              .Add("serial", r.serial)
              .Add("probe", ProbeObject(r.serial, r.mac, r.loader_before, r.firmware_before,
                                        r.logic_before));
          break;
        case StationEvent::Kind::kStatus:
          j.Add("event", "status").Add("text", e.text);
          break;
        case StationEvent::Kind::kDone: {
          j.Add("event", "probe-done")
              .Add("serial", r.serial)
              .Add("result", r.result)
              .Add("before",
                   ProbeObject(r.serial, r.mac, r.loader_before, r.firmware_before, r.logic_before))
              .Add("after",
                   ProbeObject(r.serial, r.mac, r.loader_after, r.firmware_after, r.logic_after));
          // An empty IP means no address was assigned, so "network" is written as JSON null rather
          // than as an object with empty strings.
          if (!r.ip.empty()) {
            j.Add("network",
                  JsonObject().Add("ip", r.ip).Add("mask", r.mask).Add("gateway", r.gateway));
          } else {
            j.AddRaw("network", "null");
          }
          j.Add("duration_ms", r.duration_ms)
              .Add("failed_step", r.failed_step)
              .Add("cause", r.cause)
              .Add("record", r.uuid);
          // A non-empty event text on a finished probe means its record was not written.
          if (!e.text.empty()) j.Add("record_error", e.text);
          break;
        }
        case StationEvent::Kind::kLeft:
          j.Add("event", "probe-left").Add("serial", e.serial);
          break;
        case StationEvent::Kind::kPortProblem:
          j.Add("event", "port").Add("problem", e.text);
          break;
        case StationEvent::Kind::kSlotEnded:
          j.Add("event", "slot-ended").Add("cause", e.text);
          break;
        case StationEvent::Kind::kSlotOutput:
          j.Add("event", "output").Add("text", e.text);
          break;
      }
      Line(j.Text());
      return;
    }
    std::string text;
    switch (e.kind) {
      case StationEvent::Kind::kFound:
        text = "probe " + VisibleText(r.serial) + " found: firmware " + r.firmware_before +
               ", logic " + r.logic_before;
        break;
      case StationEvent::Kind::kStatus:
        text = VisibleText(e.text);
        break;
      case StationEvent::Kind::kDone:
        // Any result other than passed, skipped or failed is shown as interrupted, and only FAIL
        // and INTERRUPTED carry the cause.
        text = VisibleText(r.serial) + " " +
               (r.result == "passed"    ? std::string("PASS")
                : r.result == "skipped" ? std::string("done before")
                : r.result == "failed"  ? "FAIL: " + VisibleText(r.cause)
                                        : "INTERRUPTED: " + VisibleText(r.cause));
        if (!r.ip.empty() && r.result == "passed") text += " (" + r.ip + ")";
        if (!e.text.empty()) text += "; " + VisibleText(e.text);
        // Rings the terminal bell on each failed probe, in row mode only.
        if (terminal_ && r.result == "failed") std::fputc('\a', env_.terminal.out);
        break;
      case StationEvent::Kind::kLeft:
        text = "probe " + VisibleText(e.serial) + " left";
        break;
      case StationEvent::Kind::kPortProblem:
        // An empty port-problem text means the problem has cleared, so the line reports that the
        // line was reached.
        text = e.text.empty() ? "line reached" : VisibleText(e.text);
        break;
      case StationEvent::Kind::kSlotEnded:
      case StationEvent::Kind::kSlotOutput:
        text = VisibleText(e.text);
        break;
    }
    // On a terminal the rows show the slot's state; only what they cannot
    // show (a record not written, a slot that ended) goes above them.
    if (terminal_) {
      // Messages that the rows cannot show are printed above the rows. These are a slot that
      // ended, a slot's own output, and a done probe whose record was not written.
      if (e.kind == StationEvent::Kind::kSlotEnded || e.kind == StationEvent::Kind::kSlotOutput ||
          (e.kind == StationEvent::Kind::kDone && !e.text.empty())) {
        Above("[" + port + "] " + text);
      }
      dirty_ = true;
      return;
    }
    Line("[" + port + "] " + text);
  }

  void Refresh(const StationState& s) override {
    if (!terminal_) return;
    // Every drawn line is cut one column short of the terminal width.
    const std::size_t width = TerminalColumns(env_.terminal.out) - 1;
    std::string block;
    // After the first draw, the cursor moves up over the header plus one line per slot before
    // redrawing. For example, with 3 slots this writes "\x1b[4A". Each line ends with "\x1b[K" to
    // erase any longer leftover text.
    if (drawn_) block += "\x1b[" + std::to_string(s.rows.size() + 1) + "A";
    block += "\r" + Cut(header_ + " | " + CountsText(s) + (s.stopping ? " | ending" : ""), width) +
             "\x1b[K\n";
    for (const SlotRow& row : s.rows) block += "\r" + Row(row, width) + "\x1b[K\n";
    std::fputs(block.c_str(), env_.terminal.out);
    std::fflush(env_.terminal.out);
    drawn_ = true;
    // Records how many rows were drawn so that Above can clear exactly that block.
    rows_ = s.rows.size();
    dirty_ = false;
  }

  station::StationKey Key() override {
    // Reads every waiting key and returns at the first q or r. Other keys are dropped, and keys
    // after a q or r are left for the next call.
    for (int c; (c = keys_.Next()) >= 0;) {
      if (c == 'q' || c == 'Q') return station::StationKey::kQuit;
      if (c == 'r' || c == 'R') return station::StationKey::kRetry;
    }
    return station::StationKey::kNone;
  }

 private:
  // Cuts by bytes, not by displayed characters, so the result is at most `width` bytes.
  static std::string Cut(std::string text, std::size_t width) {
    if (text.size() > width) text.resize(width);
    return text;
  }

  // Builds a row from three parts: a port column cut to 28 bytes and padded to 29, a serial column
  // cut to 16 and padded to 17, then a tail. The padding keeps at least one space between columns.
  std::string Row(const SlotRow& row, std::size_t width) const {
    std::string head = row.port;
    if (!row.adapter.empty()) head += " (" + row.adapter + ")";
    if (head.size() > 28) head.resize(28);
    head.resize(29, ' ');
    std::string serial = row.serial.empty() ? "-" : VisibleText(row.serial);
    if (serial.size() > 16) serial.resize(16);
    serial.resize(17, ' ');
    std::string plain = head + serial;
    std::string tail;
    const char* colour = "";
    // The tail is chosen in a fixed order: slot ended, then a shown outcome, then a port problem,
    // then a progress bar, then the current step, and finally "waiting for a probe".
    if (row.ended) {
      tail = "slot ended";
    } else if (row.shown) {
      tail = OutcomeWord(row.shown, row.cause);
      if (*row.shown == ProbeResult::kFailed || *row.shown == ProbeResult::kInterrupted) {
        tail += ": " + VisibleText(row.cause);
      }
      colour = *row.shown == ProbeResult::kPassed    ? "\x1b[1;32m"
               : *row.shown == ProbeResult::kSkipped ? "\x1b[33m"
                                                     : "\x1b[1;31m";
    } else if (!row.problem.empty()) {
      tail = VisibleText(row.problem);
      colour = "\x1b[33m";
    } else if (row.in_progress) {
      const std::size_t bar = 20;
      // For example, percent 45 gives 45*20/100 = 9 '#' characters and 11 spaces in the bar.
      const std::size_t filled = row.percent * bar / 100;
      tail = VisibleText(row.step) + " [" + std::string(filled, '#') +
             std::string(bar - filled, ' ') + "] " + std::to_string(row.percent) + "%";
    } else if (row.has_probe || row.working) {
      tail = VisibleText(row.step);
    } else {
      tail = "waiting for a probe";
    }
    std::string line = Cut(plain + tail, width);
    // Colour codes are added after cutting, so they do not count toward the width. The tail is
    // coloured only if some of it survived the cut, and the reset code ends the line.
    if (colour_ && *colour != '\0' && line.size() > plain.size()) {
      line = line.substr(0, plain.size()) + colour + line.substr(plain.size()) + "\x1b[0m";
    }
    return line;
  }

  void Line(const std::string& text) {
    std::fputs(text.c_str(), env_.terminal.out);
    std::fputc('\n', env_.terminal.out);
    std::fflush(env_.terminal.out);
  }

  void Above(const std::string& text) {
    if (drawn_) {
      // Moves up over the header and the rows, then clears to the end of the screen. Setting
      // drawn_ to false makes the next Refresh draw the block below the message without moving up
      // first.
      std::fprintf(env_.terminal.out, "\x1b[%zuA\r\x1b[J", rows_ + 1);
      drawn_ = false;
    }
    Line(text);
  }

  const Options& o_;
  const Environment& env_;
  std::string header_;
  bool terminal_;
  bool colour_;
  KeyReader keys_;
  bool drawn_ = false;
  bool dirty_ = true;
  std::size_t rows_ = 0;
};

// Checks one address setting and, on failure, fills `error` with the option's name and the text.
// An empty text passes only when may_be_empty is true, as it is for the gateway.
bool CheckSetupAddress(const std::string& option, const std::string& text, bool may_be_empty,
                       std::string& error) {
  if (text.empty() && may_be_empty) return true;
  // 15 bytes is the length of the longest dotted-decimal address, such as 255.255.255.255.
  if (text.size() > 15 || !station::ParseAddress(text)) {
    error = option + " '" + VisibleText(text) + "': give a dotted-decimal address";
    return false;
  }
  return true;
}

}  // namespace

int RunStationCommand(const Options& o, const Settings& settings, const Environment& env) {
  // Refuses a run in which two --port options name the same device.
  if (const PortChoice* twice = PortGivenTwice(o.ports); twice != nullptr) {
    return Usage(env, "--port " + twice->text + ": that device is given twice");
  }
#ifndef _WIN32
  web::Endpoint endpoint;
  if (o.http) {
    if (std::string why; !web::ParseEndpoint(*o.http, &endpoint, &why)) {
      return Usage(env, "--http " + VisibleText(why));
    }
  }
#else
  // On Windows, --http is refused before any other work is done.
  if (o.http) return Usage(env, "--http: the station's page is not served on Windows yet");
#endif
  station::StationSetup setup;
  if (o.plan) {
    station::PlanResult plan = station::LoadPlan(*o.plan);
    if (!plan.ok) return Usage(env, "--plan " + VisibleText(plan.error));
    setup.plan = std::move(plan.plan);
  }
  if (o.ip_pool) {
    const station::IpPoolResult pool = station::ParseIpPool(*o.ip_pool);
    if (!pool.ok) return Usage(env, "--ip-pool '" + VisibleText(*o.ip_pool) + "': " + pool.error);
    setup.pool = pool.pool;
  }
  // Each option overrides its stored setting. The error message below names whichever of the two
  // supplied the value.
  setup.mask = o.mask.value_or(settings.subnet);
  setup.gateway = o.gateway.value_or(settings.gateway);
  // The addresses are checked only when a plan or a pool is set.
  if (setup.plan || setup.pool) {
    std::string error;
    if (!CheckSetupAddress(o.mask ? "--mask" : "the stored \"Subnet\"", setup.mask, false, error) ||
        !CheckSetupAddress(o.gateway ? "--gateway" : "the stored \"Gateway\"", setup.gateway, true,
                           error)) {
      return Usage(env, error);
    }
  }
  setup.station = o.station.value_or(records::HostName());
  setup.operator_name = o.operator_name.value_or(records::LoginName());
  setup.count = o.count;
  setup.force = o.force;

  // The images: found, copied aside, checked and hashed once.
  station::StationImageSet image_set;
  // Prepare has to succeed before the images are read; Images() and CopyDir() are used after it.
  if (std::string error; !image_set.Prepare(o.images, error)) {
    return Usage(env, VisibleText(error));
  }
  setup.images = image_set.Images();
  const station::StationImages& images = setup.images;

  std::unique_ptr<records::RecordsStore> store;
  const std::string location = RecordsLocation(o);
  // When no records location is named, the station still opens a store, using "default". Any
  // failure has already been reported by OpenStoreOrSay.
  if (const int status = OpenStoreOrSay(location.empty() ? "default" : location, env, store);
      status != kExitPassed) {
    return status;
  }

  // Ports and their adapter descriptions are pushed together, so the same index refers to the same
  // slot in both lists.
  for (const PortChoice& port : o.ports) {
    setup.ports.push_back(port.text);
    setup.adapters.push_back(AdapterOf(port.text));
  }
  setup.program = env.self;
  // These become the arguments of each slot's process. The process runs env.self, the current
  // program, with the copied images, the bit rate, and the optional --no-start and
  // --merge-records.
  setup.slot_arguments = {"--images", image_set.CopyDir()};
  if (o.speed_index) {
    setup.slot_arguments.push_back("--speed");
    // The bit rate comes from the --speed index if given, otherwise from the stored baudrate
    // index.
    setup.slot_arguments.push_back(std::to_string(BitRateForIndex(*o.speed_index)));
  } else {
    setup.slot_arguments.push_back("--speed");
    setup.slot_arguments.push_back(std::to_string(BitRateForIndex(settings.baudrate)));
  }
  if (o.no_start) setup.slot_arguments.push_back("--no-start");
  if (o.merge_records != 0) {
    setup.slot_arguments.push_back("--merge-records=" + std::to_string(o.merge_records));
  }

  std::string header = VisibleText(setup.station) + " | firmware " + images.firmware_version +
                       " logic " + images.logic_version;
  if (setup.plan) {
    header += " | plan " + VisibleText(*o.plan) + " (" + std::to_string(setup.plan->rows.size()) +
              " probes)";
  } else if (setup.pool) {
    header += " | pool " + VisibleText(*o.ip_pool);
  }
  if (!o.json) {
    // Only the first 16 characters of each SHA-256 hash are printed.
    std::fprintf(env.terminal.out, "station %s\nimages: %s sha256 %.16s, %s sha256 %.16s\n",
                 header.c_str(), VisibleText(images.firmware_path).c_str(),
                 images.firmware_sha256.c_str(), VisibleText(images.logic_path).c_str(),
                 images.logic_sha256.c_str());
    if (env.terminal.out_is_terminal) {
      std::fputs("q ends the shift, r retries the failed slots\n", env.terminal.out);
    }
    std::fflush(env.terminal.out);
  } else {
    std::printf("%s\n", JsonObject()
                            .Add("event", "station")
                            .Add("station", setup.station)
                            .Add("operator", setup.operator_name)
                            .Add("firmware", images.firmware_version)
                            .Add("firmware_sha256", images.firmware_sha256)
                            .Add("logic", images.logic_version)
                            .Add("logic_sha256", images.logic_sha256)
                            .Add("records", store->Name())
                            .Text()
                            .c_str());
    std::fflush(stdout);
  }

  IgnoreBrokenPipe();
  // Both calls are made before the view is built and before the station runs.
  SetSecondInterrupt(SecondInterrupt::kCounted);
  View view(o, env, header);
#ifndef _WIN32
  // The page: served before the slots start; the slots never learn of it.
  pages::StationPageInfo info;
  info.station = setup.station;
  info.firmware_version = images.firmware_version;
  info.logic_version = images.logic_version;
  info.firmware_image = images.firmware_path;
  info.logic_image = images.logic_path;
  if (setup.plan) {
    info.plan = *o.plan;
    info.plan_rows = static_cast<std::int64_t>(setup.plan->rows.size());
  }
  if (setup.pool) info.pool = *o.ip_pool;
  info.count = setup.count;
  // The page wraps the terminal view, so with --http the events go to the page.
  pages::StationPageView page(view, std::move(info));
  std::unique_ptr<web::HttpServer> server;
  if (o.http) {
    std::string why;
    server = web::StartHttpServer(endpoint, page.Routes(), web::ServerLimits{}, &why);
    // If the server cannot start, the command ends with a usage status before any slot starts.
    if (!server) return Usage(env, "--http: " + VisibleText(why));
    page.Serve(server.get());
    const std::string address = endpoint.address.find(':') != std::string::npos
                                    ? "[" + endpoint.address + "]"
                                    : endpoint.address;
    const std::string url = "http://" + address + ":" + std::to_string(server->Port()) + "/";
    if (o.json) {
      std::printf("%s\n", JsonObject()
                              .Add("event", "page")
                              .Add("url", url)
                              .Add("network", !pages::IsLoopback(endpoint.address))
                              .Text()
                              .c_str());
      std::fflush(stdout);
    } else {
      std::fprintf(env.terminal.out, "station page: %s\n", url.c_str());
      // A warning is printed when the endpoint is not a loopback address.
      if (!pages::IsLoopback(endpoint.address)) {
        std::fprintf(env.terminal.out,
                     "the page can be read from the network by anyone who reaches %s\n",
                     address.c_str());
      }
      std::fflush(env.terminal.out);
    }
  }
  station::StationView& shown = o.http ? static_cast<station::StationView&>(page) : view;
#else
  station::StationView& shown = view;
#endif
  // Blocks until the station has stopped. The returned state holds the final counts used below.
  const station::StationOutcome outcome = station::RunStation(setup, *store, shown);
#ifndef _WIN32
  // Every page shows the station's final state and that it has stopped.
  if (o.http) page.End(outcome.state);
#endif

  const records::YieldCounts& c = outcome.state.yield.Counts();
  // Interrupted outranks failed when choosing the overall result, matching the exit status at the
  // end.
  const char* overall = outcome.interrupted  ? "interrupted"
                        : outcome.any_failed ? "failed"
                                             : "passed";
  if (o.json) {
    JsonObject summary;
    summary.Add("event", "summary")
        .Add("command", "station")
        .Add("result", overall)
        .Add("station", setup.station)
        .Add("probes", c.passed + c.failed + c.skipped + outcome.state.interrupted)
        .Add("passed", c.passed)
        .Add("failed", c.failed)
        .Add("skipped", c.skipped)
        .Add("interrupted", outcome.state.interrupted);
    // Written as a raw JSON number with four decimals, or as null when FirstPassYield gives no
    // value.
    if (const std::optional<double> y = records::FirstPassYield(c); y) {
      char text[32];
      std::snprintf(text, sizeof text, "%.4f", *y);
      summary.AddRaw("first_pass_yield", text);
    } else {
      summary.AddRaw("first_pass_yield", "null");
    }
    // records_not_written appears only when at least one record was not written.
    if (outcome.state.record_failures > 0) {
      summary.Add("records_not_written", outcome.state.record_failures);
    }
    std::printf("%s\n", summary.Text().c_str());
  } else {
    std::fprintf(env.terminal.out, "station: %s%s\n", CountsText(outcome.state).c_str(),
                 outcome.state.interrupted > 0
                     ? (", " + std::to_string(outcome.state.interrupted) + " interrupted").c_str()
                     : "");
    // Reports records that the store still holds for the database.
    if (store->Waiting() > 0) {
      std::fprintf(env.terminal.out, "records: %lld waiting for the database\n",
                   static_cast<long long>(store->Waiting()));
    }
  }
  std::fflush(env.terminal.out);
  // The exit status is kExitInterrupted first, then kExitFailed if any probe failed, otherwise
  // kExitPassed.
  if (outcome.interrupted) return kExitInterrupted;
  return outcome.any_failed ? kExitFailed : kExitPassed;
}

// Runs one slot, as started by the station with the arguments built above. Exactly one --port is
// required, and the speed index defaults to 4 when --speed is not given.
int RunStationSlot(const Options& o, const Environment& env) {
  if (o.ports.size() != 1) return Usage(env, "station-slot takes one --port");
  station::SlotOptions slot;
  slot.port = o.ports.front().text;
  slot.speed_index = o.speed_index.value_or(4);
  slot.images = o.images;
  slot.no_start = o.no_start;
  slot.merge_records = o.merge_records;
  return station::RunSlot(slot, env.terminal.out);
}

}  // namespace krt::cli
