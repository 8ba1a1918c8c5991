// The update images: firmware images "K70COPFW.<ddd>" and logic fuse files
// "COPJED70.<ddd>" / "COPJED71.<ddd>", whose three-digit extension is the
// image's version (102 is version 1.02), and the text forms of a version.
//
// Where images are looked for: beside the program and, on Linux, in the
// user's data directory ($XDG_DATA_HOME/krt700-setup/images, by default
// ~/.local/share/krt700-setup/images), so that a user can add an image without
// writing into the installation. The newest version across the directories
// wins; the file opened for a version is the one found, in the first
// directory (the program's) that holds it. A directory that is missing or
// cannot be read adds nothing. SetImageDirectory replaces the list with one
// directory (the programs' --images option).
//
// Letter case: image files often arrive from other systems with their names in
// lower case ("k70copfw.102"), and the tool has always found them on a file
// system that ignores case. So a file's base name matches regardless of ASCII
// letter case, here as there. FindNewestVersion counts only regular files whose
// name is the base name, a dot and three decimal digits; ImageFileName returns
// the name of the file that really exists for that version (the exact spelling
// when it exists, otherwise the first matching spelling in byte order), so a
// version that FindNewestVersion found can always be opened. When no such file
// exists it returns the canonical name, base name as given, which the opening
// then refuses.
#pragma once

#include <string>
#include <vector>

#include "link/result_code.h"

namespace krt {

inline constexpr const char kFirmwareBase[] = "K70COPFW";
inline constexpr const char kLogicBase70[] = "COPJED70";
inline constexpr const char kLogicBase71[] = "COPJED71";

// Versions above this have no file name and no text form.
inline constexpr VersionNumber kMaxImageVersion = 255;

// The user's own image directory: $XDG_DATA_HOME/krt700-setup/images when
// XDG_DATA_HOME is an absolute path, else $HOME/.local/share/krt700-setup/images;
// "" when neither is set, and always "" on Windows, where images lie beside
// the program alone.
std::string UserImageDirectory();

// The directories searched for images, in order: the one set with
// SetImageDirectory alone, else the program's own directory and the user's
// image directory (each left out when it cannot be determined).
std::vector<std::string> ImageDirectories();

// Makes the catalogue search `dir` alone; "" restores the default directories.
void SetImageDirectory(const std::string& dir);

// The highest version among the image files of `base` in the image
// directories (or `dir`, or `dirs`); 0 when there is none or no directory can
// be read. Values up to 999 are returned as found, also those above 255.
VersionNumber FindNewestVersion(const std::string& base);
VersionNumber FindNewestVersion(const std::string& base, const std::string& dir);
VersionNumber FindNewestVersion(const std::string& base, const std::vector<std::string>& dirs);

// The full path of the image file of `version` in the image directories (or
// `dir`, or `dirs`): the file in the first directory that holds one; when
// none does, the canonical name in the first directory. "" for version 0, a
// version above 255 or no directory.
std::string ImageFileName(const std::string& base, VersionNumber version);
std::string ImageFileName(const std::string& base, VersionNumber version, const std::string& dir);
std::string ImageFileName(const std::string& base, VersionNumber version,
                          const std::vector<std::string>& dirs);

// "1.02" for 102, "0.07" for 7; "unknown" for 0 and versions above 255.
std::string FormatVersion(VersionNumber version);

// "102" for 102, "007" for 7; "000" for 0 and versions above 255.
std::string FormatVersionDigits(VersionNumber version);

}  // namespace krt
