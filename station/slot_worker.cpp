#include "station/slot_worker.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "dialog/data_exchange.h"
#include "dialog/dialog_commands.h"
#include "dialog/settings_store.h"
#include "firmware/catalogue.h"
#include "firmware/firmware_flashing.h"
#include "firmware/update_command.h"
#include "firmware/verify_command.h"
#include "link/interrupt.h"
#include "link/link.h"
#include "loader/loader.h"
#include "platform/port_assignment.h"
#include "platform/serial_discovery.h"
#include "records/probe_record.h"
#include "setup/setup_record.h"
#include "setup/transmit_command.h"
#include "station/slot_messages.h"
#include "station/slot_tracker.h"

namespace krt::station {
namespace {

// The station's orders, read on a thread of their own so that the slot's
// polling never waits on its input. The reading thread is never joined (it
// may wait on standard input for ever), so what it touches is shared with it
// and outlives the slot that stopped reading orders.
class Orders {
 public:
  Orders() : queue_(std::make_shared<Queue>()) {
    std::thread([queue = queue_] { Read(*queue); }).detach();
  }

  // The next order, waiting at most `wait_ms`; nothing when none came.
  std::optional<Message> Next(int wait_ms) {
    Queue& q = *queue_;
    std::unique_lock<std::mutex> lock(q.mutex);
    q.cv.wait_for(lock, std::chrono::milliseconds(wait_ms), [&q] { return !q.messages.empty(); });
    if (q.messages.empty()) return std::nullopt;
    Message m = std::move(q.messages.front());
    q.messages.pop_front();
    return m;
  }

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Message> messages;

    void Push(Message m) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(std::move(m));
      }
      cv.notify_one();
    }
  };

  static void Read(Queue& queue) {
    std::string line;
    for (int c; (c = std::fgetc(stdin)) != EOF;) {
      if (c != '\n') {
        if (line.size() < 65536) line += static_cast<char>(c);
        continue;
      }
      if (std::optional<Message> m = ParseMessage(line)) queue.Push(std::move(*m));
      line.clear();
    }
    // The station has gone: nothing more will be told.
    queue.Push(Message{{"do", "stop"}});
  }

  std::shared_ptr<Queue> queue_;
};

// The face of the flows in a slot: every status text and progress goes up to
// the station as a message; messages boxes are kept as the cause.
class SlotUi : public ExchangingDialogUi {
 public:
  explicit SlotUi(std::FILE* out) : out_(out) {}

  void Send(const Message& m) {
    const std::string line = MessageLine(m) + "\n";
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

  void SetStatus(const std::string& text) override {
    last_status_ = text;
    if (!text.empty()) log_.push_back(text);
    Send({{"event", "status"}, {"text", text}});
  }
  void Progress(ProgressTask task, const std::string& label, unsigned percent) override {
    const char* name = task == ProgressTask::kFirmware       ? "firmware"
                       : task == ProgressTask::kLogicProgram ? "logic-program"
                                                             : "logic-verify";
    Send({{"event", "progress"}, {"task", name}, {"label", label}, {"percent", percent}});
  }
  void SetText(TextControl, const std::string&) override {}
  void ShowMessage(const std::string& text, const std::string&, MessageIcon) override {
    last_message_ = text;
  }
  void ShowMessageWithDetail(const std::string& text, const std::string&, MessageIcon,
                             const std::string& detail) override {
    last_message_ = detail.empty() ? text : text + " " + detail;
  }
  // No question is asked at a station: the flows it runs ask none.
  bool AskYesNo(const std::string&, const std::string&, MessageIcon) override { return false; }
  void BeginWaitCursor() override {}
  void EndWaitCursor() override {}
  void EnableButton(CommandButton, bool) override {}

  void Reset() {
    last_status_.clear();
    last_message_.clear();
    log_.clear();
  }
  const std::string& LastStatus() const { return last_status_; }
  const std::string& LastMessage() const { return last_message_; }
  const std::vector<std::string>& Log() const { return log_; }

 protected:
  ControlValues ReadControls() override { return controls_; }
  void WriteControls(const ControlValues& values) override { controls_ = values; }

 private:
  std::FILE* out_;
  ControlValues controls_;
  std::string last_status_;
  std::string last_message_;
  std::vector<std::string> log_;
};

// After an interrupt: what the probe holds, from the changing requests that
// went out (the station's work: the firmware, the logic, then the setup).
std::string InterruptedCause(const ProbeChanges& changes, bool work_passed) {
  const SentChange& flash = changes.flash;
  const SentChange& logic = changes.logic;
  std::string cause;
  if (!changes.Any()) {
    cause = "nothing on the probe was changed";
  } else if (work_passed) {
    cause = "the work had finished; the firmware was not started";
  } else if (flash.code == kCmdProgramFlash && flash.address == kSetupRecordAddress) {
    cause = flash.length == kSetupRecordSize && flash.passed
                ? "the network setup was written but not read back"
                : "the probe's network setup is incomplete; the station will write it again";
  } else {
    const bool firmware_whole =
        flash.code == 0 || (flash.code == kCmdProgramFlash && flash.address == kSignatureAddress &&
                            flash.length == sizeof kSignature && flash.passed);
    const bool logic_whole = logic.code == kCmdProgramUes && logic.passed;
    if (!firmware_whole) {
      cause = "the probe's firmware is incomplete; the station will finish it";
    } else if (logic.code != 0 && !logic_whole) {
      cause = "the probe's logic is incomplete; the station will finish it";
    } else {
      cause = "the probe was updated in part; the station will finish it";
    }
  }
  if (changes.logic_access_on) cause += "; logic access is still on";
  return cause;
}

Message ProbeOf(const DialogState& s) {
  return Message{{"serial_hex", ToHex(s.serial_number)},
                 {"mac", s.mac_address},
                 {"loader", s.loader_version},
                 {"firmware", s.current_firmware},
                 {"logic", s.current_logic}};
}

class Slot {
 public:
  Slot(const SlotOptions& o, std::FILE* out) : o_(o), ui_(out) {
    // The flows address ports by list index: a device path stands behind COM1.
    if (o_.port.find('/') != std::string::npos || o_.port.find('\\') != std::string::npos) {
      SetPortDevice(1, o_.port);
      link_name_ = "COM1";
      port_index_ = 0;
    } else {
      // "com3" as "COM3": the port list's own spelling.
      com_number_ = std::atoi(o_.port.c_str() + 3);
      port_index_ = com_number_ - 1;
      link_name_ = PortName(port_index_);
      // The numbers given to adapters live in the settings file, not in the
      // [Ports] entries the process applied at its start: without this a COM
      // name an adapter was given would open the system's default device
      // of that number (on Linux /dev/ttyS<n-1>, maybe the console).
      ResolveAgain();
    }
    SetImageDirectory(o_.images);
    newest_firmware_ = FindNewestVersion(kFirmwareBase);
    newest_logic_ = FindNewestVersion(kLogicBase70);
  }

  int Run() {
    ui_.Send({{"event", "ready"}, {"port", o_.port}});
    while (true) {
      TakeOrders(0);
      if (InterruptRequested()) break;
      if (!tracker_.Taking() && tracker_.Idle()) break;
      if (retry_) {
        retry_ = false;
        if (tracker_.Retry()) {
          DialogState state;
          if (Identify(state)) {
            HandleProbe(state);
          } else {
            tracker_.Finish(ProbeResult::kFailed, "the probe no longer answers");
          }
          continue;
        }
      }
      PollOnce();
    }
    ClosePort(poll_port_);
    LinkClose();
    return InterruptRequested() ? 130 : 0;
  }

 private:
  // Orders that may come at any time; a decision is awaited elsewhere.
  void TakeOrders(int wait_ms) {
    while (std::optional<Message> m = orders_.Next(wait_ms)) {
      wait_ms = 0;
      const std::string what = TextOf(*m, "do");
      if (what == "stop") tracker_.StopTaking();
      if (what == "retry") retry_ = true;
    }
  }

  void Problem(const std::string& cause) {
    const SlotStep step = tracker_.OnPortProblem(cause);
    if (cause != shown_problem_) {
      shown_problem_ = cause;
      ui_.Send({{"event", "port"}, {"problem", cause}});
    }
    Left(step);
  }

  void Reached() {
    if (!shown_problem_.empty()) {
      shown_problem_.clear();
      ui_.Send({{"event", "port"}, {"problem", ""}});
    }
  }

  void Left(const SlotStep& step) {
    if (step.probe_left) ui_.Send({{"event", "left"}, {"serial_hex", ToHex(step.left_serial)}});
  }

  void PollOnce() {
    if (!poll_port_.device) {
      // After the device went, a COM name is resolved again: an adapter put
      // back may come back under another node.
      if (!shown_problem_.empty()) ResolveAgain();
      if (OpenPort(poll_port_, DeviceForPort(link_name_)) != rc::kOk) {
        Problem(DescribeOpenFailure(LastOpenFailure(), o_.port));
        TakeOrders(1000);
        return;
      }
    }
    std::uint32_t rate = 0;
    const LoaderPoll poll = PollForLoader(poll_port_, o_.poll_pause_ms, o_.poll_deadline_ms, rate);
    if (poll == LoaderPoll::kDeviceGone) {
      ClosePort(poll_port_);
      Problem("the device " + o_.port + " has gone");
      TakeOrders(1000);
      return;
    }
    Reached();
    if (poll == LoaderPoll::kSilent) {
      Left(tracker_.OnSilent());
      TakeOrders(static_cast<int>(o_.idle_wait_ms));
      return;
    }
    // A loader answers: the link takes the port over, moves the loader to
    // the station's rate and identifies it.
    DialogState state;
    if (!Identify(state, /*adopt=*/true)) {
      Left(tracker_.OnSilent());
      return;
    }
    const SlotStep step = tracker_.OnAnswer(state.serial_number);
    Left(step);
    if (step.probe_found) {
      HandleProbe(state);
    } else {
      // The same probe still there (or none taken): nothing is changed on it.
      LinkClose();
    }
  }

  // Identifies the probe on the line, the link left open; `adopt`: over the
  // poll's port, whose loader has just answered.
  // The device of the slot's COM name from the devices present now, by the
  // settings' [Ports] entries and the numbers given to adapters (read only:
  // the station's own start stored them). Windows names its ports itself.
  void ResolveAgain() {
    if (com_number_ <= 0 || SystemNamesPorts()) return;
    const Settings settings = LoadSettings(SettingsFilePath());
    const std::vector<SerialDeviceInfo> devices = DiscoverSerialDevices(DiscoveryRoot());
    const std::map<int, PortEntry> table =
        PortTable(devices, settings.ports, settings.port_assignments);
    // A number whose adapter is absent opens nothing ("": no such device),
    // never the node it had before nor the system's default device of that
    // number: either may be another device now.
    const auto it = table.find(com_number_);
    if (it != table.end()) SetPortDevice(com_number_, it->second.device);
  }

  bool Identify(DialogState& state, bool adopt = false) {
    state.port_index = port_index_;
    state.speed_index = o_.speed_index;
    const std::uint32_t wanted = BitRateForIndex(o_.speed_index);
    if ((adopt ? LinkAdopt(poll_port_, wanted) : LinkOpen(link_name_, wanted)) != rc::kOk) {
      return false;
    }
    // An identification that is not understood (versions 0) still names the
    // probe: the station fails it, as Connect does ("There is no KRT700
    // connected!"), and the slot waits for it to leave.
    if (IdentifyLoader(state.loader_version, state.current_firmware, state.current_logic,
                       state.serial_number) != rc::kOk) {
      LinkClose();
      return false;
    }
    state.mac_address = MacAddressText(state.serial_number);
    state.newest_firmware = newest_firmware_;
    state.newest_logic = newest_logic_;
    return true;
  }

  // Waits for the station's decision on the probe; an interrupt or a stop
  // ends the wait with "stop".
  Message Decision() {
    while (true) {
      if (InterruptRequested()) return Message{{"do", "interrupted"}};
      std::optional<Message> m = orders_.Next(100);
      if (!m) continue;
      const std::string what = TextOf(*m, "do");
      if (what == "retry") continue;
      if (what == "stop") tracker_.StopTaking();
      return *m;
    }
  }

  void HandleProbe(DialogState& state) {
    const auto started = std::chrono::steady_clock::now();
    ForgetProbeChanges();
    ui_.Reset();
    Message found = ProbeOf(state);
    found["event"] = "found";
    found["newest_firmware"] = newest_firmware_;
    found["newest_logic"] = newest_logic_;
    ui_.Send(found);
    const Message before = ProbeOf(state);

    const Message order = Decision();
    const std::string what = TextOf(order, "do");
    Message done{{"event", "done"}, {"serial_hex", ToHex(state.serial_number)}, {"before", before}};
    std::string result;
    std::string cause;
    std::string failed_step;
    if (what == "work") {
      tracker_.BeginWork();
      Work(state, order, result, cause, failed_step);
    } else if (what == "skip") {
      result = "skipped";
      // Nothing is written; the probe goes on to its firmware as a passed one does.
      if (o_.no_start) {
        LinkClose();
      } else {
        LeaveDialog(ui_);
      }
    } else if (what == "fail") {
      result = "failed";
      cause = TextOf(order, "cause");
      failed_step = "decide";
      LinkClose();  // left in its loader
    } else if (what == "stop") {
      // The shift ended before the probe was taken: nothing was done to it.
      LinkClose();
      tracker_.Finish(ProbeResult::kSkipped);
      return;
    } else {
      result = "interrupted";
      cause = "nothing on the probe was changed";
      LinkClose();
    }
    done["result"] = result;
    done["after"] = ProbeOf(state);
    done["cause"] = cause;
    done["failed_step"] = failed_step;
    done["final_status"] = ui_.LastStatus();
    done["step_log"] =
        result == "failed" || result == "interrupted" ? ui_.Log() : std::vector<std::string>{};
    done["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();
    tracker_.Finish(result == "passed"    ? ProbeResult::kPassed
                    : result == "skipped" ? ProbeResult::kSkipped
                    : result == "failed"  ? ProbeResult::kFailed
                                          : ProbeResult::kInterrupted,
                    cause);
    ui_.Send(done);
    // The record is committed before the next probe is taken.
    while (!InterruptRequested()) {
      std::optional<Message> m = orders_.Next(100);
      if (!m) continue;
      const std::string next = TextOf(*m, "do");
      if (next == "stop") tracker_.StopTaking();
      if (next == "ack" || next == "stop") break;
    }
  }

  void Work(DialogState& state, const Message& order, std::string& result, std::string& cause,
            std::string& failed_step) {
    ui_.ExchangeToControls(state);
    Outcome outcome =
        UpdateCommandWith(ui_, state, UpdateOptions{FlashWriteOptions{o_.merge_records}});
    if (outcome != Outcome::kPassed) {
      failed_step = records::FailedStepOf("update", true, ui_.LastStatus());
    }
    if (outcome == Outcome::kPassed && !InterruptRequested()) {
      bool differs = false;
      std::uint32_t first = 0;
      outcome = VerifyCommand(ui_, state, differs, first);
      if (outcome != Outcome::kPassed) failed_step = "verify";
    }
    const std::string ip = TextOf(order, "ip");
    if (outcome == Outcome::kPassed && !ip.empty() && !InterruptRequested()) {
      state.ip_address = ip;
      state.subnet_mask = TextOf(order, "mask");
      state.gateway = TextOf(order, "gateway");
      ui_.ExchangeToControls(state);
      outcome = TransmitCommand(ui_, state);
      if (outcome != Outcome::kPassed) failed_step = "netsetup";
    }
    const bool interrupted = InterruptRequested();
    const bool passed = outcome == Outcome::kPassed;
    if (passed && !interrupted && !o_.no_start) {
      LeaveDialog(ui_);
    } else {
      LinkClose();  // a failed probe is left in its loader
    }
    if (interrupted) {
      result = "interrupted";
      cause = InterruptedCause(SentProbeChanges(), passed);
    } else if (passed) {
      result = "passed";
    } else {
      result = "failed";
      cause = !ui_.LastMessage().empty() ? ui_.LastMessage() : ui_.LastStatus();
    }
  }

  const SlotOptions& o_;
  SlotUi ui_;
  Orders orders_;
  SlotTracker tracker_;
  SerialPort poll_port_;
  std::string link_name_;
  int port_index_ = 0;
  int com_number_ = 0;  // COM<n> given; 0 for a device path
  std::string shown_problem_;
  bool retry_ = false;
  VersionNumber newest_firmware_ = 0;
  VersionNumber newest_logic_ = 0;
};

}  // namespace

int RunSlot(const SlotOptions& options, std::FILE* out) {
  Slot slot(options, out);
  return slot.Run();
}

}  // namespace krt::station
