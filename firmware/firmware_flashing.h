// Firmware flashing: one firmware image into the probe's flash through the
// loader. The three firmware sectors are erased, every data record of the
// image is programmed at its own address, and last the signature AA 55 55 AA
// is written at the start of the firmware area, so that a probe whose
// programming broke off never holds a signed, half-written image.
#pragma once

#include <cstdint>
#include <string>

#include "firmware/write_plan.h"
#include "link/result_code.h"
#include "ui/dialog_ui.h"

namespace krt {

inline constexpr std::uint32_t kFirmwareSectors[3] = {0x01040000, 0x01080000, 0x010C0000};
inline constexpr std::uint32_t kSignatureAddress = 0x01040000;
inline constexpr std::uint8_t kSignature[4] = {0xAA, 0x55, 0x55, 0xAA};
// Image files are read in pieces of at most this many characters.
inline constexpr std::size_t kImagePieceSize = 255;

// The firmware sectors are 256 KiB each.
inline constexpr std::uint32_t kFirmwareSectorSize = 0x40000;

// How the image's records go on the line.
struct FlashWriteOptions {
  // 0: one ProgramFlash request a data record, as the dialog always sends
  // them. Otherwise runs of records that continue each other inside one
  // firmware sector go as one request of at most this many data bytes (a
  // multiple of 4 up to kMaxMergedWrite, firmware/write_plan.h); the first
  // such request is read back at once, and a loader that refuses one gets
  // the rest record by record.
  std::uint16_t merge_records = 0;
};

// Programs the image K70COPFW.<version> from the image directory, writing its
// progress and outcome into the status line. The whole image is read and
// decoded first: kImageRefused, with no request sent and the status line
// unchanged, when the file cannot be opened or read to its end, a line is
// refused, or no line holds data to program. 0 on success; otherwise the code
// of the first failing erase or program request.
//
// With merged writes: a merged request the loader refuses (a status other
// than 0, or no valid answer after the transaction's attempts) is said once
// in the status line, and its records and every later one are sent record by
// record; a failure then ends the programming as without merging. When the
// first merged request reads back other than written, the status line says
// so, the firmware sectors are erased again and the whole image is sent
// record by record.
ResultCode ProgramFirmwareImage(VersionNumber version, DialogUi& ui,
                                const FlashWriteOptions& options = {});

// Writes `format` (one %u) with the percentage position x 100 / total to the
// status line, only when it differs from the last percentage shown in this
// process. Computed in 64 bits, so a large file never wraps the percentage.
void ShowProgress(const char* label, DialogUi& ui, std::uint64_t total, std::uint64_t position);

// The last percentage shown, kept for the whole process (0 at start).
std::uint16_t LastShownPercentage();
void SetLastShownPercentage(std::uint16_t percent);

}  // namespace krt
