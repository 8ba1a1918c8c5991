// The command line of krt700: global options, one command and the command's
// own options, parsed without touching the file system or the line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace krt::cli {

// Exit statuses.
inline constexpr int kExitPassed = 0;
inline constexpr int kExitFailed = 1;  // the command ran and failed (a failed Connect too)
inline constexpr int kExitUsage = 2;   // refused before anything was sent

// Ctrl-C, a termination request or a hang-up (128 + SIGINT, as a shell shows
// a program ended by Ctrl-C).
inline constexpr int kExitInterrupted = 130;

enum class Command {
  kNone,
  kIdentify,
  kUpdate,
  kErase,
  kNetsetup,
  kPorts,
  kVerify,
  kHistory,
  kPool,
  kStation,
  kDashboard,
  kStationSlot  // one slot of a station, started by it (not for users)
};

// The command's name as typed ("" for kNone).
const char* CommandName(Command command);

// One --port value: a port of the list (COM1 to COM19) or a device path.
struct PortChoice {
  std::string text;     // as given
  int port_index = -1;  // 0 for COM1 ... 18 for COM19; 0 for a device path
  std::string device;   // the device path when one was given, else ""
};

// "COM1" to "COM19" (letter case ignored) or a path with a '/' in it; nullopt
// with `error` set otherwise (COM0, COM20, "ttyUSB0", "").
std::optional<PortChoice> ParsePort(const std::string& text, std::string* error);

// The speed-list index of a bit rate (9600 ... 115200), or nullopt.
std::optional<int> SpeedIndexOf(const std::string& text);

struct Options {
  Command command = Command::kNone;
  bool help = false;  // --help: the usage of the command (or of the tool)

  std::vector<PortChoice> ports;  // every --port, in order
  std::optional<int> speed_index;
  std::string images;  // --images DIR; "" for the default image directories
  bool json = false;
  bool trace = false;
  bool no_start = false;

  // update: --merge-records[=N], the most data bytes of one merged
  // ProgramFlash request; 0: one request a record
  std::uint16_t merge_records = 0;
  // erase
  bool yes = false;
  // station: the plan file or the address pool range, the count of probes
  // to finish, and --force (redo probes already done). --station and
  // --operator (below) name the station and its operator; --mask and
  // --gateway (below) the network setup's.
  std::optional<std::string> plan;
  std::optional<std::string> ip_pool;
  std::int64_t count = 0;
  bool force = false;
  // station and dashboard: --http [ADDRESS:]PORT, the page served (checked
  // by web::ParseEndpoint when the command starts).
  std::optional<std::string> http;
  // netsetup
  std::optional<std::string> ip;
  std::optional<std::string> mask;
  std::optional<std::string> gateway;

  // --records LOCATION (every command; update, verify, netsetup and erase
  // then add a record): "default", "sqlite:PATH", "postgresql://...".
  std::optional<std::string> records;
  // history: the filters, already checked (times as UTC texts, the serial
  // number's \xNN escapes decoded), and the forms of output.
  std::optional<std::string> serial;
  std::optional<std::string> station;
  std::optional<std::string> operator_name;
  std::optional<std::string> since_utc;
  std::optional<std::string> until_utc;
  std::optional<std::string> result;
  std::int64_t limit = 0;
  bool summary = false;
  bool csv = false;  // history and pool
  // pool release SERIAL
  bool release = false;
  std::string release_serial;
};

// A --serial text with its \xNN escapes (and \\ for a backslash) turned into
// the bytes they stand for; nullopt with `error` set for a broken escape.
std::optional<std::string> DecodeSerialEscapes(const std::string& text, std::string* error);

struct ParseResult {
  bool ok = false;
  std::string error;  // one line naming the problem when !ok
  Options options;
};

// Parses the arguments after the program name. Options may stand before or
// after the command, as "--name value" or "--name=value"; a command's own
// options are refused with any other command.
ParseResult ParseCommandLine(const std::vector<std::string>& args);

// The --help texts: of the tool for kNone, else of the command.
std::string UsageText(Command command);

}  // namespace krt::cli
