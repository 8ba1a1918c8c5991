/*
 * Runs the dashboard command. It parses the --http endpoint and hands it, with the records
 * location, to ServeDashboard, which calls back once it is listening and then serves until
 * stopped. The result is turned into an exit code.
 */
#include "cli/dashboard_command.h"

#include <cstdio>

#include "cli/cli_ui.h"
#include "cli/records_commands.h"
#include "pages/dashboard.h"
#include "records/records_store.h"
#include "web/http_server.h"

namespace krt::cli {

int RunDashboard(const Options& o, const Environment& env) {
  web::Endpoint endpoint;
  std::string error;
  // Without --http, the empty text is parsed.
  if (!web::ParseEndpoint(o.http.value_or(""), &endpoint, &error)) {
    std::fprintf(env.terminal.err, "krt700: --http %s\n", error.c_str());
    std::fflush(env.terminal.err);
    return kExitUsage;
  }
  const ResultCode r = pages::ServeDashboard(
      RecordsLocation(o), endpoint,
      [&](const std::string& address) {
        std::fprintf(env.terminal.out, "dashboard: %s\n", address.c_str());
        // A warning is printed when the bound address is not loopback.
        if (!pages::IsLoopbackAddress(endpoint.address)) {
          std::fprintf(env.terminal.out,
                       "dashboard: served on %s, so the page can be read from the network\n",
                       endpoint.address.c_str());
        }
        const std::string location = RecordsLocation(o);
        // An empty location or "default" is shown as the default SQLite path.
        const std::string shown = location.empty() || location == "default"
                                      ? "sqlite:" + records::DefaultRecordsPath()
                                      : records::DisplayLocation(location);
        std::fprintf(env.terminal.out, "dashboard: reading %s; Ctrl-C ends it\n",
                     VisibleText(shown).c_str());
        std::fflush(env.terminal.out);
      },
      &error);
  // A normal return means serving was stopped, which is reported as an interrupt.
  if (r == rc::kOk) return kExitInterrupted;
  std::fprintf(env.terminal.err, "krt700: %s\n", VisibleText(error).c_str());
  std::fflush(env.terminal.err);
  // A bad records location counts as a usage error; any other failure counts as a failure.
  return r == rc::kStoreBadLocation ? kExitUsage : kExitFailed;
}

}  // namespace krt::cli
