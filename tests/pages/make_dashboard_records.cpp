// Writes a records store of made-up probes for the dashboard's browser test
// and its screenshot: two stations over the last twelve days up to today, most
// probes passing, some failing with one of a few causes and passing on a
// retry, some skipped; the probe 70A0042 tried three times (failed twice,
// then passed); and two probes whose serial number and cause hold markup.
//
//   make_dashboard_records sqlite:FILE
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "records/records_store.h"
#include "records/time_text.h"

namespace {

using krt::records::ProbeRecord;

ProbeRecord Probe(int n, const std::string& serial, const std::string& station,
                  std::chrono::system_clock::time_point start, const std::string& result,
                  const std::string& cause) {
  ProbeRecord r;
  r.uuid = "made-" + std::to_string(n);
  r.start_utc = krt::records::UtcText(start);
  r.end_utc = krt::records::UtcText(start + std::chrono::seconds(40 + n % 17));
  r.station = station;
  r.operator_name = n % 3 == 0 ? "ada" : "grace";
  r.tool_version = "1.2.0";
  r.port = "COM" + std::to_string(1 + n % 4);
  r.command = "station";
  r.serial = serial;
  r.mac = "02A7F3" + std::to_string(100000 + n);
  r.loader_before = r.loader_after = "1.02";
  r.firmware_before = "1.02";
  r.firmware_after = result == "passed" || result == "skipped" ? "1.03" : "1.02";
  r.logic_before = "1.00";
  r.logic_after = result == "passed" || result == "skipped" ? "1.01" : "1.00";
  r.firmware_image = "K70COPFW.103";
  r.logic_image = "COPJED70.101";
  r.ip = "10.7.0." + std::to_string(10 + n % 240);
  r.mask = "255.255.255.0";
  r.result = result;
  r.cause = cause;
  if (!cause.empty()) {
    r.failed_step = "firmware";
    r.step_log = {"Connecting to KRT Loader ...", cause};
  }
  r.final_status = result;
  r.duration_ms = 38000 + (n * 7919) % 9000;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_dashboard_records sqlite:FILE\n");
    return 2;
  }
  const char* const causes[] = {"Communication with KRT failed!", "Firmware update failed!",
                                "Logic: Verify failed!", "There is no KRT700 connected!"};
  const char* const stations[] = {"line-1", "line-2"};
  std::vector<ProbeRecord> records;
  int n = 0;
  // Twelve days back, then one day after another up to today.
  const auto now = std::chrono::system_clock::now();
  for (int day = 11; day >= 0; --day) {
    const auto base = now - std::chrono::hours(24 * day) - std::chrono::hours(2);
    for (int s = 0; s < 2; ++s) {
      const int probes = 24 + 6 * s + (day * 5) % 9;
      for (int i = 0; i < probes; ++i) {
        const auto start = base - std::chrono::minutes(3 * (probes - i)) + std::chrono::seconds(s);
        const std::string serial = "70A" + std::to_string(1000 + n);
        ++n;
        // Each station fails a different share, changing with the day.
        const bool fails = (i * 7 + day * 3 + s * 5) % (s == 0 ? 11 : 6) == 0;
        if (i % 13 == 5) {
          records.push_back(Probe(n, serial, stations[s], start, "skipped", ""));
        } else if (fails) {
          records.push_back(
              Probe(n, serial, stations[s], start, "failed", causes[(i + day + s) % 4]));
          // Most failed probes pass on a retry a minute later.
          if (i % 3 != 0) {
            records.push_back(
                Probe(++n, serial, stations[s], start + std::chrono::seconds(70), "passed", ""));
          }
        } else {
          records.push_back(Probe(n, serial, stations[s], start, "passed", ""));
        }
      }
    }
  }
  // 70A0042: twice failed, then passed, on one station an hour ago.
  const auto hour_ago = now - std::chrono::hours(1);
  records.push_back(Probe(++n, "70A0042", "line-1", hour_ago, "failed", causes[0]));
  records.push_back(
      Probe(++n, "70A0042", "line-1", hour_ago + std::chrono::minutes(2), "failed", causes[1]));
  records.push_back(
      Probe(++n, "70A0042", "line-1", hour_ago + std::chrono::minutes(4), "passed", ""));
  // Markup in a serial number and a cause: it must show as text and run
  // nothing.
  records.push_back(Probe(++n, "<script>window.krtPwned=1</script>", "line-2",
                          now - std::chrono::minutes(30), "failed",
                          "<img src=x onerror=\"window.krtPwned=2\">"));
  records.push_back(
      Probe(++n, std::string("<img src=x onerror=window.krtPwned=3>") + std::string("\x01\xfe", 2),
            "line-2", now - std::chrono::minutes(20), "passed", ""));
  std::unique_ptr<krt::records::RecordsStore> store;
  std::string error;
  if (krt::records::OpenRecordsStore(argv[1], {}, store, error) != krt::rc::kOk) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // Written in the order the probes were made, as stations write them.
  std::sort(records.begin(), records.end(),
            [](const ProbeRecord& a, const ProbeRecord& b) { return a.start_utc < b.start_utc; });
  if (store->WriteMany(records) != krt::rc::kOk) {
    std::fprintf(stderr, "%s\n", store->Error().c_str());
    return 1;
  }
  std::printf("%zu records\n", records.size());
  return 0;
}
