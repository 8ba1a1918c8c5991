// krt700: the command-line face of KRT700 Update/Setup.
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/interrupt_signals.h"
#include "cli/system.h"
#include "cli/tool.h"
#include "dialog/settings_store.h"
#include "platform/serial_discovery.h"

int main(int argc, char** argv) {
  // A reader that goes away (`krt700 --json update | head -1`) must not kill
  // the tool in the middle of programming the flash: the writes fail quietly
  // and the flow runs to its end, leaving the probe as it should.
  krt::cli::IgnoreBrokenPipe();
  // Ctrl-C, a termination request or a hang-up: the request on the line
  // finishes, nothing more is sent, and the tool says what the probe holds.
  krt::cli::InstallInterruptHandlers(krt::cli::SecondInterrupt::kEndsAtOnce);
  krt::cli::Environment env;
  env.terminal.out = stdout;
  env.terminal.err = stderr;
  env.terminal.in = stdin;
  env.terminal.out_is_terminal = krt::cli::IsTerminal(stdout);
  env.terminal.in_is_terminal = krt::cli::IsTerminal(stdin);
  env.settings_path = krt::SettingsFilePath();
  // Where the serial devices are looked for: a directory holding sys/ and
  // dev/ in place of the machine's own (tests, and reproducing a user's
  // machine from a copy of its sysfs).
  if (const char* root = std::getenv("KRT700_DEVICE_ROOT"); root != nullptr) {
    krt::SetDiscoveryRoot(root);
  }
  env.self = krt::cli::ProgramFile();
  const std::vector<std::string> args = krt::cli::ProgramArguments(argc, argv);
  return krt::cli::RunTool(args, env);
}
