/*
 * Finds the newest firmware and logic images, copies them into a fresh temporary directory, hashes
 * the copies and checks that each can be read as its kind, then points the image catalogue at the
 * copy. Prepare fills the paths, versions and hashes; the paths stay those of the originals, while
 * the hashes and checks come from the copies. The destructor removes the copy directory and
 * everything in it, and it ignores any error.
 */
#include "station/station_images.h"

#include <vector>

#include "firmware/catalogue.h"
#include "firmware/verify_image.h"
#include "logic/jedec.h"
#include "records/digest.h"

namespace krt::station {

namespace fs = std::filesystem;

StationImageSet::~StationImageSet() {
  std::error_code ec;
  if (!copy_.empty()) fs::remove_all(copy_, ec);
}

bool StationImageSet::Prepare(const std::string& dir, std::string& error) {
  SetImageDirectory(dir);
  const VersionNumber firmware = FindNewestVersion(kFirmwareBase);
  const VersionNumber logic = FindNewestVersion(kLogicBase70);
  // A version of 0 from FindNewestVersion is taken as no image of that kind found.
  if (firmware == 0) {
    error = "no firmware image (K70COPFW.NNN) found";
    return false;
  }
  if (logic == 0) {
    error = "no logic image (COPJED70.NNN) found";
    return false;
  }
  images_.firmware_path = ImageFileName(kFirmwareBase, firmware);
  images_.logic_path = ImageFileName(kLogicBase70, logic);
  images_.firmware_version = FormatVersion(firmware);
  images_.logic_version = FormatVersion(logic);

  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    error = "no directory for temporary files: " + ec.message();
    return false;
  }
  // A random UUID in the name keeps two stations on one machine from sharing a directory.
  copy_ = base / ("krt700-station-" + records::RandomUuid());
  // create_directory returns false without an error code when the directory already exists, hence
  // the "exists" text; copy_ is cleared so the destructor removes nothing that is not its own.
  if (!fs::create_directory(copy_, ec)) {
    error = copy_.string() + ": " + (ec ? ec.message() : "exists");
    copy_.clear();
    return false;
  }
  const fs::path firmware_copy = copy_ / fs::path(images_.firmware_path).filename();
  const fs::path logic_copy = copy_ / fs::path(images_.logic_path).filename();
  // When a copy fails, copy_ stays set, so the destructor still removes the partly filled
  // directory.
  if (!fs::copy_file(images_.firmware_path, firmware_copy, ec)) {
    error = images_.firmware_path + ": " + ec.message();
    return false;
  }
  if (!fs::copy_file(images_.logic_path, logic_copy, ec)) {
    error = images_.logic_path + ": " + ec.message();
    return false;
  }
  images_.firmware_sha256 = records::Sha256OfFile(firmware_copy.string(), error);
  if (!error.empty()) return false;
  images_.logic_sha256 = records::Sha256OfFile(logic_copy.string(), error);
  if (!error.empty()) return false;

  // From here on the catalogue looks in the copy alone.
  SetImageDirectory(copy_.string());
  std::vector<FlashRun> runs;
  // The catalogue now reads the copied firmware; an image that decodes to no flash runs at all is
  // refused too.
  if (ExpectedFirmwareContents(firmware, runs) != rc::kOk || runs.empty()) {
    error = images_.firmware_path + ": not a firmware image the loader can take";
    return false;
  }
  FuseMap map;
  const FuseFileResult fuses = ReadFuseFile(logic_copy.string(), map);
  if (fuses.status != FuseFileStatus::kOk) {
    // A fuse file error with a known row (row >= 0) names it, e.g. " (row 12)".
    error = images_.logic_path + ": not a fuse file the logic device can take" +
            (fuses.row >= 0 ? " (row " + std::to_string(fuses.row) + ")" : std::string());
    return false;
  }
  return true;
}

}  // namespace krt::station
