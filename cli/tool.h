// krt700 as a whole: the command line in, the flows run through the
// command-line face of the dialog, an exit status out.
#pragma once

#include <string>
#include <vector>

#include "cli/cli_ui.h"
#include "cli/options.h"
#include "firmware/verify_command.h"
#include "loader/loader.h"
#include "ui/dialog_state.h"

namespace krt::cli {

// The verify command's flow (firmware/verify_command.h, which the station
// runs too), its progress counted in the image's bytes.
Outcome VerifyCommand(CliUi& ui, DialogState& state, bool& differs,
                      std::uint32_t& first_difference);

// After an interrupt: what the probe holds now, as the rest of one line, from
// the command, the changing requests that went out and whether the command's
// flow still passed. "nothing on the probe was changed", "the probe's firmware
// is incomplete; krt700 update will finish it" ...
std::string InterruptedNote(Command command, const ProbeChanges& changes, bool flow_passed);

struct Environment {
  Terminal terminal;
  // The settings file ("" for defaults only).
  std::string settings_path;
  // The program to start once a port in parallel mode.
  std::string self = "/proc/self/exe";
};

// Runs krt700 with the arguments after the program name; returns the exit
// status (kExitPassed, kExitFailed, kExitUsage, kExitInterrupted).
int RunTool(const std::vector<std::string>& args, const Environment& env);

}  // namespace krt::cli
