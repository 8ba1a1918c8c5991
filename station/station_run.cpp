/*
 * Supervises one child slot process per port, turns each slot's standard output lines into
 * protocol messages and its standard error lines into view events, and decides what every probe
 * found is to get. Each probe runs from a "found" message, where the record is begun and a work,
 * skip or fail order is sent, to a "done" message, where Finish writes the record and sends the
 * "ack". All slots share one StationState; each event and each refresh (at most about every 100
 * ms) hands it to the view. A slot that ends on its own is started again two seconds later; a
 * stop, a quit key, an interrupt or the reached count lets the loop run out.
 */
#include "station/station_run.h"

#include <csignal>
#include <map>
#include <thread>

#include "link/interrupt.h"
#include "platform/child_process.h"
#include "records/probe_record.h"
#include "station/address_text.h"
#include "station/slot_messages.h"
#include "ui/dialog_state.h"

namespace krt::station {
namespace {

using Clock = std::chrono::steady_clock;

// Builds the probe's state from a message's fields; it is used both for the "found" message and
// for the "after" object of a "done" message.
DialogState StateOf(const Message& probe, const std::string& serial) {
  DialogState s;
  s.serial_number = serial;
  s.mac_address = TextOf(probe, "mac");
  s.loader_version = static_cast<VersionNumber>(NumberOf(probe, "loader"));
  s.current_firmware = static_cast<VersionNumber>(NumberOf(probe, "firmware"));
  s.current_logic = static_cast<VersionNumber>(NumberOf(probe, "logic"));
  return s;
}

// One slot process and the probe it holds.
struct Slot {
  // The index ChildProcesses gave the slot, or -1 when the start failed; Send then does nothing.
  int process = -1;
  // The slot is reaped only once both its standard output and standard error have ended.
  bool out_open = false;
  bool err_open = false;
  // Each buffer holds the part of a line that has come in without its newline yet.
  std::string out_buffer;
  std::string err_buffer;
  // The probe in hand, from "found" to "done".
  bool pending = false;
  records::ProbeRecord record;
  Clock::time_point found_at;
  std::optional<NetworkSetup> setup;  // what it was told to write
  bool stop_sent = false;
  std::optional<Clock::time_point> restart_at;  // an ended slot is started again then
};

class Supervisor {
 public:
  // One row per port; a port beyond the adapters list gets an empty adapter. The pool range exists
  // only with a pool.
  Supervisor(const StationSetup& setup, records::RecordsStore& store, StationView& view)
      : setup_(setup), store_(store), view_(view) {
    for (std::size_t i = 0; i < setup_.ports.size(); ++i) {
      SlotRow row;
      row.port = setup_.ports[i];
      row.adapter = i < setup_.adapters.size() ? setup_.adapters[i] : "";
      state_.rows.push_back(row);
    }
    slots_.resize(setup_.ports.size());
    if (setup_.pool) range_ = PoolRangeOf(*setup_.pool, setup_.mask, setup_.gateway);
  }

  // The loop ends once every child's streams are closed and no restart is due; a failed record
  // write counts as a failure too.
  StationOutcome Run() {
    for (std::size_t i = 0; i < slots_.size(); ++i) Spawn(i);
    Loop();
    StationOutcome outcome;
    outcome.interrupted = InterruptRequested();
    outcome.any_failed = any_failed_ || state_.record_failures > 0;
    outcome.state = state_;
    return outcome;
  }

 private:
  // A slot whose start fails is marked ended with the reason; no restart time is set, so it stays
  // down for the rest of the run.
  void Spawn(std::size_t i) {
    std::vector<std::string> args = {"station-slot", "--port", setup_.ports[i]};
    args.insert(args.end(), setup_.slot_arguments.begin(), setup_.slot_arguments.end());
    ChildOptions options;
    options.name = "krt700";
    options.in = ChildStream::Pipe();
    options.own_process_group = true;
    options.default_signals = true;
    std::string why;
    Slot& s = slots_[i];
    s.process = processes_.Start(setup_.program, args, options, why);
    if (s.process < 0) {
      state_.rows[i].ended = true;
      state_.rows[i].problem = why;
      Emit(StationEvent::Kind::kSlotEnded, i, why);
      return;
    }
    s.out_open = s.err_open = true;
  }

  // Each message goes to the slot's standard input as one line ending in a newline.
  void Send(std::size_t i, const Message& m) {
    if (slots_[i].process < 0) return;
    processes_.WriteInput(static_cast<std::size_t>(slots_[i].process), MessageLine(m) + "\n");
  }

  // This runs only once: state_.stopping guards it. ForwardInterrupts also sets that flag, so
  // after an interrupt a quit sends no "stop" messages.
  void StopAll() {
    if (state_.stopping) return;
    state_.stopping = true;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      slots_[i].stop_sent = true;
      Send(i, Message{{"do", "stop"}});
    }
  }

  // forwarded_ counts the interrupts already passed on; each new one sends one SIGINT to every
  // slot that still has an open stream. For example, two presses since the last call send two
  // SIGINTs to each such slot.
  void ForwardInterrupts() {
    const int count = InterruptCount();
    for (; forwarded_ < count; ++forwarded_) {
      state_.stopping = true;
      for (const Slot& s : slots_) {
        if (s.process >= 0 && (s.out_open || s.err_open)) {
          processes_.Interrupt(static_cast<std::size_t>(s.process), SIGINT);
        }
      }
    }
  }

  void Loop() {
    auto last_refresh = Clock::now();
    while (processes_.AnyStreamOpen() || RestartPending()) {
      ForwardInterrupts();
      switch (view_.Key()) {
        case StationKey::kQuit:
          StopAll();
          break;
        case StationKey::kRetry:
          // Retry is sent only to rows that still hold a probe whose shown outcome is failed, and
          // never while stopping.
          for (std::size_t i = 0; i < slots_.size(); ++i) {
            const SlotRow& row = state_.rows[i];
            if (!state_.stopping && row.has_probe && row.shown == ProbeResult::kFailed) {
              Send(i, Message{{"do", "retry"}});
            }
          }
          break;
        case StationKey::kNone:
          break;
      }
      // With no stream open, only a restart is awaited, so the loop sleeps here instead of
      // spinning.
      if (!processes_.AnyStreamOpen()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (const ChildOutput& output : processes_.ReadOutput(100)) {
        const std::size_t i = SlotOf(output.child);
        // Output from a process that no slot now holds is dropped.
        if (i >= slots_.size()) continue;
        Slot& s = slots_[i];
        std::string& pending = output.is_out ? s.out_buffer : s.err_buffer;
        if (output.ended) {
          (output.is_out ? s.out_open : s.err_open) = false;
          if (!s.out_open && !s.err_open) Reap(i);
          continue;
        }
        pending += output.data;
        // Complete lines are split off the buffer: a standard output line goes to OutLine, and a
        // standard error line becomes a kSlotOutput event.
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          const std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          output.is_out ? OutLine(i, line) : Emit(StationEvent::Kind::kSlotOutput, i, line);
        }
        // A line without an end that grows without bound is no message.
        if (pending.size() > (1u << 20)) pending.clear();
      }
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        // A due restart is cleared in either case. While stopping, the slot is not started again
        // and its row stays ended. Slot{} resets its buffers and any pending state.
        if (s.restart_at && Clock::now() >= *s.restart_at) {
          s.restart_at.reset();
          if (!state_.stopping && !InterruptRequested()) {
            s = Slot{};
            state_.rows[i].ended = false;
            Spawn(i);
          }
        }
      }
      if (Clock::now() - last_refresh >= std::chrono::milliseconds(100)) {
        view_.Refresh(state_);
        last_refresh = Clock::now();
      }
    }
    // One last refresh, so the view shows the final state.
    view_.Refresh(state_);
  }

  // Returns false while stopping or after an interrupt, so pending restarts cannot keep the loop
  // alive.
  bool RestartPending() const {
    if (state_.stopping || InterruptRequested()) return false;
    for (const Slot& s : slots_) {
      if (s.restart_at) return true;
    }
    return false;
  }

  // Returns slots_.size() when no slot holds that process, which the loop treats as unknown.
  std::size_t SlotOf(std::size_t process) const {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].process == static_cast<int>(process)) return i;
    }
    return slots_.size();
  }

  // An end counts as unexpected only outside a stop or interrupt. Such a slot gets a restart in
  // two seconds, and a probe it still held is finished as "failed" at step "slot"; after an
  // interrupt that probe is "interrupted".
  void Reap(std::size_t i) {
    Slot& s = slots_[i];
    const ChildEnd end = processes_.Reap(static_cast<std::size_t>(s.process));
    const bool unexpected = !state_.stopping && !InterruptRequested();
    // A slot that ends while the station runs is started again a little
    // later; its row says so meanwhile.
    state_.rows[i].ended = unexpected;
    state_.rows[i].working = false;
    if (unexpected) s.restart_at = Clock::now() + std::chrono::seconds(2);
    if (s.pending) {
      // The slot ended with a probe in hand and no outcome: what it holds is
      // not known.
      const bool interrupted = InterruptRequested();
      Finish(i, interrupted ? "interrupted" : "failed", "slot",
             "the slot process ended (exit status " + std::to_string(end.status) +
                 "); what the probe holds is not known",
             "", {}, {});
    }
    if (unexpected) {
      Emit(StationEvent::Kind::kSlotEnded, i,
           "the slot process ended (exit status " + std::to_string(end.status) +
               "); it starts again");
    }
  }

  void Emit(StationEvent::Kind kind, std::size_t i, const std::string& text) {
    StationEvent e;
    e.kind = kind;
    e.slot = i;
    e.text = text;
    view_.Event(e, state_);
  }

  // Lines that do not parse, and events not listed here, are ignored.
  void OutLine(std::size_t i, const std::string& line) {
    const std::optional<Message> m = ParseMessage(line);
    if (!m) return;  // not a message of the slot protocol
    const std::string event = TextOf(*m, "event");
    SlotRow& row = state_.rows[i];
    if (event == "status") {
      row.step = TextOf(*m, "text");
      row.in_progress = false;
      Emit(StationEvent::Kind::kStatus, i, row.step);
    } else if (event == "progress") {
      row.step = TextOf(*m, "label");
      const long long p = NumberOf(*m, "percent");
      // The percent is clamped into 0..100: 130 shows as 100 and -5 as 0.
      row.percent = static_cast<unsigned>(p < 0 ? 0 : p > 100 ? 100 : p);
      row.in_progress = true;
    } else if (event == "port") {
      row.problem = TextOf(*m, "problem");
      Emit(StationEvent::Kind::kPortProblem, i, row.problem);
    } else if (event == "found") {
      Found(i, *m);
    } else if (event == "done") {
      Done(i, *m);
    } else if (event == "left") {
      // A serial_hex that cannot be decoded gives an empty serial.
      const std::string serial = FromHex(TextOf(*m, "serial_hex")).value_or("");
      row.has_probe = false;
      StationEvent e;
      e.kind = StationEvent::Kind::kLeft;
      e.slot = i;
      e.serial = serial;
      view_.Event(e, state_);
    }
  }

  // While stopping, a new probe gets "stop" and no record. Otherwise the record is begun and
  // kFound is emitted before any decision, so the view sees every probe, including those refused
  // below.
  void Found(std::size_t i, const Message& m) {
    Slot& s = slots_[i];
    SlotRow& row = state_.rows[i];
    if (state_.stopping) {
      Send(i, Message{{"do", "stop"}});
      return;
    }
    const std::string serial = FromHex(TextOf(m, "serial_hex")).value_or("");
    row.serial = serial;
    row.has_probe = true;
    row.shown.reset();
    row.cause.clear();
    row.step.clear();
    row.in_progress = false;
    row.working = false;

    s.pending = true;
    s.found_at = Clock::now();
    s.record = records::BeginRecord("station");
    s.record.station = setup_.station;
    s.record.operator_name = setup_.operator_name;
    s.record.port = setup_.ports[i];
    s.record.adapter = row.adapter;
    const DialogState before = StateOf(m, serial);
    records::SetBefore(s.record, before);
    s.record.firmware_image = setup_.images.firmware_path;
    s.record.firmware_sha256 = setup_.images.firmware_sha256;
    s.record.logic_image = setup_.images.logic_path;
    s.record.logic_sha256 = setup_.images.logic_sha256;
    s.setup.reset();
    {
      StationEvent e;
      e.kind = StationEvent::Kind::kFound;
      e.slot = i;
      e.serial = serial;
      e.record = s.record;
      view_.Event(e, state_);
    }

    // A loader whose identification is not understood is no probe to work on.
    if (NumberOf(m, "loader") == 0) {
      Send(i, Message{{"do", "fail"}, {"cause", "There is no KRT700 connected!"}});
      return;
    }

    ProbeFacts facts;
    facts.with_plan = setup_.plan.has_value();
    facts.with_pool = setup_.pool.has_value();
    facts.firmware_sha256 = setup_.images.firmware_sha256;
    facts.logic_sha256 = setup_.images.logic_sha256;
    facts.force = setup_.force;
    // True only when both the current firmware and the current logic equal the newest versions the
    // slot reported.
    facts.newest_versions = NumberOf(m, "firmware") == NumberOf(m, "newest_firmware") &&
                            NumberOf(m, "logic") == NumberOf(m, "newest_logic");
    std::string store_error;
    // A plan rules out the pool, so an address is drawn from the pool only when there is no plan.
    // An exhausted pool is no store error; facts.pool_address stays false and DecideProbe handles
    // it.
    if (setup_.plan) {
      if (const PlanRow* plan_row = setup_.plan->Find(serial); plan_row != nullptr) {
        facts.in_plan = true;
        facts.wanted_setup =
            NetworkSetup{plan_row->ip_address, plan_row->subnet_mask.value_or(setup_.mask),
                         plan_row->gateway.value_or(setup_.gateway)};
      }
    } else if (setup_.pool) {
      std::string address;
      const ResultCode r = store_.Allocate(serial, range_, address);
      if (r == rc::kOk) {
        facts.pool_address = true;
        facts.wanted_setup = NetworkSetup{address, setup_.mask, setup_.gateway};
      } else if (r != rc::kPoolExhausted) {
        store_error = store_.Error();
      }
    }
    // The "already done" query is asked only when the store has not failed and the probe is in the
    // plan (or there is no plan); the wanted address is part of the query.
    if (store_error.empty() && (!facts.with_plan || facts.in_plan)) {
      records::DoneQuery q;
      q.serial = serial;
      q.firmware_sha256 = facts.firmware_sha256;
      q.logic_sha256 = facts.logic_sha256;
      if (facts.wanted_setup) {
        q.ip = facts.wanted_setup->ip_address;
        q.mask = facts.wanted_setup->subnet_mask;
        q.gateway = facts.wanted_setup->gateway;
      }
      bool done = false;
      if (store_.AlreadyDone(q, done) != rc::kOk) {
        store_error = store_.Error();
      } else if (done) {
        facts.passed =
            ProbeFacts::PassedRecord{facts.firmware_sha256, facts.logic_sha256, facts.wanted_setup};
      }
    }
    if (!store_error.empty()) {
      // A probe whose record or address cannot be had is not touched.
      Send(i, Message{{"do", "fail"}, {"cause", "records store: " + store_error}});
      return;
    }
    // For skip and work the wanted setup is kept in s.setup, so that Finish can copy it into a
    // passed or skipped record.
    switch (DecideProbe(facts)) {
      case ProbeAction::kNotInPlan:
        Send(i, Message{{"do", "fail"}, {"cause", "not in the plan"}});
        break;
      case ProbeAction::kPoolExhausted:
        Send(i, Message{{"do", "fail"}, {"cause", "address pool exhausted"}});
        break;
      case ProbeAction::kAlreadyDone:
        s.setup = facts.wanted_setup;
        Send(i, Message{{"do", "skip"}});
        break;
      case ProbeAction::kWork: {
        s.setup = facts.wanted_setup;
        Message work{{"do", "work"}};
        if (s.setup) {
          work["ip"] = s.setup->ip_address;
          work["mask"] = s.setup->subnet_mask;
          work["gateway"] = s.setup->gateway;
        }
        row.working = true;
        Send(i, work);
        break;
      }
    }
  }

  // A "done" with no pending probe is ignored, for example one that Reap has already finished. The
  // "ack" goes only after Finish has tried to write the record, so the slot waits for that write.
  void Done(std::size_t i, const Message& m) {
    Slot& s = slots_[i];
    if (!s.pending) return;
    // Without a readable serial_hex, the serial of the record begun at "found" is used.
    const std::string serial = FromHex(TextOf(m, "serial_hex")).value_or(s.record.serial);
    std::vector<std::string> log;
    if (const auto it = m.find("step_log"); it != m.end() && it->is_array()) {
      for (const auto& line : *it) {
        if (line.is_string()) log.push_back(line.get<std::string>());
      }
    }
    const DialogState after = m.contains("after") ? StateOf(m.at("after"), serial) : DialogState{};
    records::SetAfter(s.record, after);
    Finish(i, TextOf(m, "result"), TextOf(m, "failed_step"), TextOf(m, "cause"),
           TextOf(m, "final_status"), log, s.setup);
    Send(i, Message{{"do", "ack"}});
  }

  // The outcome of the probe in hand: recorded, counted, shown.
  void Finish(std::size_t i, std::string result, const std::string& failed_step,
              const std::string& cause, const std::string& final_status,
              const std::vector<std::string>& log, const std::optional<NetworkSetup>& setup) {
    Slot& s = slots_[i];
    SlotRow& row = state_.rows[i];
    s.pending = false;
    // A result that is not a known record result is recorded as "failed".
    if (!records::IsResult(result)) result = "failed";
    // The network setup the probe holds from the station: written now, or
    // from before for a probe done before.
    if (setup && (result == "passed" || result == "skipped")) {
      s.record.ip = setup->ip_address;
      s.record.mask = setup->subnet_mask;
      s.record.gateway = setup->gateway;
    }
    // Passed and skipped records carry no failed step.
    records::FinishRecord(s.record, result, final_status, cause,
                          result == "passed" || result == "skipped" ? "" : failed_step, log,
                          s.found_at);
    StationEvent e;
    e.kind = StationEvent::Kind::kDone;
    e.slot = i;
    e.serial = s.record.serial;
    e.network = setup.has_value();
    // A failed write is counted and its reason is put in the event; the row still shows the
    // outcome.
    if (store_.Write(s.record) != rc::kOk) {
      ++state_.record_failures;
      e.text = "the record was not written: " + store_.Error();
    }
    e.record = s.record;
    row.working = false;
    row.in_progress = false;
    // Any valid result other than passed, skipped or failed shows as interrupted.
    row.shown = result == "passed"    ? ProbeResult::kPassed
                : result == "skipped" ? ProbeResult::kSkipped
                : result == "failed"  ? ProbeResult::kFailed
                                      : ProbeResult::kInterrupted;
    row.cause = cause;
    // Interrupted probes count neither as finished nor in the yield.
    if (result == "interrupted") {
      ++state_.interrupted;
    } else {
      ++state_.finished;
      state_.yield.Add(s.record.serial, result);
    }
    if (result == "failed") any_failed_ = true;
    view_.Event(e, state_);
    // Skipped probes count toward the count, so a count of 10 stops after ten passed, failed or
    // skipped probes.
    if (setup_.count > 0 && state_.finished >= setup_.count) StopAll();
  }

  const StationSetup& setup_;
  records::RecordsStore& store_;
  StationView& view_;
  records::PoolRange range_;
  StationState state_;
  std::vector<Slot> slots_;
  ChildProcesses processes_;
  int forwarded_ = 0;
  bool any_failed_ = false;
};

}  // namespace

// Only passed and failed probes count here, not skipped ones: 30 of them in half an hour give 60.
// Before any time has passed the result is 0.
double StationState::ProbesPerHour() const {
  const double hours = std::chrono::duration<double>(Clock::now() - started).count() / 3600.0;
  const auto done = static_cast<double>(yield.Counts().passed + yield.Counts().failed);
  return hours > 0 ? done / hours : 0;
}

// Formats the pool's first and last addresses as text and adds the mask and gateway.
records::PoolRange PoolRangeOf(const IpPool& pool, const std::string& mask,
                               const std::string& gateway) {
  records::PoolRange range;
  range.first = FormatAddress(pool.first);
  range.last = FormatAddress(pool.last);
  range.mask = mask;
  range.gateway = gateway;
  return range;
}

// The Supervisor lives only for this call.
StationOutcome RunStation(const StationSetup& setup, records::RecordsStore& store,
                          StationView& view) {
  return Supervisor(setup, store, view).Run();
}

}  // namespace krt::station
