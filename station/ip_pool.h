// The station's address pool (`krt700 station --ip-pool FIRST-LAST`): each
// new serial number gets the lowest free address of the range. Which address
// is taken lives in the records store; this is the range and the choice.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace krt::station {

// FIRST to LAST, both included, within one /16 (a.b.*.*), never 0.0.0.0 nor
// 255.255.255.255.
struct IpPool {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::uint32_t Size() const { return last - first + 1; }
  bool Contains(std::uint32_t address) const { return address >= first && address <= last; }
};

// A pool, or why there is none (a text to follow "--ip-pool '<text>': ").
struct IpPoolResult {
  bool ok = false;
  IpPool pool;
  std::string error;
};

// "FIRST-LAST": two addresses in the dotted-decimal form the dialog takes,
// joined by one '-' and nothing else. Refused: any other form, FIRST above
// LAST, a range over more than one /16, and a range that holds 0.0.0.0 or
// 255.255.255.255.
IpPoolResult ParseIpPool(std::string_view text);

// The lowest address of the pool that is not in `taken`, or nothing when
// every one is (the pool is exhausted). Addresses of `taken` outside the pool
// do not count.
std::optional<std::uint32_t> LowestFreeAddress(const IpPool& pool,
                                               const std::set<std::uint32_t>& taken);

}  // namespace krt::station
