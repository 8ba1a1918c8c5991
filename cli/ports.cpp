/*
 * Lists the COM port numbers with the serial device each maps to, as a padded text table and as
 * JSON objects. The numbers are 1 to kPortCount plus any positive number in the port directory's
 * table. For each one, the directory, the device checks and the settings fill the columns. Every
 * port goes both to Print and to Emit on one CliUi whose format follows o.json, and a closing
 * result object names the settings path.
 */
#include "cli/ports.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "cli/system.h"
#include "link/link.h"

namespace krt::cli {
namespace {

// Pads on the right only, so "COM1" at width 6 becomes "COM1  ". Text already at or over the width
// comes back unchanged, so a long device path pushes the later columns right instead of being cut.
std::string Pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace

int ListPorts(const Options& o, const Settings& settings, const PortDirectory& ports,
              const Environment& env) {
  CliUi ui(o.json ? CliUi::Format::kJson : CliUi::Format::kHuman, env.terminal,
           CliUi::Answer::kAsk);
  // The std::set keeps the rows in ascending order and folds table numbers already in the default
  // range into one row; table entries numbered zero or below are left out.
  std::set<int> numbers;
  for (int n = 1; n <= kPortCount; ++n) numbers.insert(n);
  for (const auto& [number, entry] : ports.table) {
    if (number > 0) numbers.insert(number);
  }
  ui.Print("PORT   DEVICE               PRESENT  MAY OPEN  DESCRIPTION");
  for (const int number : numbers) {
    // Port numbers start at 1 while PortName and settings.com_port use an index from 0: number 3
    // is index 2, and the stored-port mark below compares the same way.
    const std::string name = PortName(number - 1);
    const std::string device = DeviceForPort(name);
    const SerialDeviceInfo* found = ports.Found(number);
    const bool present = ports.Present(number);
    // The open check is asked only for a present device; an absent one shows "-" in the text and
    // false in JSON.
    const bool may_open = present && MayOpenDevice(device);
    const auto entry = ports.table.find(number);
    const bool is_explicit = entry != ports.table.end() && entry->second.is_explicit;
    // An explicit entry never also counts as assigned, so source reads "ports" for it, "assigned"
    // for an assigned one and "default" for the rest.
    const bool assigned = entry != ports.table.end() && entry->second.assigned && !is_explicit;
    const std::string description = found != nullptr ? found->Description() : "";
    const std::string stable = found != nullptr ? found->by_id : "";
    std::string line = Pad(name, 6) + " " + Pad(device.empty() ? "-" : device, 20) + " " +
                       Pad(present ? "yes" : "no", 8) + " " +
                       Pad(present ? (may_open ? "yes" : "no") : "-", 9) + " " +
                       (found != nullptr ? description : ports.Describe(number));
    if (!stable.empty()) line += "  " + stable;
    if (number - 1 == settings.com_port) line += "  (stored port)";
    ui.Print(line);

    JsonObject row;
    row.Add("event", "port")
        .Add("name", name)
        .Add("device", device)
        .Add("stable_path", stable)
        .Add("description", found != nullptr ? description : ports.Describe(number))
        .Add("present", present)
        .Add("may_open", may_open)
        .Add("source", is_explicit ? "ports"
                       : assigned  ? "assigned"
                                   : "default")
        .Add("exists", !device.empty() && DeviceExists(device))
        .Add("mapped", is_explicit)
        .Add("stored", number - 1 == settings.com_port);
    if (found != nullptr) {
      row.Add("driver", found->driver).Add("identity", found->Identity());
      if (found->usb) {
        row.Add("vendor_id", found->vendor_id)
            .Add("product_id", found->product_id)
            .Add("manufacturer", found->manufacturer)
            .Add("product", found->product)
            .Add("serial", found->serial);
      }
    } else if (assigned) {
      row.Add("identity", entry->second.identity);
    }
    ui.Emit(row);
  }
  ui.Emit(JsonObject()
              .Add("event", "result")
              .Add("command", "ports")
              .Add("result", "passed")
              .Add("status", "")
              .Add("settings", env.settings_path));
  return kExitPassed;
}

}  // namespace krt::cli
