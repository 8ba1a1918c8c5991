#include "cli/options.h"

#include <array>
#include <cctype>

#include "cli/system.h"
#include "firmware/write_plan.h"
#include "link/link.h"
#include "platform/byte_escape.h"
#include "platform/command_line.h"
#include "records/records_store.h"
#include "records/time_text.h"

namespace krt::cli {
namespace {

struct CommandInfo {
  Command command;
  const char* name;
  const char* usage;
};

constexpr char kGlobalOptions[] =
    "Options:\n"
#ifdef _WIN32
    "  --port P       COM1 to COM19, the COM ports Windows has (Device Manager lists\n"
    "                 them), or a device name such as \\\\.\\COM21; default: \"ComPort\"\n"
    "                 of the dialog's settings in the registry, key HKEY_CURRENT_USER\n"
    "                 \\Software\\Kelvaro\\Tovlane\\KRT700 PPC6xx/7xx. Given more than\n"
    "                 once, the command runs on every port at once, one process a port.\n"
    "  --speed BPS    9600, 19200, 38400, 57600 or 115200; default: \"Baudrate\" of the\n"
    "                 registry settings\n"
#else
    "  --port P       COM1 to COM19 (mapped by the [Ports] section of the settings, as in\n"
    "                 the dialog) or a device path such as /dev/ttyUSB0; default: the\n"
    "                 stored \"ComPort\". Given more than once, the command runs on every\n"
    "                 port at once, one process a port.\n"
    "  --speed BPS    9600, 19200, 38400, 57600 or 115200; default: the stored \"Baudrate\"\n"
#endif
#ifdef _WIN32
    "  --images DIR   look for the update images in DIR; default: beside the program\n"
#else
    "  --images DIR   look for the update images in DIR alone; default: beside the\n"
    "                 program and in $XDG_DATA_HOME/krt700-setup/images\n"
    "                 (~/.local/share/krt700-setup/images), the newest version of\n"
    "                 each across both\n"
#endif
    "  --json         JSON Lines on standard output, one object a line\n"
    "  --trace        a timestamped hex dump of the line on standard error\n"
    "  --no-start     leave the loader running instead of starting the firmware\n"
    "  --records LOC  the records store: default, sqlite:PATH or postgresql://...\n"
    "                 (default: $KRT700_RECORDS); update, verify, netsetup and erase\n"
    "                 add a record of the probe when one is named\n"
    "  --help         this text (after a command: the command's text)\n";

const std::array<CommandInfo, 11> kCommands = {{
    {Command::kIdentify, "identify",
     "usage: krt700 [options] identify\n"
     "Connects to the probe loader and shows the probe's serial number, MAC address\n"
     "and its loader, firmware and logic versions beside the newest images.\n"},
    {Command::kUpdate, "update",
     "usage: krt700 [options] update [--merge-records[=N]]\n"
     "Connects, then programs the newest firmware image and the newest logic fuse\n"
     "file, each only when its version differs from the probe's, and identifies the\n"
     "probe again.\n"
     "  --merge-records[=N]\n"
     "                 program runs of S-records that continue each other inside one\n"
     "                 firmware sector as one request of at most N data bytes (a\n"
     "                 multiple of 4 up to 1488; default 1024), nearly three times\n"
     "                 faster. The first such write is read back; a loader that\n"
     "                 refuses one gets the rest record by record. Run verify after.\n"},
    {Command::kErase, "erase",
     "usage: krt700 [options] erase [--yes]\n"
     "Connects, then erases the probe's logic device and its six flash sectors (the\n"
     "network setup with them) after the question \"Erase Flash and EPLD?\".\n"
     "  --yes          answer the question with Yes; without it the question is asked\n"
     "                 on the terminal, and with no terminal the command is refused\n"},
    {Command::kNetsetup, "netsetup",
     "usage: krt700 [options] netsetup [--ip A] [--mask M] [--gateway G]\n"
     "Connects, then writes the probe's network setup record and reads it back.\n"
     "  --ip A         IP address (default: the stored \"KrtIP\")\n"
     "  --mask M       subnet mask (default: the stored \"Subnet\")\n"
     "  --gateway G    default gateway (default: the stored \"Gateway\")\n"
     "Each text has at most 15 characters; the IP address must be a dotted-decimal\n"
     "address other than 255.255.255.255.\n"},
    {Command::kPorts, "ports",
     "usage: krt700 [options] ports\n"
#ifdef _WIN32
     "Lists COM1 to COM19 with the device Windows has behind each and whether it\n"
     "exists. Sends nothing.\n"},
#else
     "Lists COM1 to COM19 with the device each is mapped to and whether that device\n"
     "exists. Sends nothing.\n"},
#endif
    {Command::kVerify, "verify",
     "usage: krt700 [options] verify\n"
     "Connects, then reads the newest firmware image's records back from the probe's\n"
     "flash and compares them byte for byte with the image (the first four bytes\n"
     "of the firmware area with the signature AA 55 55 AA). Reports the first\n"
     "differing address. Writes nothing.\n"},
    {Command::kHistory, "history",
     "usage: krt700 [options] history [filters] [--json | --csv] [--summary]\n"
     "Shows the probe records of the records store, newest first. Sends nothing.\n"
     "  --serial SN    one serial number; \\xNN stands for any byte, \\\\ for a backslash\n"
     "  --station NAME, --operator NAME, --result passed|failed|interrupted|skipped\n"
     "  --since T      records that started at T or later\n"
     "  --until T      records that started before T (a date alone: to its end)\n"
     "                 T: YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS, local\n"
     "                 time unless it ends in Z\n"
     "  --limit N      at most N records\n"
     "  --csv          comma-separated values (RFC 4180) instead of the table\n"
     "  --summary      a line a local day and station: probes, passed, failed,\n"
     "                 skipped, first-pass yield, median time, commonest causes\n"},
    {Command::kPool, "pool",
     "usage: krt700 [options] pool [--json | --csv]\n"
     "       krt700 [options] pool release SERIAL\n"
     "Lists the address pool's allocations (serial number, address, range), or\n"
     "frees the address of one serial number (\\xNN escapes as in history).\n"
     "  --csv          serial,address,range,allocated (RFC 4180)\n"},
    {Command::kStation, "station",
     "usage: krt700 [options] station --port P [--port P ...] [--plan FILE | --ip-pool A-B]\n"
     "Waits for each probe on every port (one slot a port), brings it up to date\n"
     "(as update), verifies its firmware (as verify), writes its network setup from\n"
     "the plan or the pool (as netsetup), starts its firmware and records it; shows\n"
     "PASS or FAIL a slot until the probe leaves. On a terminal: q ends the shift,\n"
     "r retries the failed slots. Records go to --records (default: the default file).\n"
     "  --plan FILE    CSV with a header line: serial,ip[,mask][,gateway]\n"
     "  --ip-pool A-B  each new serial number gets the lowest free address of A-B\n"
     "  --mask M       subnet mask (default: the stored \"Subnet\")\n"
     "  --gateway G    default gateway (default: the stored \"Gateway\")\n"
     "  --station NAME the station's name in the records (default: the host name)\n"
     "  --operator NAME  the operator's (default: the login name)\n"
     "  --count N      end after N probes have finished (passed, failed or skipped)\n"
     "  --force        redo probes that are already done\n"
     "  --merge-records[=N]  as update\n"
     "  --http [ADDRESS:]PORT  serve the station's page (default address 127.0.0.1)\n"
     "Exit status: 0 all passed or skipped, 1 any failed, 2 usage, 130 interrupted.\n"},
    {Command::kDashboard, "dashboard",
     "usage: krt700 [options] dashboard --http [ADDRESS:]PORT [--records LOC]\n"
     "Serves a read-only page of the records store: yield a day and station, the\n"
     "latest probes, a probe's history by serial number, the commonest causes of\n"
     "failure. Sends nothing on any line.\n"
     "  --http [ADDRESS:]PORT  where the page is served (default address 127.0.0.1)\n"},
    {Command::kStationSlot, "station-slot",
     "usage: krt700 [options] station-slot --port P\n"
     "One slot of a station, started by krt700 station; speaks JSON Lines.\n"},
}};

// Options of one command that another command takes too.
bool AlsoOf(const std::string& option, Command command) {
  if (command == Command::kStation) {
    return option == "--mask" || option == "--gateway" || option == "--station" ||
           option == "--operator" || option == "--merge-records";
  }
  if (command == Command::kDashboard) return option == "--http";
  return command == Command::kStationSlot && option == "--merge-records";
}

const CommandInfo* FindCommand(const std::string& name) {
  for (const CommandInfo& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

const CommandInfo* InfoOf(Command command) {
  for (const CommandInfo& c : kCommands) {
    if (c.command == command) return &c;
  }
  return nullptr;
}

bool IsDecimal(const std::string& s) {
  if (s.empty() || s.size() > 6) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsLimit(const std::string& s) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return std::stol(s) > 0;
}

}  // namespace

std::optional<std::string> DecodeSerialEscapes(const std::string& text, std::string* error) {
  std::optional<std::string> bytes = UnescapeBytes(text);
  if (!bytes && error != nullptr) {
    *error = "--serial: a backslash must start \\xNN (two hex digits) or \\\\";
  }
  return bytes;
}

const char* CommandName(Command command) {
  const CommandInfo* info = InfoOf(command);
  return info != nullptr ? info->name : "";
}

std::optional<PortChoice> ParsePort(const std::string& text, std::string* error) {
  auto refuse = [&](const std::string& why) -> std::optional<PortChoice> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  if (IsDevicePath(text)) {
    return PortChoice{text, 0, text};
  }
  if (text.size() >= 4 && std::toupper(static_cast<unsigned char>(text[0])) == 'C' &&
      std::toupper(static_cast<unsigned char>(text[1])) == 'O' &&
      std::toupper(static_cast<unsigned char>(text[2])) == 'M' && IsDecimal(text.substr(3))) {
    const int number = std::stoi(text.substr(3));
    if (number < 1 || number > kPortCount) {
      return refuse("--port " + text + ": the ports are COM1 to COM19");
    }
    return PortChoice{text, number - 1, ""};
  }
  return refuse("--port '" + text + "': give COM1 to COM19 or a device path such as " +
                ExampleDevicePath());
}

std::optional<int> SpeedIndexOf(const std::string& text) {
  if (!IsDecimal(text)) return std::nullopt;
  const long rate = std::stol(text);
  for (std::size_t i = 0; i < kBitRates.size(); ++i) {
    if (rate == static_cast<long>(kBitRates[i])) return static_cast<int>(i);
  }
  return std::nullopt;
}

ParseResult ParseCommandLine(const std::vector<std::string>& args) {
  ParseResult result;
  Options& o = result.options;
  auto fail = [&](const std::string& why) {
    result.ok = false;
    result.error = why;
    return result;
  };

  // The command-specific options seen, to refuse them with the wrong command.
  std::vector<std::pair<std::string, Command>> specific;
  bool release_serial_seen = false;
  CommandLine line(args);
  while (line.Next()) {
    const std::string& name = line.Name();
    if (!line.IsOption()) {
      const std::string& arg = name;
      if (arg.size() > 1 && arg[0] == '-') return fail("unknown option '" + arg + "'");
      if (o.command == Command::kPool && !o.release && arg == "release") {
        o.release = true;
        continue;
      }
      if (o.command == Command::kPool && o.release && o.release_serial.empty() &&
          !release_serial_seen) {
        release_serial_seen = true;
        std::string why;
        const std::optional<std::string> serial = DecodeSerialEscapes(arg, &why);
        if (!serial) return fail(why);
        if (serial->empty()) return fail("pool release: the serial number is empty");
        o.release_serial = *serial;
        continue;
      }
      const CommandInfo* c = FindCommand(arg);
      if (c == nullptr) {
        if (o.command == Command::kNone) return fail("unknown command '" + arg + "'");
        return fail("unexpected argument '" + arg + "'");
      }
      if (o.command != Command::kNone) {
        return fail(std::string("only one command: '") + CommandName(o.command) + "' and '" + arg +
                    "'");
      }
      o.command = c->command;
      continue;
    }
    std::string v;
    if (name == "--help") {
      if (!line.Flag(o.help)) return fail("--help takes no value");
    } else if (name == "--json") {
      if (!line.Flag(o.json)) return fail("--json takes no value");
    } else if (name == "--trace") {
      if (!line.Flag(o.trace)) return fail("--trace takes no value");
    } else if (name == "--no-start") {
      if (!line.Flag(o.no_start)) return fail("--no-start takes no value");
    } else if (name == "--yes") {
      if (!line.Flag(o.yes)) return fail("--yes takes no value");
      specific.emplace_back(name, Command::kErase);
    } else if (name == "--merge-records") {
      // The value only after '=': "--merge-records update" names the command.
      o.merge_records = kDefaultMergedWrite;
      if (const auto& value = line.InlineValue(); value) {
        if (!IsDecimal(*value) || !ValidMergedWriteSize(std::stoul(*value))) {
          return fail("--merge-records=" + *value + ": give a multiple of 4 from 4 to " +
                      std::to_string(kMaxMergedWrite));
        }
        o.merge_records = static_cast<std::uint16_t>(std::stoul(*value));
      }
      specific.emplace_back(name, Command::kUpdate);
    } else if (name == "--port") {
      if (!line.Value(v)) return fail("--port needs a value");
      std::string why;
      const std::optional<PortChoice> port = ParsePort(v, &why);
      if (!port) return fail(why);
      o.ports.push_back(*port);
    } else if (name == "--speed") {
      if (!line.Value(v)) return fail("--speed needs a value");
      o.speed_index = SpeedIndexOf(v);
      if (!o.speed_index) {
        return fail("--speed " + v + ": the speeds are 9600, 19200, 38400, 57600 and 115200");
      }
    } else if (name == "--images") {
      if (!line.Value(v)) return fail("--images needs a value");
      if (v.empty()) return fail("--images needs a directory");
      o.images = v;
    } else if (name == "--ip" || name == "--mask" || name == "--gateway") {
      if (!line.Value(v)) return fail(name + " needs a value");
      (name == "--ip" ? o.ip : name == "--mask" ? o.mask : o.gateway) = v;
      specific.emplace_back(name, Command::kNetsetup);
    } else if (name == "--force") {
      if (!line.Flag(o.force)) return fail("--force takes no value");
      specific.emplace_back(name, Command::kStation);
    } else if (name == "--plan" || name == "--ip-pool" || name == "--count") {
      if (!line.Value(v)) return fail(name + " needs a value");
      specific.emplace_back(name, Command::kStation);
      if (name == "--plan") {
        if (v.empty()) return fail("--plan needs a file");
        o.plan = v;
      } else if (name == "--ip-pool") {
        o.ip_pool = v;
      } else {
        if (!IsLimit(v)) return fail("--count " + v + ": give a whole number from 1");
        o.count = std::stol(v);
      }
    } else if (name == "--http") {
      if (!line.Value(v)) return fail("--http needs a value");
      if (v.empty()) return fail("--http needs [ADDRESS:]PORT");
      o.http = v;
      specific.emplace_back(name, Command::kStation);
    } else if (name == "--records") {
      if (!line.Value(v)) return fail("--records needs a value");
      if (v.empty()) return fail("--records needs a location");
      o.records = v;
    } else if (name == "--summary") {
      if (!line.Flag(o.summary)) return fail("--summary takes no value");
      specific.emplace_back(name, Command::kHistory);
    } else if (name == "--csv") {
      if (!line.Flag(o.csv)) return fail("--csv takes no value");
      if (o.command != Command::kPool) specific.emplace_back(name, Command::kHistory);
    } else if (name == "--serial" || name == "--station" || name == "--operator" ||
               name == "--result" || name == "--since" || name == "--until" || name == "--limit") {
      if (!line.Value(v)) return fail(name + " needs a value");
      specific.emplace_back(name, Command::kHistory);
      if (name == "--serial") {
        std::string why;
        o.serial = DecodeSerialEscapes(v, &why);
        if (!o.serial) return fail(why);
      } else if (name == "--station") {
        o.station = v;
      } else if (name == "--operator") {
        o.operator_name = v;
      } else if (name == "--result") {
        if (!records::IsResult(v)) {
          return fail("--result " + v + ": give passed, failed, interrupted or skipped");
        }
        o.result = v;
      } else if (name == "--limit") {
        if (!IsLimit(v)) return fail("--limit " + v + ": give a whole number from 1");
        o.limit = std::stol(v);
      } else {
        const std::optional<std::string> t = records::ParseTimeFilter(v, name == "--until");
        if (!t) {
          return fail(name + " " + v +
                      ": give YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS (Z for UTC)");
        }
        (name == "--since" ? o.since_utc : o.until_utc) = *t;
      }
    } else {
      return fail("unknown option '" + name + "'");
    }
  }

  if (o.help) {
    result.ok = true;
    return result;
  }
  if (o.command == Command::kNone) return fail("no command given (see --help)");
  if (o.command == Command::kPool && o.release && o.release_serial.empty()) {
    return fail("pool release needs a serial number");
  }
  if (o.csv && o.json) return fail("--csv and --json: give one of them");
  if (o.plan && o.ip_pool) return fail("--plan and --ip-pool: give one of them");
  if ((o.command == Command::kStation || o.command == Command::kStationSlot) && o.ports.empty()) {
    return fail(std::string(CommandName(o.command)) + " needs --port (once a slot)");
  }
  if (o.command == Command::kDashboard && !o.http) return fail("dashboard needs --http");
  for (const auto& [option, command] : specific) {
    // --csv belongs to pool as well.
    if (option == "--csv" && o.command == Command::kPool) continue;
    if (command != o.command && !AlsoOf(option, o.command)) {
      return fail(option + " is an option of " + CommandName(command) + ", not of " +
                  CommandName(o.command));
    }
  }
  result.ok = true;
  return result;
}

std::string UsageText(Command command) {
  if (const CommandInfo* info = InfoOf(command); info != nullptr) {
    return std::string(info->usage) + "\n" + kGlobalOptions;
  }
  std::string text =
      "usage: krt700 [options] COMMAND [command options]\n"
      "Brings a KRT700 probe up to date over its serial line while the probe runs its\n"
      "loader. Each command connects first and, at its end, starts the probe firmware\n"
      "and closes the line.\n"
      "\n"
      "Commands:\n"
      "  identify       connect and show the probe's versions\n"
      "  update         program the newest firmware and logic images\n"
      "  erase          erase the flash and the logic device\n"
      "  netsetup       write the IP address, subnet mask and gateway\n"
      "  verify         compare the probe's flash with the newest firmware image\n"
      "  ports          list the ports and their devices\n"
      "  history        show the probe records (--summary: yield a day and station)\n"
      "  pool           list the address pool, or free an address (pool release SN)\n"
      "  station        a production station: update, verify and set up each probe\n"
      "                 that comes on any of the ports, with PASS or FAIL a slot\n"
      "  dashboard      serve a page of the records: yield, latest probes, history\n"
      "\n";
  text += kGlobalOptions;
  text +=
      "\n"
      "Exit status: 0 passed, 1 failed, 2 usage error (nothing was sent).\n"
      "krt700 COMMAND --help shows a command's own options.\n";
  return text;
}

}  // namespace krt::cli
