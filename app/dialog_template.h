// The main dialog's template (dialog 102) as data, shared by every face of
// the dialog: the Qt dialog builds its widgets from it, the Windows resource
// script app/win32/krt700_setup.rc spells it out for the resource compiler
// and the Windows tests check the live dialog against it.
#pragma once

namespace krt::dialog_template {

enum class Kind {
  kGroupBox,
  kLabel,        // left-aligned static text
  kLabelRight,   // right-aligned static text
  kLabelCentre,  // centred static text
  kButton,
  kDefaultButton,
  kEditBox,  // bordered, scrolls horizontally
  kDropDownList,
};

struct Control {
  int id;  // -1: none
  Kind kind;
  const char* text;
  int x, y, width, height;  // dialog units
};

// Dialog 102, 219 x 255 units, "MS Sans Serif" 8 point, in template order
// (also the tab order).
inline constexpr char kCaption[] = "KRT700 Update/Setup";
inline constexpr int kWidth = 219;
inline constexpr int kHeight = 255;
inline constexpr Control kControls[] = {
    {-1, Kind::kGroupBox, "Connect KRT700 Loader", 5, 5, 205, 75},
    {-1, Kind::kGroupBox, "Channel", 10, 15, 105, 60},
    {-1, Kind::kLabelRight, "SN:", 134, 20, 13, 8},
    {118, Kind::kLabelCentre, "unknown", 150, 20, 55, 8},
    {129, Kind::kButton, "&Connect", 130, 60, 75, 14},
    {-1, Kind::kGroupBox, "KRT700 Firmware / Logic", 5, 85, 205, 60},
    {-1, Kind::kLabelRight, "Version:", 119, 48, 30, 8},
    {112, Kind::kLabelCentre, "", 160, 48, 35, 8},
    {106, Kind::kLabelCentre, "unknown", 60, 115, 35, 8},
    {107, Kind::kLabelCentre, "unknown", 105, 115, 35, 8},
    {105, Kind::kButton, "Current", 145, 94, 60, 14},
    {110, Kind::kButton, "Update", 145, 126, 60, 14},
    {-1, Kind::kGroupBox, "Configuration", 5, 150, 205, 85},
    {-1, Kind::kLabel, "KRT IP Address", 10, 167, 90, 10},
    {113, Kind::kEditBox, "", 115, 165, 90, 13},
    {-1, Kind::kLabel, "Subnet Mask", 10, 182, 90, 10},
    {120, Kind::kEditBox, "", 115, 180, 90, 13},
    {-1, Kind::kLabel, "Default Gateway", 10, 197, 90, 10},
    {121, Kind::kEditBox, "", 115, 195, 90, 13},
    {114, Kind::kButton, "&Transmit", 125, 215, 75, 14},
    {1, Kind::kDefaultButton, "Ok", 70, 215, 50, 14},
    {2, Kind::kButton, "Cancel", 10, 215, 50, 14},
    {111, Kind::kLabelCentre, "Loading firmware, please wait", 5, 240, 205, 8},
    {-1, Kind::kLabelRight, "MAC:", 130, 34, 18, 8},
    {122, Kind::kLabelCentre, "unknown", 150, 34, 55, 8},
    {130, Kind::kDropDownList, "", 50, 30, 55, 55},
    {-1, Kind::kLabel, "Port", 20, 32, 25, 8},
    {131, Kind::kDropDownList, "", 50, 50, 55, 90},
    {-1, Kind::kLabel, "Speed", 20, 52, 25, 8},
    {115, Kind::kButton, "Erase", 145, 110, 60, 14},
    {-1, Kind::kLabel, "Firmware", 15, 115, 35, 8},
    {-1, Kind::kLabel, "Logic", 15, 125, 35, 8},
    {-1, Kind::kLabelCentre, "Current", 60, 100, 35, 8},
    {-1, Kind::kLabelCentre, "Newest", 105, 100, 35, 8},
    {108, Kind::kLabelCentre, "unknown", 60, 125, 35, 8},
    {109, Kind::kLabelCentre, "unknown", 105, 125, 35, 8},
};

// The two drop-down lists, filled in this order and never sorted: the port
// list COM1 to COM19 (index 0 is COM1) and the speed list.
inline constexpr int kPortList = 130;
inline constexpr int kSpeedList = 131;
inline constexpr int kPortCount = 19;
inline constexpr const char* kSpeeds[] = {"9600", "19200", "38400", "57600", "115200"};

// The About box, dialog 100: 221 x 48 units, no buttons.
inline constexpr char kAboutCaption[] = "About Tovlane Setup";
inline constexpr char kAboutVersion[] = "KRT700 Setup Version 1.02";
inline constexpr int kAboutFamiliesText = 1000;
inline constexpr char kAboutFamilies[] = "PPC6xx/7xx/82xx/83xx";

// The entry the dialog appends to its system menu, with its command.
inline constexpr char kAboutMenuEntry[] = "&About Tovlane Setup...";
inline constexpr int kIdmAboutBox = 0x0010;

}  // namespace krt::dialog_template
