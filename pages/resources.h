// The page's HTML, CSS and script, built into the program from the files in
// pages/resources/, so that nothing is installed beside the program and
// nothing is fetched from the network.
#pragma once

#include <string_view>

namespace krt::pages {

// The text of the resource file named ("station.html"); empty for a name that
// is not one of them.
std::string_view ResourceText(std::string_view name);

}  // namespace krt::pages
