// The Update command: brings the connected probe to the newest firmware and
// logic images the catalogue found, each only when its version differs from what the
// probe reported, firmware first, then identifies the probe again.
#pragma once

#include <string>

#include "firmware/firmware_flashing.h"
#include "ui/dialog_ui.h"

namespace krt {

// What a front end may ask of the Update beyond the dialog's way.
struct UpdateOptions {
  FlashWriteOptions flash;
};

// The dialog's Update: the firmware record by record.
Outcome UpdateCommand(DialogUi& ui, DialogState& state);
// The same with the front end's options (krt700 update --merge-records).
Outcome UpdateCommandWith(DialogUi& ui, DialogState& state, const UpdateOptions& options);

// The signature text written to the logic device for a logic version:
// "B6001E", '7' and the version's three digits.
std::string UesTextFor(VersionNumber logic_version);

// "COPJED71" for a 10-character serial number ending in an upper-case 'C',
// "COPJED70" for every other.
std::string LogicBaseFor(const std::string& serial_number);

}  // namespace krt
