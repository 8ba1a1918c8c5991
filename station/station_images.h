// The images of a station's run: the newest firmware and logic images found,
// copied aside, checked and hashed (SHA-256) once at the start. The slots use
// the copy, so that an image replaced while the station runs changes nothing
// until it is started again.
#pragma once

#include <filesystem>
#include <string>

#include "station/station_run.h"

namespace krt::station {

class StationImageSet {
 public:
  StationImageSet() = default;
  ~StationImageSet();  // removes the copy
  StationImageSet(const StationImageSet&) = delete;
  StationImageSet& operator=(const StationImageSet&) = delete;

  // Finds the newest images where the catalogue looks (`dir`, or the default
  // directories for ""), copies them into a directory of their own, reads
  // the copies through (the firmware's records as the flashing decodes them,
  // the logic's fuse list) and hashes them. Afterwards the catalogue looks in
  // the copy. False with `error` set (a text for the user) otherwise.
  bool Prepare(const std::string& dir, std::string& error);

  const StationImages& Images() const { return images_; }
  // The directory the slots read the images from.
  std::string CopyDir() const { return copy_.string(); }

 private:
  StationImages images_;
  std::filesystem::path copy_;
};

}  // namespace krt::station
