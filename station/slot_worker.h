// One slot of the station, run in a child process of its own (the link state
// exists once a process): `krt700 station-slot --port P ...`. It polls its
// port quietly for a loader, identifies the probe, tells the station process
// and does what it is told (work, skip, fail), reports each step and the
// outcome, waits for the record to be committed, then waits for the probe to
// leave before it takes the next one. Messages: station/slot_messages.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace krt::station {

struct SlotOptions {
  std::string port;       // as the user named it: COM<n> or a device path
  int speed_index = 4;    // the rate the link moves to
  std::string images;     // the station's copy of the images
  bool no_start = false;  // leave passed probes in their loader
  std::uint16_t merge_records = 0;
  // A poll: at each of the five rates, this pause after the wake-up and this
  // deadline for the answer (one cycle on a silent line: 5 * (sum)).
  std::uint32_t poll_pause_ms = 40;
  std::uint32_t poll_deadline_ms = 100;
  // Between two polls while nothing answers (the poll itself takes longer).
  std::uint32_t idle_wait_ms = 100;
};

// Runs the slot until it is told to stop and is idle, its input ends (the
// station has gone), or an interrupt; reads its orders from standard input,
// writes its messages to `out`. The exit status: 0, or 130 after an interrupt.
int RunSlot(const SlotOptions& options, std::FILE* out);

}  // namespace krt::station
