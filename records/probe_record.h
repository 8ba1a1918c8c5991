// Building the record of one probe and attempt from what a command's flows
// leave: the dialog's state before and after, the images, the status texts.
// The command-line tool and the station fill records through these, so that
// both record alike.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "records/records_store.h"
#include "ui/dialog_state.h"

namespace krt::records {

// This machine's name and the user's login name: the defaults of a record's
// station and operator.
std::string HostName();
std::string LoginName();

// A record begun now: UUID, start time, tool version, station, operator,
// command.
ProbeRecord BeginRecord(const std::string& command);

// The probe as identified before the work (serial number, MAC, versions).
void SetBefore(ProbeRecord& record, const DialogState& state);
// Its versions after the work.
void SetAfter(ProbeRecord& record, const DialogState& state);

// The newest firmware and logic images (as `update` and `verify` use them)
// with their SHA-256; `error` is set when one cannot be read.
void SetImages(ProbeRecord& record, const DialogState& state, std::string& error);

// The step that failed, from the command and its last status text:
// "connect", "firmware", "logic", "verify", "netsetup", "erase"; "" for a
// passed probe.
std::string FailedStepOf(const std::string& command, bool connected,
                         const std::string& final_status);

// Ends the record: result, final status, cause, end time and duration since
// `started` (a steady clock); the step log only for a failed or interrupted
// probe.
void FinishRecord(ProbeRecord& record, const std::string& result, const std::string& final_status,
                  const std::string& cause, const std::string& failed_step,
                  const std::vector<std::string>& step_log,
                  std::chrono::steady_clock::time_point started);

}  // namespace krt::records
