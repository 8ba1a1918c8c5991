// krt700 ports: the COM names and the serial devices behind them.
#pragma once

#include "cli/options.h"
#include "cli/tool.h"
#include "dialog/port_directory.h"
#include "dialog/settings_store.h"

namespace krt::cli {

// Lists COM1 to COM19 (and any higher number given to a device): the device
// each opens, its stable path, its description, whether it is there and
// whether this user may open it. JSON: one object a port, then the result.
int ListPorts(const Options& o, const Settings& settings, const PortDirectory& ports,
              const Environment& env);

}  // namespace krt::cli
