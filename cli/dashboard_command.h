// krt700 dashboard: serves the records dashboard (pages/dashboard.h) until
// Ctrl-C. This only reads the options and prints the page's address.
#pragma once

#include "cli/options.h"
#include "cli/tool.h"

namespace krt::cli {

// kExitInterrupted once Ctrl-C ends it (the only way it ends when it ran);
// kExitUsage for a malformed --http or records location; kExitFailed for a
// store that cannot be opened or an address that cannot be listened on.
int RunDashboard(const Options& o, const Environment& env);

}  // namespace krt::cli
