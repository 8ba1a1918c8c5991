// The station's plan parser and address pool range on arbitrary bytes: a
// plan taken holds only rows the station can write (serial numbers of 6 to 64
// bytes that escape and unescape back to themselves, addresses in their plain
// form, no serial number or address twice); a refusal names the file; a pool
// taken lies within one /16 and holds neither 0.0.0.0 nor 255.255.255.255.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "station/address_text.h"
#include "station/ip_pool.h"
#include "station/plan.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const krt::station::PlanResult plan = krt::station::ParsePlan(text, "p.csv");
  if (plan.ok) {
    FUZZ_CHECK(!plan.plan.rows.empty());
    std::set<std::string> serials;
    std::set<std::uint32_t> addresses;
    for (const krt::station::PlanRow& row : plan.plan.rows) {
      FUZZ_CHECK(row.serial_number.size() >= 6 && row.serial_number.size() <= 64);
      FUZZ_CHECK(krt::station::UnescapeSerial(krt::station::EscapeSerial(row.serial_number)) ==
                 row.serial_number);
      FUZZ_CHECK(krt::station::FormatAddress(row.ip_value) == row.ip_address);
      FUZZ_CHECK(row.ip_value != 0xFFFFFFFFu);
      FUZZ_CHECK(serials.insert(row.serial_number).second);
      FUZZ_CHECK(addresses.insert(row.ip_value).second);
      FUZZ_CHECK(plan.plan.Find(row.serial_number) == &row);
      for (const auto* address : {&row.subnet_mask, &row.gateway}) {
        if (*address) FUZZ_CHECK(krt::station::ParseAddress(**address).has_value());
      }
    }
  } else {
    FUZZ_CHECK(plan.error.rfind("p.csv", 0) == 0);
  }
  const krt::station::IpPoolResult pool = krt::station::ParseIpPool(text);
  if (pool.ok) {
    FUZZ_CHECK(pool.pool.first <= pool.pool.last);
    FUZZ_CHECK((pool.pool.first >> 16) == (pool.pool.last >> 16));
    FUZZ_CHECK(pool.pool.first != 0 && pool.pool.last != 0xFFFFFFFFu);
  } else {
    FUZZ_CHECK(!pool.error.empty());
  }
  return 0;
}
