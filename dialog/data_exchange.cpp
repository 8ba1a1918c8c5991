/*
 * Validates the dialog's address texts and moves values between DialogState and a face's controls.
 * ValidateControls checks the three lengths first, then the IP address's form.
 * ExchangeFromControls copies the members in the dialog's order and uses the refusal to stop at
 * the right box, and ExchangeToControls writes what ControlValuesOf builds.
 */
#include "dialog/data_exchange.h"

#include "setup/dotted_quad.h"

namespace krt {
std::optional<Refusal> ValidateControls(const ControlValues& v) {
  const std::pair<AddressBox, const std::string*> boxes[] = {
      {AddressBox::kIpAddress, &v.ip_address},
      {AddressBox::kSubnetMask, &v.subnet_mask},
      {AddressBox::kGateway, &v.gateway},
  };
  for (const auto& [box, text] : boxes) {
    // Only texts over the limit are refused: 15 characters pass, 16 do not.
    if (text->size() > kAddressTextLimit) {
      return Refusal{
          box, true,
          "Please enter no more than " + std::to_string(kAddressTextLimit) + " characters."};
    }
  }
  // Only the IP address is parsed; the subnet mask and gateway are checked for length alone.
  if (ParseDottedQuad(v.ip_address) == -1) {
    return Refusal{AddressBox::kIpAddress, false, "Invalid IP address!"};
  }
  return std::nullopt;
}

bool ExchangingDialogUi::ExchangeFromControls(DialogState& state) {
  const ControlValues v = ReadControls();
  const std::optional<Refusal> refusal = ValidateControls(v);
  // The members are taken in the dialog's order; a box over its limit stops
  // the exchange right after it was taken (the members stay partly updated).
  auto stops_at = [&refusal](AddressBox box) {
    // Only a length refusal stops the exchange midway; an invalid IP address lets every member be
    // taken first.
    return refusal && refusal->too_long && refusal->box == box;
  };
  auto done = [&] {
    // Called only when refusal is set.
    ShowMessage(refusal->message, kAppTitle, MessageIcon::kExclamation);
    return false;
  };
  state.port_index = v.port_index;
  state.speed_index = v.speed_index;
  state.ip_address = v.ip_address;
  if (stops_at(AddressBox::kIpAddress)) return done();
  state.serial_number = v.serial_number;
  state.subnet_mask = v.subnet_mask;
  if (stops_at(AddressBox::kSubnetMask)) return done();
  state.gateway = v.gateway;
  if (stops_at(AddressBox::kGateway)) return done();
  state.mac_address = v.mac_address;
  // The remaining refusal, an invalid IP address, shows its message after all members were taken.
  if (refusal) return done();
  return true;
}

ControlValues ControlValuesOf(const DialogState& state) {
  ControlValues v;
  v.port_index = state.port_index;
  v.speed_index = state.speed_index;
  v.ip_address = state.ip_address;
  v.serial_number = state.serial_number;
  v.subnet_mask = state.subnet_mask;
  v.gateway = state.gateway;
  v.mac_address = state.mac_address;
  return v;
}

void ExchangingDialogUi::ExchangeToControls(const DialogState& state) {
  WriteControls(ControlValuesOf(state));
}

}  // namespace krt
