// The verify command's flow, as `krt700 verify` and the station's slots run
// it: reads the newest firmware image back from the probe and compares it.
// Its status texts: "Firmware: Verifying Flash ...", with "( n% )", then
// "... passed!" or "... failed!" (with a message box naming the first
// differing address, or why the image could not be read). `first_difference`
// is set when the flash differs.
#pragma once

#include <cstdint>
#include <functional>

#include "ui/dialog_ui.h"

namespace krt {

// Told the bytes the comparison covers, before the first progress.
using VerifyTotal = std::function<void(std::uint64_t total)>;

Outcome VerifyCommand(DialogUi& ui, DialogState& state, bool& differs,
                      std::uint32_t& first_difference, const VerifyTotal& on_total = {});

}  // namespace krt
