#include "firmware/firmware_flashing.h"

#include <cstdio>
#include <string>
#include <vector>

#include "firmware/catalogue.h"
#include "firmware/srec.h"
#include "loader/loader.h"
#include "platform/text_file.h"

namespace krt {
namespace {

constexpr char kProgramming[] = "Firmware: Programming Flash ...";
constexpr char kProgramFailed[] = "Firmware: Programming Flash ... failed!";

std::uint16_t g_last_percentage = 0;

// One piece of the image as read: the record it programs, if any, and the
// read position after it, for the progress text that follows it.
struct ImageLine {
  std::uint32_t address = 0;
  std::size_t offset = 0;  // of its bytes in DecodedImage::data
  std::uint16_t size = 0;  // padded to a multiple of 4; 0: nothing to program
  std::uint64_t position = 0;
};

struct DecodedImage {
  std::vector<ImageLine> lines;  // in file order
  std::vector<std::uint8_t> data;
  std::uint64_t total = 0;  // the file's length, the progress total
};

// Reads and decodes the whole image. False when the file cannot be opened or
// read to its end, a line is refused, or no line holds data to program.
bool ReadFirmwareImage(const std::string& path, DecodedImage& image) {
  TextFile file;
  if (!file.Open(path)) return false;
  image.total = file.Length();
  std::uint8_t record[256];  // the largest record's data plus its padding
  std::string piece;
  bool any_data = false;
  for (;;) {
    const TextFile::Read read = file.ReadPiece(kImagePieceSize, piece);
    if (read == TextFile::Read::kError) return false;
    if (read == TextFile::Read::kEnd) break;
    ImageLine line;
    int n = DecodeSRecord(piece, line.address, record);
    if (n < 0) return false;
    if (n > 0) {
      while (n % 4 != 0) record[n++] = 0xFF;
      line.offset = image.data.size();
      line.size = static_cast<std::uint16_t>(n);
      image.data.insert(image.data.end(), record, record + n);
      any_data = true;
    }
    line.position = file.Position();
    image.lines.push_back(line);
  }
  // A text ended by a 0x1A byte ends with the whole file read.
  if (!image.lines.empty()) image.lines.back().position = file.Position();
  return any_data;
}

}  // namespace

std::uint16_t LastShownPercentage() { return g_last_percentage; }
void SetLastShownPercentage(std::uint16_t percent) { g_last_percentage = percent; }

void ShowProgress(const char* label, DialogUi& ui, std::uint64_t total, std::uint64_t position) {
  const std::uint64_t percent64 = total == 0 ? 100 : position * 100 / total;
  const auto percent = static_cast<std::uint16_t>(percent64);
  if (percent == g_last_percentage) return;
  ui.Progress(ProgressTask::kFirmware, label, percent);
  g_last_percentage = percent;
}

ResultCode ProgramFirmwareImage(VersionNumber version, DialogUi& ui) {
  // The whole image is read and decoded before the first erase: a file that
  // is refused anywhere leaves the probe's working firmware untouched.
  DecodedImage image;
  if (!ReadFirmwareImage(ImageFileName(kFirmwareBase, version), image)) return rc::kImageRefused;

  ui.SetStatus("Firmware: Erasing Flash ...");
  for (std::uint32_t sector : kFirmwareSectors) {
    const ResultCode r = EraseSector(sector);
    if (r != rc::kOk) {
      ui.SetStatus("Firmware: Erasing Flash ... failed!");
      return r;
    }
  }

  ui.SetStatus(kProgramming);
  for (const ImageLine& line : image.lines) {
    if (line.size > 0) {
      std::uint32_t value = 0;
      const ResultCode r =
          ProgramFlash(line.address, line.size, image.data.data() + line.offset, value);
      if (r != rc::kOk) {
        ui.SetStatus(kProgramFailed);
        ShowProgress(kProgramming, ui, image.total, line.position);
        ui.SetStatus(kProgramFailed);
        return r;
      }
    }
    ShowProgress(kProgramming, ui, image.total, line.position);
  }

  std::uint32_t value = 0;
  const ResultCode r = ProgramFlash(kSignatureAddress, sizeof kSignature, kSignature, value);
  if (r != rc::kOk) {
    ui.SetStatus(kProgramFailed);
    return r;
  }
  ui.SetStatus("Firmware: Programming Flash ... passed!");
  return rc::kOk;
}

}  // namespace krt
