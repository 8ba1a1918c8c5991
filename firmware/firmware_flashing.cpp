#include "firmware/firmware_flashing.h"

#include <cstdio>
#include <string>
#include <vector>

#include "firmware/catalogue.h"
#include "firmware/srec.h"
#include "link/transact.h"
#include "loader/loader.h"
#include "platform/text_file.h"

namespace krt {
namespace {

constexpr char kProgramming[] = "Firmware: Programming Flash ...";
constexpr char kProgramFailed[] = "Firmware: Programming Flash ... failed!";

std::uint16_t g_last_percentage = 0;

// One data record of the image: where its bytes lie in DecodedImage::data.
struct ImageRecord {
  std::size_t offset = 0;
  std::uint16_t length = 0;  // as the record carries them
  std::size_t line = 0;      // the index of its line
};

// One piece of the image as read: the read position after it, for the
// progress text that follows it.
struct ImageLine {
  std::uint64_t position = 0;
};

struct DecodedImage {
  std::vector<ImageLine> lines;  // in file order
  std::vector<ImageRecord> records;
  std::vector<PlannedRecord> planned;  // the same records, as the planner takes them
  std::vector<std::uint8_t> data;      // the records' data bytes, one after the other
  std::uint64_t total = 0;             // the file's length, the progress total
};

// Reads and decodes the whole image. False when the file cannot be opened or
// read to its end, a line is refused, or no line holds data to program.
bool ReadFirmwareImage(const std::string& path, DecodedImage& image) {
  TextFile file;
  if (!file.Open(path)) return false;
  image.total = file.Length();
  std::uint8_t record[kSRecordMaxData];
  std::string piece;
  for (;;) {
    const TextFile::Read read = file.ReadPiece(kImagePieceSize, piece);
    if (read == TextFile::Read::kError) return false;
    if (read == TextFile::Read::kEnd) break;
    std::uint32_t address = 0;
    const int n = DecodeSRecord(piece, address, record);
    if (n < 0) return false;
    if (n > 0) {
      const auto length = static_cast<std::uint16_t>(n);
      image.records.push_back(ImageRecord{image.data.size(), length, image.lines.size()});
      image.planned.push_back(PlannedRecord{address, length});
      image.data.insert(image.data.end(), record, record + n);
    }
    image.lines.push_back(ImageLine{file.Position()});
  }
  // A text ended by a 0x1A byte ends with the whole file read.
  if (!image.lines.empty()) image.lines.back().position = file.Position();
  return !image.records.empty();
}

// The erased ranges merged writes stay in: the firmware sectors.
std::vector<ErasedRange> FirmwareRanges() {
  std::vector<ErasedRange> ranges;
  for (std::uint32_t sector : kFirmwareSectors) {
    ranges.push_back(ErasedRange{sector, kFirmwareSectorSize});
  }
  return ranges;
}

ResultCode EraseFirmwareSectors(DialogUi& ui) {
  ui.SetStatus("Firmware: Erasing Flash ...");
  for (std::uint32_t sector : kFirmwareSectors) {
    const ResultCode r = EraseSector(sector);
    if (r != rc::kOk) {
      ui.SetStatus("Firmware: Erasing Flash ... failed!");
      return r;
    }
  }
  return rc::kOk;
}

// The bytes of one request: its records' data one after the other, padded
// with 0xFF to its length. A request of one record is that record as the
// record-by-record flow has always sent it.
void RequestData(const DecodedImage& image, const PlannedWrite& write,
                 std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  for (std::size_t k = write.first; k < write.first + write.count; ++k) {
    const ImageRecord& record = image.records[k];
    const auto begin = image.data.begin() + static_cast<std::ptrdiff_t>(record.offset);
    bytes.insert(bytes.end(), begin, begin + record.length);
  }
  bytes.resize(write.length, 0xFF);
}

PlannedWrite RecordWrite(const DecodedImage& image, std::size_t k) {
  const std::uint16_t length = image.planned[k].length;
  return PlannedWrite{image.planned[k].address, static_cast<std::uint16_t>((length + 3) / 4 * 4), k,
                      1};
}

// A failed merged request the records can still go through one by one: the
// loader answered with a failure or not validly. Not when nothing more may
// be sent (an interrupt, a closed link).
bool LoaderRefused(ResultCode r) {
  return r == rc::kProgramFailed || r == rc::kMalformedAnswer || r == rc::kNoAnswer ||
         r == rc::kAnswerTooLong;
}

enum class Pass { kDone, kFailed, kCanaryDiffers };

// Programs every record of the image, after the progress of the lines before
// the first one. With `merged` the requests follow `plan`; the first merged
// request is read back before anything else is sent.
Pass ProgramRecords(const DecodedImage& image, const std::vector<PlannedWrite>& plan, bool merged,
                    DialogUi& ui, ResultCode& result) {
  std::size_t shown = 0;  // lines whose progress has been shown
  auto show_up_to = [&](std::size_t line_end) {
    for (; shown < line_end; ++shown) {
      ShowProgress(kProgramming, ui, image.total, image.lines[shown].position);
    }
  };
  auto line_after = [&image](std::size_t k) {
    return k + 1 < image.records.size() ? image.records[k + 1].line : image.lines.size();
  };

  bool canary_pending = merged;
  std::vector<std::uint8_t> bytes;
  std::size_t next_write = 0;  // in `plan`, while merged
  std::size_t k = 0;           // the next record to program
  show_up_to(image.records.front().line);
  while (k < image.records.size()) {
    const PlannedWrite write = merged ? plan[next_write] : RecordWrite(image, k);
    RequestData(image, write, bytes);
    std::uint32_t value = 0;
    ResultCode r = ProgramFlash(write.address, write.length, bytes.data(), value);
    if (r == rc::kOk && write.count > 1 && canary_pending) {
      // The first long write is read back at once: a loader that takes long
      // writes but stores them wrongly is caught before the rest follows.
      canary_pending = false;
      std::vector<std::uint8_t> back(write.length);
      r = ReadFlash(write.address, write.length, back.data());
      if (r == rc::kOk && back != bytes) r = rc::kReadBackDiffers;
      if (r == rc::kReadBackDiffers || LoaderRefused(r)) {
        DropLateAnswersOfFailedRequest();
        ui.SetStatus(
            "Firmware: a write of " + std::to_string(write.length) +
            " bytes did not read back as written; erasing again and going record by record");
        return Pass::kCanaryDiffers;
      }
    }
    if (r != rc::kOk) {
      if (write.count > 1 && LoaderRefused(r)) {
        // Its records go again one by one: bytes already programmed with the
        // same values take again.
        DropLateAnswersOfFailedRequest();
        ui.SetStatus("Firmware: the loader refused a write of " + std::to_string(write.length) +
                     " bytes; going on record by record");
        merged = false;
        continue;
      }
      ui.SetStatus(kProgramFailed);
      ShowProgress(kProgramming, ui, image.total,
                   image.lines[image.records[write.first].line].position);
      ui.SetStatus(kProgramFailed);
      result = r;
      return Pass::kFailed;
    }
    k = write.first + write.count;
    if (merged) ++next_write;
    show_up_to(line_after(k - 1));
  }
  return Pass::kDone;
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

ResultCode ProgramFirmwareImage(VersionNumber version, DialogUi& ui,
                                const FlashWriteOptions& options) {
  // The whole image is read and decoded before the first erase: a file that
  // is refused anywhere leaves the probe's working firmware untouched.
  DecodedImage image;
  if (!ReadFirmwareImage(ImageFileName(kFirmwareBase, version), image)) return rc::kImageRefused;
  const bool merged = options.merge_records != 0;
  const std::vector<PlannedWrite> plan =
      merged ? PlanWrites(image.planned, FirmwareRanges(), options.merge_records)
             : std::vector<PlannedWrite>{};

  ResultCode result = EraseFirmwareSectors(ui);
  if (result != rc::kOk) return result;
  ui.SetStatus(kProgramming);
  Pass pass = ProgramRecords(image, plan, merged, ui, result);
  if (pass == Pass::kCanaryDiffers) {
    // What the loader stored cannot be trusted: the sectors start afresh and
    // the image goes as the dialog sends it.
    result = EraseFirmwareSectors(ui);
    if (result != rc::kOk) return result;
    ui.SetStatus(kProgramming);
    pass = ProgramRecords(image, plan, false, ui, result);
  }
  if (pass != Pass::kDone) return result;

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
