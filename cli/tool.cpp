/*
 * Runs krt700's command line: parses the options, answers help and the record-reading commands,
 * loads the settings and refreshes the port map, and hands several ports to the parallel runner. A
 * single port is driven through the dialog's flows on a command-line DialogUi. DialogState is
 * built from the settings and options and checked as the dialog's Connect would check it, and the
 * records store opens before anything is sent. Then the tool connects, runs the command, and
 * either closes the link or starts the firmware. It prints the versions, emits a JSON result,
 * writes the record and maps the outcome to an exit status; after an interrupt, InterruptedNote
 * describes what the probe holds.
 */
#include "cli/tool.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#ifndef _WIN32
#include "cli/dashboard_command.h"
#endif
#include "cli/parallel.h"
#include "cli/ports.h"
#include "cli/records_commands.h"
#include "cli/station_command.h"
#include "cli/system.h"
#include "cli/trace.h"
#include "dialog/dialog_commands.h"
#include "dialog/settings_store.h"
#include "firmware/catalogue.h"
#include "firmware/firmware_flashing.h"
#include "firmware/update_command.h"
#include "firmware/verify_image.h"
#include "link/interrupt.h"
#include "link/link.h"
#include "logic/erase_command.h"
#include "logic/fuse_map.h"
#include "records/probe_record.h"
#include "setup/setup_record.h"
#include "setup/transmit_command.h"

namespace krt::cli {
namespace {

// Prints the reason on the error stream and returns kExitUsage, for refusals made before anything
// is sent.
int UsageError(const Environment& env, const std::string& why) {
  std::fprintf(env.terminal.err, "krt700: %s\n", why.c_str());
  std::fflush(env.terminal.err);
  return kExitUsage;
}

bool IsDirectory(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw on a missing or unreadable path; it just reports false.
  return std::filesystem::is_directory(path, ec);
}

// Where an address text came from, for the error line.
std::string Source(const std::optional<std::string>& option, const char* option_name,
                   const char* key) {
  // An option that was given names itself, e.g. "--mask"; otherwise the settings key is named,
  // e.g. the stored "Subnet".
  return option ? std::string(option_name) : std::string("the stored \"") + key + "\"";
}

// The dialog's check of the address texts, as its Connect runs it; "" when
// they pass, else the error line.
std::string CheckAddresses(const Options& o, const DialogState& s) {
  // The check runs on the state merged from settings and options, so the tool stops before
  // connecting wherever the dialog would refuse the texts.
  const std::optional<Refusal> refusal = ValidateControls(ControlValuesOf(s));
  if (!refusal) return "";
  switch (refusal->box) {
    case AddressBox::kSubnetMask:
      return Source(o.mask, "--mask", "Subnet") + " '" + s.subnet_mask + "': " + refusal->message;
    case AddressBox::kGateway:
      return Source(o.gateway, "--gateway", "Gateway") + " '" + s.gateway +
             "': " + refusal->message;
    // The IP address box falls through to the line after the switch.
    case AddressBox::kIpAddress:
      break;
  }
  return Source(o.ip, "--ip", "KrtIP") + " '" + s.ip_address + "': " + refusal->message;
}

std::uint64_t FileSize(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  // A missing file gives 0 instead of an exception, and the progress total is then 0.
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

std::string Hex32(std::uint32_t value) {
  char text[16];
  // Eight upper-case hex digits after 0x: 4096 gives "0x00001000".
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

}  // namespace

std::string InterruptedNote(Command command, const ProbeChanges& changes, bool flow_passed) {
  std::string note;
  const SentChange& flash = changes.flash;
  const SentChange& logic = changes.logic;
  // Checked first: when no change was sent, the probe is as it was, whatever the command.
  if (!changes.Any()) {
    note = "nothing on the probe was changed";
  } else if (flow_passed) {
    note = "the command had finished; the firmware was not started";
  } else if (command == Command::kUpdate) {
    // The firmware goes first; its programming ends with the signature.
    const bool firmware_whole =
        flash.code == 0 || (flash.code == kCmdProgramFlash && flash.address == kSignatureAddress &&
                            flash.length == sizeof kSignature && flash.passed);
    // The logic device's programming ends with its signature (UES), which
    // also carries the version the probe reports.
    const bool logic_whole = logic.code == kCmdProgramUes && logic.passed;
    // The firmware counts as whole when no flash request went out, or when the last one was a
    // passed programming of exactly the signature at kSignatureAddress; only then is the logic
    // looked at.
    if (!firmware_whole) {
      note = "the probe's firmware is incomplete; krt700 update will finish it";
    } else if (logic.code == 0) {
      note = "the probe holds the new firmware; krt700 update will finish the update";
    } else if (!logic_whole) {
      note = "the probe's logic is incomplete; krt700 update will finish it";
    } else {
      note = "the probe holds the new firmware and logic; the logic was not verified";
    }
  } else if (command == Command::kErase) {
    note = "the probe is erased in part; krt700 erase will finish it";
  } else if (command == Command::kNetsetup) {
    // Only a passed write of the whole setup record at kSetupRecordAddress counts as written.
    const bool written = flash.code == kCmdProgramFlash && flash.address == kSetupRecordAddress &&
                         flash.length == kSetupRecordSize && flash.passed;
    note = written ? "the network setup was written but not read back"
                   : "the probe's network setup is incomplete; krt700 netsetup will write it again";
  } else {
    note = "the probe was changed";
  }
  // Switching logic access off goes out even after an interrupt; only a line
  // that failed then leaves it on.
  if (changes.logic_access_on) note += "; logic access is still on";
  return note;
}

Outcome VerifyCommand(CliUi& ui, DialogState& state, bool& differs,
                      std::uint32_t& first_difference) {
  // The callback the shared flow receives sets the firmware bar's total, so its progress counts in
  // the image's bytes.
  return krt::VerifyCommand(ui, state, differs, first_difference, [&](std::uint64_t total) {
    ui.SetProgressUnits(ProgressTask::kFirmware, static_cast<double>(total), "B");
  });
}

int RunTool(const std::vector<std::string>& args, const Environment& env) {
  // A parse error or --help ends the run before the settings are read or any port is touched.
  const ParseResult parsed = ParseCommandLine(args);
  if (!parsed.ok) return UsageError(env, parsed.error);
  const Options& o = parsed.options;
  if (o.help) {
    std::fputs(UsageText(o.command).c_str(), env.terminal.out);
    std::fflush(env.terminal.out);
    return kExitPassed;
  }
  // An empty --images keeps the default directory; a directory that is given must exist.
  if (!o.images.empty() && !IsDirectory(o.images)) {
    return UsageError(env, "--images " + o.images + ": no such directory");
  }

  // The records: read only, nothing sent.
  if (o.command == Command::kHistory) return RunHistory(o, env);
  if (o.command == Command::kPool) return RunPool(o, env);
  if (o.command == Command::kDashboard) {
#ifdef _WIN32
    // The page's server is built on Linux only for now.
    return UsageError(env, "dashboard: not available in this build");
#else
    return RunDashboard(o, env);
#endif
  }

  // Settings and the port map are loaded only for commands that use ports; history, pool and
  // dashboard have already returned above.
  Settings settings = LoadSettings(env.settings_path);
  ApplyPortMap(settings);
  // The devices found get their COM numbers (kept in the settings file).
  // A station's slot takes the port map as it is: its station refreshed it.
  if (o.command == Command::kStationSlot) return RunStationSlot(o, env);
  const PortDirectory port_directory = RefreshPorts(env.settings_path, settings);
  if (o.command == Command::kPorts) return ListPorts(o, settings, port_directory, env);

  if (o.command == Command::kStation) return RunStationCommand(o, settings, env);

  // Several ports go to RunParallel, which erase reaches only when --yes was given.
  const bool ask = o.command == Command::kErase && !o.yes;
  if (o.ports.size() > 1) {
    if (ask) return UsageError(env, "erase on several ports needs --yes");
    return RunParallel(o, args, env);
  }
  // The question needs a terminal on the input, so an erase with piped input and no --yes is
  // refused before connecting.
  if (ask && !env.terminal.in_is_terminal) {
    return UsageError(env,
                      "erase asks \"Erase Flash and EPLD?\": give --yes, or run it on a terminal");
  }

  // The dialog's members, from the settings and the options.
  DialogState state;
  // The settings give the defaults, and each option that was given overrides its field.
  state.port_index = settings.com_port;
  state.speed_index = settings.baudrate;
  state.ip_address = o.ip.value_or(settings.krt_ip);
  state.subnet_mask = o.mask.value_or(settings.subnet);
  state.gateway = o.gateway.value_or(settings.gateway);
  if (!o.ports.empty()) {
    const PortChoice& port = o.ports.front();
    // The flows address ports by list index: a device path stands behind COM1
    // for this run.
    if (!port.device.empty()) SetPortDevice(1, port.device);
    // When a device path was given, it is bound to list entry 1 just above, before port_index is
    // taken from the option.
    state.port_index = port.port_index;
  }
  if (o.speed_index) state.speed_index = *o.speed_index;
  // Because the check runs on the merged values, a bad stored address fails even when no address
  // option was given.
  if (const std::string why = CheckAddresses(o, state); !why.empty()) return UsageError(env, why);

  // A probe that cannot be recorded is not touched: the store opens before
  // anything is sent.
  std::unique_ptr<records::RecordsStore> store;
  const std::string records_location = RecordsLocation(o);
  // The store opens only for a recorded command with a records location; a store that fails to
  // open ends the run with its status before connecting.
  if (!records_location.empty() && CommandIsRecorded(o.command)) {
    if (const int status = OpenStoreOrSay(records_location, env, store); status != kExitPassed) {
      return status;
    }
  }
  // Timing starts here, after the store has opened, and the start time goes to FinishRecord.
  const auto started = std::chrono::steady_clock::now();
  records::ProbeRecord record = records::BeginRecord(CommandName(o.command));

  // The tap prints every link event on the error stream; it is cleared once the link has been
  // closed.
  if (o.trace) SetLinkTap(TraceTap(env.terminal.err));
  SetImageDirectory(o.images);

  CliUi ui(o.json ? CliUi::Format::kJson : CliUi::Format::kHuman, env.terminal,
           o.yes ? CliUi::Answer::kYes : CliUi::Answer::kAsk);
  // OpenDialog resets the versions and looks up the newest images; the firmware bar's byte total
  // is the size of the newest firmware image file, or 0 when it is missing.
  OpenDialog(ui, state);
  ui.SetProgressUnits(
      ProgressTask::kFirmware,
      static_cast<double>(FileSize(ImageFileName(kFirmwareBase, state.newest_firmware))), "B");
  ui.SetProgressUnits(ProgressTask::kLogicProgram, kFuseRows, "rows");
  ui.SetProgressUnits(ProgressTask::kLogicVerify, kFuseRows, "rows");

  // The outcome is the flows' own; the status texts are only shown.
  Outcome outcome = ConnectCommand(ui, state);
  const bool connected = outcome == Outcome::kPassed;
  // Why the port could not be opened, named as the user gave it.
  const std::string cause =
      connected
          ? ""
          : DescribeOpenFailure(LastOpenFailure(), o.ports.empty() ? PortName(state.port_index)
                                                                   : o.ports.front().text);
  if (!cause.empty()) {
    std::fprintf(env.terminal.err, "krt700: %s\n", cause.c_str());
    std::fflush(env.terminal.err);
  }
  // Record fields are filled only when there is a store, and the before-state only when the probe
  // was identified.
  if (store) {
    record.port = o.ports.empty() ? PortName(state.port_index) : o.ports.front().text;
    record.adapter = AdapterOf(record.port);
    if (connected) records::SetBefore(record, state);
    // Update and verify also record the images they work with.
    if (o.command == Command::kUpdate || o.command == Command::kVerify) {
      std::string unreadable;
      records::SetImages(record, state, unreadable);
    }
    if (o.command == Command::kNetsetup) {
      record.ip = state.ip_address;
      record.mask = state.subnet_mask;
      record.gateway = state.gateway;
    }
  }
  bool differs = false;
  std::uint32_t first_difference = 0;
  // Without a connection no command flow runs, and outcome keeps ConnectCommand's failure;
  // identify needs nothing beyond the connect.
  if (connected) {
    switch (o.command) {
      case Command::kUpdate:
        outcome = UpdateCommandWith(ui, state, UpdateOptions{FlashWriteOptions{o.merge_records}});
        break;
      case Command::kErase:
        outcome = EraseCommand(ui, state);
        break;
      case Command::kNetsetup:
        outcome = TransmitCommand(ui, state);
        break;
      case Command::kVerify:
        outcome = VerifyCommand(ui, state, differs, first_difference);
        break;
      case Command::kIdentify:
        break;
      case Command::kPorts:
      case Command::kHistory:
      case Command::kPool:
      case Command::kStation:
      case Command::kDashboard:
      case Command::kStationSlot:
      // Commands handled above do not get here; any that did would count as failed.
      case Command::kNone:
        outcome = Outcome::kFailed;
        break;
    }
  }
  // Taken before leaving, so it is the flow's last status rather than the one LeaveDialog sets.
  const std::string final_status = ui.LastStatus();
  const bool passed = outcome == Outcome::kPassed;

  // After an interrupt nothing more is sent: the firmware is not started.
  const bool interrupted = InterruptRequested();
  // With --no-start or after an interrupt the link is only closed; otherwise LeaveDialog starts
  // the firmware and then closes it.
  if (o.no_start || interrupted) {
    LinkClose();
  } else {
    LeaveDialog(ui);
  }
  // Clears the trace tap after the last link traffic.
  SetLinkTap({});
  // SentProbeChanges gives the changing requests that went out; without an interrupt the note
  // stays empty.
  const std::string note =
      interrupted ? InterruptedNote(o.command, SentProbeChanges(), passed) : std::string();
  // Interrupted takes precedence over passed and failed.
  const char* result_word = interrupted ? "interrupted" : passed ? "passed" : "failed";

  // The probe's versions are printed only after identification; the newest image versions are
  // always printed, since OpenDialog looked them up.
  if (connected) {
    ui.Print("Probe:  SN " + state.serial_number + "  MAC " + state.mac_address + "  loader " +
             FormatVersion(state.loader_version) + "  firmware " +
             FormatVersion(state.current_firmware) + "  logic " +
             FormatVersion(state.current_logic));
  }
  ui.Print("Newest: firmware " + FormatVersion(state.newest_firmware) + "  logic " +
           FormatVersion(state.newest_logic));
  ui.Print(std::string(CommandName(o.command)) + " " + result_word +
           (interrupted ? ": " + note : std::string()));

  // The probe fields are added even without a connection, holding whatever the state then has.
  JsonObject result;
  result.Add("event", "result")
      .Add("command", CommandName(o.command))
      .Add("result", result_word)
      .Add("status", final_status);
  if (interrupted) result.Add("note", note);
  result
      .Add("probe", JsonObject()
                        .Add("serial", state.serial_number)
                        .Add("mac", state.mac_address)
                        .Add("loader", FormatVersion(state.loader_version))
                        .Add("firmware", FormatVersion(state.current_firmware))
                        .Add("logic", FormatVersion(state.current_logic)))
      .Add("newest", JsonObject()
                         .Add("firmware", FormatVersion(state.newest_firmware))
                         .Add("logic", FormatVersion(state.newest_logic)));
  // The address is added only when verify found a difference.
  if (differs) result.Add("first_difference", Hex32(first_difference));
  if (!cause.empty()) result.Add("cause", cause);

  // The record, committed before the tool reports: a record that cannot be
  // written fails the command.
  bool record_failed = false;
  if (store) {
    if (connected) records::SetAfter(record, state);
    // The open failure, when there is one, is the record's reason; otherwise it is the UI's last
    // message.
    const std::string why = !cause.empty() ? cause : ui.LastMessage();
    records::FinishRecord(record, result_word, final_status, why,
                          records::FailedStepOf(record.command, connected, final_status),
                          ui.StatusLog(), started);
    // A failed write fails the run even when the command passed; a record that was written puts
    // its uuid into the result.
    if (store->Write(record) != rc::kOk) {
      record_failed = true;
      std::fprintf(env.terminal.err, "krt700: the record was not written: %s\n",
                   VisibleText(store->Error()).c_str());
      std::fflush(env.terminal.err);
    } else {
      result.Add("record", record.uuid);
      const std::int64_t waiting = store->Waiting();
      // The count comes from the store and is reported only when records are still waiting.
      if (waiting > 0) {
        result.Add("records_waiting", waiting);
        ui.Print("records: " + std::to_string(waiting) + " waiting for the database");
      }
    }
  }
  // Emitted after the record write, so the result can carry the record's uuid.
  ui.Emit(result);
  // An interrupt gives kExitInterrupted whether the flow passed or the record failed.
  if (interrupted) return kExitInterrupted;
  return passed && !record_failed ? kExitPassed : kExitFailed;
}

}  // namespace krt::cli
