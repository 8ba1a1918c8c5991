#include "station/ip_pool.h"

#include "station/address_text.h"

namespace krt::station {

IpPoolResult ParseIpPool(std::string_view text) {
  IpPoolResult result;
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos || text.find('-', dash + 1) != std::string_view::npos) {
    result.error = "expected FIRST-LAST, two dotted-decimal addresses joined by '-'";
    return result;
  }
  const std::string_view first_text = text.substr(0, dash);
  const std::string_view last_text = text.substr(dash + 1);
  const std::optional<std::uint32_t> first = ParseAddress(first_text);
  const std::optional<std::uint32_t> last = ParseAddress(last_text);
  for (const auto& [value, part] : {std::pair{first, first_text}, std::pair{last, last_text}}) {
    if (!value) {
      // Only printable ASCII is shown back; anything else is written as \xNN.
      result.error = "'" + EscapeSerial(part) + "' is not a dotted-decimal address";
      return result;
    }
  }
  if (*first > *last) {
    result.error =
        "the range is reversed: " + FormatAddress(*first) + " comes after " + FormatAddress(*last);
  } else if ((*first >> 16) != (*last >> 16)) {
    result.error = "the range spans more than one /16 (" + FormatAddress(*first) + " and " +
                   FormatAddress(*last) + " differ in their first two octets)";
  } else if (*first == 0) {
    result.error = "the range holds 0.0.0.0";
  } else if (*last == 0xFFFFFFFFu) {
    result.error = "the range holds 255.255.255.255";
  } else {
    result.ok = true;
    result.pool = IpPool{*first, *last};
  }
  return result;
}

std::optional<std::uint32_t> LowestFreeAddress(const IpPool& pool,
                                               const std::set<std::uint32_t>& taken) {
  // Walk the taken addresses of the pool in order: the first gap is the
  // answer.
  std::uint32_t candidate = pool.first;
  for (auto it = taken.lower_bound(pool.first); it != taken.end() && *it <= pool.last; ++it) {
    if (*it != candidate) break;
    // The check comes before the increment: when the last address is taken too, every address was
    // taken, so the result is nothing.
    if (candidate == pool.last) return std::nullopt;
    ++candidate;
  }
  return candidate;
}

}  // namespace krt::station
