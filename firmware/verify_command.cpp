/*
 * Verifies the probe's flash against the newest firmware image. The outcome becomes status texts,
 * a message box and the `differs` flag. The progress callback gives the total to `on_total` on its
 * first call only. After that it forwards a percentage to the dialog only when the value changes.
 */
#include "firmware/verify_command.h"

#include <cstdio>
#include <string>

#include "firmware/verify_image.h"

namespace krt {
namespace {

// For example, 17039360 gives "0x01040000". Ten characters and the terminator fit in the 16-byte
// buffer.
std::string Hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

}  // namespace

Outcome VerifyCommand(DialogUi& ui, DialogState& state, bool& differs,
                      std::uint32_t& first_difference, const VerifyTotal& on_total) {
  differs = false;
  WaitCursor wait(ui);
  ui.SetStatus("Firmware: Verifying Flash ...");
  // Starting at 0 means a 0% step is never sent; the first progress shown is the first non-zero
  // percentage.
  unsigned last_percent = 0;
  bool units_set = false;
  const VerifyProgress progress = [&](std::uint64_t done, std::uint64_t total) {
    if (!units_set) {
      if (on_total) on_total(total);
      units_set = true;
    }
    // For example, done 512 of total 2048 gives 25. A total of 0 gives 100, so there is no
    // division by zero.
    const auto percent = static_cast<unsigned>(total == 0 ? 100 : done * 100 / total);
    if (percent == last_percent) return;
    last_percent = percent;
    ui.Progress(ProgressTask::kFirmware, "Firmware: Verifying Flash ...", percent);
  };
  const ResultCode r = VerifyFirmwareImage(state.newest_firmware, first_difference, progress);
  if (r == rc::kOk) {
    ui.SetStatus("Firmware: Verifying Flash ... passed!");
    return Outcome::kPassed;
  }
  if (r == rc::kReadBackDiffers) {
    differs = true;
    ui.ShowMessage("Flash differs from the firmware image at " + Hex32(first_difference) + "!",
                   kAppTitle, MessageIcon::kExclamation);
  } else if (r == rc::kImageRefused) {
    // A newest version of 0 gets its own text rather than a read failure.
    ui.ShowMessage(state.newest_firmware == 0 ? "No firmware image to verify against!"
                                              : "Cannot read the firmware image!",
                   kAppTitle, MessageIcon::kExclamation);
  } else {
    ui.ShowMessage("Communication with KRT failed!", kAppTitle, MessageIcon::kNone);
  }
  ui.SetStatus("Firmware: Verifying Flash ... failed!");
  return Outcome::kFailed;
}

}  // namespace krt
