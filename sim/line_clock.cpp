// The paced line clock: waiting for absolute times of the virtual line clock,
// sending an answer at the line rate, the lateness counters, and the spread of
// a set of durations.
#include "sim/line_clock.h"

#include <poll.h>

#include <algorithm>

namespace krt::sim {
namespace {

// A sleep ends some tens of microseconds after the time asked for, more on a
// busy machine; a precise wait sleeps to this long before its time and spins
// the rest.
constexpr std::int64_t kSpinNs = 200'000;

// One turn of a busy wait, kind to the other hardware thread of the core.
void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

LineClock::LineClock(bool pace, const StopSignal& stop, PtyLine& line, LineCounters counters)
    : pace_(pace), stop_(stop), line_(line), counters_(counters) {}

void LineClock::Reset() { rx_clock_ns_ = tx_clock_ns_ = 0; }

std::int64_t LineClock::Receive(std::int64_t now_ns, std::size_t count, std::uint32_t rate) {
  const std::int64_t first = std::max(now_ns, rx_clock_ns_);
  rx_clock_ns_ = first + LineNs(count, rate);
  return first;
}

bool LineClock::WaitUntil(std::int64_t deadline_ns, bool precise) {
  const std::int64_t wake_ns = precise ? deadline_ns - kSpinNs : deadline_ns;
  for (;;) {
    if (stop_.Raised()) return false;
    const std::int64_t now = NowNs();
    if (now >= deadline_ns) return true;
    const std::int64_t left = wake_ns - now;
    if (left <= 0) {
      SpinPause();  // the last stretch of a precise wait
      continue;
    }
    if (left > 2'000'000) {
      // Most of a long wait on the stop descriptor, so that stopping is quick;
      // the last part on the clock, for precision.
      pollfd p{stop_.fd(), POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<std::int64_t>((left - 1'000'000) / 1'000'000, 1000)));
      continue;
    }
    timespec t{};
    t.tv_sec = wake_ns / 1'000'000'000;
    t.tv_nsec = wake_ns % 1'000'000'000;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
  }
}

void LineClock::CountLateness(std::int64_t late_ns, bool last_chunk) {
  counters_.Count([late_ns, last_chunk](LineStats& s) {
    ++s.paced_chunks;
    s.chunk_late_ns_total += late_ns;
    s.chunk_late_ns_max = std::max(s.chunk_late_ns_max, late_ns);
    if (!last_chunk) return;
    ++s.paced_answers;
    s.answer_late_ns_total += late_ns;
    s.answer_late_ns_max = std::max(s.answer_late_ns_max, late_ns);
  });
}

bool LineClock::Transmit(const Bytes& frame, std::int64_t due_ns, std::uint32_t rate) {
  counters_.Count([](LineStats& s) { ++s.answers; });
  if (!pace_) {
    if (!WaitUntil(due_ns)) return false;
    return line_.Write(frame.data(), frame.size(), rate);
  }
  // The line is busy until the last answer has left; then byte i of this one
  // has crossed the wire at start + LineNs(i + 1). Each chunk is written once
  // its last byte would have arrived, on absolute times of the line clock, so
  // late wake-ups do not add up. The tool waits for the last chunk, so that
  // one is written on time to the microsecond; a chunk before it may come a
  // little late, the next one is still due at its own time.
  const std::int64_t start = std::max(due_ns, tx_clock_ns_);
  const std::size_t chunk = std::max<std::size_t>(1, rate / 10000);
  std::size_t sent = 0;
  while (sent < frame.size()) {
    const std::size_t end = std::min(frame.size(), sent + chunk);
    const bool last = end == frame.size();
    const std::int64_t at = start + LineNs(end, rate);
    if (!WaitUntil(at, last)) return false;
    CountLateness(NowNs() - at, last);
    if (!line_.Write(frame.data() + sent, end - sent, rate)) return false;
    sent = end;
  }
  tx_clock_ns_ = start + LineNs(frame.size(), rate);
  return true;
}

Spread SpreadOf(std::vector<std::int64_t> samples) {
  Spread s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  s.count = samples.size();
  // Nearest rank: the smallest sample with at least that share at or below it.
  auto rank = [&](std::size_t percent) {
    const std::size_t r = (percent * s.count + 99) / 100;
    return samples[std::max<std::size_t>(r, 1) - 1];
  };
  s.median = rank(50);
  s.p99 = rank(99);
  s.max = samples.back();
  for (std::int64_t v : samples) s.total += v;
  return s;
}

}  // namespace krt::sim
