// The main dialog's template (dialog 102) as data, shared by every face of
// the dialog: the Qt dialog builds its widgets from it, the Windows resource
// script app/win32/krt700_setup.rc spells it out for the resource compiler
// and the Windows tests check the live dialog against it.
#pragma once

#include <optional>

#include "ui/dialog_ui.h"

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

// Static texts and group boxes have no identifier.
inline constexpr std::optional<ControlId> kNoId;

struct Control {
  std::optional<ControlId> id;
  Kind kind;
  const char* text;
  int x, y, width, height;  // dialog units
};

// Dialog 102, 219 x 255 units, "MS Sans Serif" 8 point, in template order
// (also the tab order).
inline constexpr char kCaption[] = "KRT700 Update/Setup";
inline constexpr int kWidth = 219;
inline constexpr int kHeight = 255;

using Id = ControlId;
inline constexpr Control kControls[] = {
    {kNoId, Kind::kGroupBox, "Connect KRT700 Loader", 5, 5, 205, 75},
    {kNoId, Kind::kGroupBox, "Channel", 10, 15, 105, 60},
    {kNoId, Kind::kLabelRight, "SN:", 134, 20, 13, 8},
    {Id::kSerialNumber, Kind::kLabelCentre, "unknown", 150, 20, 55, 8},
    {Id::kConnect, Kind::kButton, "&Connect", 130, 60, 75, 14},
    {kNoId, Kind::kGroupBox, "KRT700 Firmware / Logic", 5, 85, 205, 60},
    {kNoId, Kind::kLabelRight, "Version:", 119, 48, 30, 8},
    {Id::kLoaderVersion, Kind::kLabelCentre, "", 160, 48, 35, 8},
    {Id::kCurrentFirmware, Kind::kLabelCentre, "unknown", 60, 115, 35, 8},
    {Id::kNewestFirmware, Kind::kLabelCentre, "unknown", 105, 115, 35, 8},
    {Id::kCurrent, Kind::kButton, "Current", 145, 94, 60, 14},
    {Id::kUpdate, Kind::kButton, "Update", 145, 126, 60, 14},
    {kNoId, Kind::kGroupBox, "Configuration", 5, 150, 205, 85},
    {kNoId, Kind::kLabel, "KRT IP Address", 10, 167, 90, 10},
    {Id::kIpAddress, Kind::kEditBox, "", 115, 165, 90, 13},
    {kNoId, Kind::kLabel, "Subnet Mask", 10, 182, 90, 10},
    {Id::kSubnetMask, Kind::kEditBox, "", 115, 180, 90, 13},
    {kNoId, Kind::kLabel, "Default Gateway", 10, 197, 90, 10},
    {Id::kGateway, Kind::kEditBox, "", 115, 195, 90, 13},
    {Id::kTransmit, Kind::kButton, "&Transmit", 125, 215, 75, 14},
    {Id::kOk, Kind::kDefaultButton, "Ok", 70, 215, 50, 14},
    {Id::kCancel, Kind::kButton, "Cancel", 10, 215, 50, 14},
    {Id::kStatusLine, Kind::kLabelCentre, "Loading firmware, please wait", 5, 240, 205, 8},
    {kNoId, Kind::kLabelRight, "MAC:", 130, 34, 18, 8},
    {Id::kMacAddress, Kind::kLabelCentre, "unknown", 150, 34, 55, 8},
    {Id::kPortList, Kind::kDropDownList, "", 50, 30, 55, 55},
    {kNoId, Kind::kLabel, "Port", 20, 32, 25, 8},
    {Id::kSpeedList, Kind::kDropDownList, "", 50, 50, 55, 90},
    {kNoId, Kind::kLabel, "Speed", 20, 52, 25, 8},
    {Id::kErase, Kind::kButton, "Erase", 145, 110, 60, 14},
    {kNoId, Kind::kLabel, "Firmware", 15, 115, 35, 8},
    {kNoId, Kind::kLabel, "Logic", 15, 125, 35, 8},
    {kNoId, Kind::kLabelCentre, "Current", 60, 100, 35, 8},
    {kNoId, Kind::kLabelCentre, "Newest", 105, 100, 35, 8},
    {Id::kCurrentLogic, Kind::kLabelCentre, "unknown", 60, 125, 35, 8},
    {Id::kNewestLogic, Kind::kLabelCentre, "unknown", 105, 125, 35, 8},
};

// The two drop-down lists are filled in their order and never sorted: the
// link's kPortCount port names (index 0 is COM1) and its kBitRates.

// The About box, dialog 100: 221 x 48 units, no buttons.
inline constexpr char kAboutCaption[] = "About Tovlane Setup";
inline constexpr char kAboutVersion[] = "KRT700 Setup Version 1.02";
inline constexpr int kAboutFamiliesText = 1000;
inline constexpr char kAboutFamilies[] = "PPC6xx/7xx/82xx/83xx";

// The entry the dialog appends to its system menu, with its command.
inline constexpr char kAboutMenuEntry[] = "&About Tovlane Setup...";
inline constexpr int kIdmAboutBox = 0x0010;

}  // namespace krt::dialog_template
