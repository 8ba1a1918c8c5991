// krt700 station and its slots: the options checked and turned into the
// station's setup, and the station shown as terminal rows, plain lines or
// JSON Lines. The slots' work and the station's decisions live in station/.
#pragma once

#include "cli/options.h"
#include "cli/tool.h"
#include "dialog/settings_store.h"

namespace krt::cli {

int RunStationCommand(const Options& o, const Settings& settings, const Environment& env);

// The hidden station-slot command: one slot, its messages on standard output.
int RunStationSlot(const Options& o, const Environment& env);

}  // namespace krt::cli
