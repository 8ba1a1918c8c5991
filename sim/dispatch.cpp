// Frame dispatch on the line thread: reading the line, finding frames, and
// answering link-level messages and loader requests.
#include "sim/dispatch.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>

#include "link/frame_codec.h"
#include "link/transact.h"
#include "sim/state_file.h"

namespace krt::sim {
namespace {

constexpr std::size_t kMessageByteLimit = 64u << 20;
// Frames of any length the 11-bit header field can name, with the header.
constexpr std::size_t kFrameCapacity = 2 + 2047;
// The rates the loader can name in a speed change answer.
constexpr std::uint32_t kLoaderRates[] = {9600, 19200, 38400, 57600, 115200};
constexpr std::size_t kMaxTurnarounds = 1u << 16;

}  // namespace

Dispatcher::Dispatcher(const SimulatorOptions& options, SharedState& shared, PtyLine& line,
                       LineClock& clock, const StopSignal& stop)
    : options_(options),
      shared_(shared),
      line_(line),
      clock_(clock),
      stop_(stop),
      listen_rate_(options.rate) {}

std::uint32_t Dispatcher::RateForSpeedChange(std::uint32_t asked) const {
  if (options_.answer_rate != 0) return options_.answer_rate;
  // The highest of the loader's rates that is neither above the one asked nor
  // above its limit; its lowest rate when none is.
  std::uint32_t best = kLoaderRates[0];
  for (std::uint32_t r : kLoaderRates) {
    if (r <= asked && r <= options_.max_rate) best = r;
  }
  return best;
}

void Dispatcher::StartBench() {
  if (!Bench()) return;
  std::vector<ProbeEvent> events;
  {
    std::lock_guard<std::mutex> lock(shared_.mu);
    shared_.bench = BenchState{};
    PutOnLocked(0, events);
  }
  Report(events);
}

void Dispatcher::PutOnLocked(std::size_t index, std::vector<ProbeEvent>& events) {
  const BenchProbe& probe = options_.probes[index];
  BenchState& bench = shared_.bench;
  ProbeModelOptions model = options_.model;
  model.serial_number = probe.serial_number;
  model.firmware_version = probe.firmware_version;
  model.logic_version = probe.logic_version;
  // The model itself stays (its request log runs across the bench); its
  // contents become this probe's.
  const auto left = bench.left.find(probe.serial_number);
  shared_.model.Restore(left != bench.left.end() ? left->second : ProbeModel(model).Snapshot());
  shared_.model.SetOptions(model);
  shared_.model.Reset();
  std::vector<Fault> faults = options_.faults;
  faults.insert(faults.end(), probe.faults.begin(), probe.faults.end());
  shared_.faults.Set(faults);
  bench.index = index;
  bench.on = true;
  bench.first_answer_ns = 0;
  listen_rate_ = options_.rate;
  events.push_back({ProbeEvent::Kind::kOn, index, probe.serial_number, ""});
}

void Dispatcher::TakeOffLocked(std::int64_t at_ns, const char* why,
                               std::vector<ProbeEvent>& events) {
  BenchState& bench = shared_.bench;
  if (!bench.on) return;
  const BenchProbe& probe = options_.probes[bench.index];
  bench.left[probe.serial_number] = shared_.model.Snapshot();
  bench.on = false;
  bench.off_ns = at_ns;
  events.push_back({ProbeEvent::Kind::kOff, bench.index, probe.serial_number, why});
}

std::int64_t Dispatcher::BenchDeadline() const {
  if (!Bench()) return 0;
  std::lock_guard<std::mutex> lock(shared_.mu);
  const BenchState& bench = shared_.bench;
  if (bench.on) {
    const std::optional<std::uint32_t> leave = options_.probes[bench.index].leave_ms;
    if (!leave || bench.first_answer_ns == 0) return 0;
    return bench.first_answer_ns + static_cast<std::int64_t>(*leave) * 1'000'000;
  }
  if (bench.index + 1 >= options_.probes.size()) return 0;
  return bench.off_ns + static_cast<std::int64_t>(options_.swap_ms) * 1'000'000;
}

bool Dispatcher::AdvanceBench(std::int64_t now_ns) {
  if (!Bench()) return false;
  std::vector<ProbeEvent> events;
  bool came_on = false;
  {
    std::lock_guard<std::mutex> lock(shared_.mu);
    BenchState& bench = shared_.bench;
    const std::optional<std::uint32_t> leave = options_.probes[bench.index].leave_ms;
    if (bench.on && leave && bench.first_answer_ns != 0) {
      const std::int64_t due =
          bench.first_answer_ns + static_cast<std::int64_t>(*leave) * 1'000'000;
      if (now_ns >= due) TakeOffLocked(due, "leave-ms passed", events);
    }
    if (!bench.on && bench.index + 1 < options_.probes.size() &&
        now_ns >= bench.off_ns + static_cast<std::int64_t>(options_.swap_ms) * 1'000'000) {
      PutOnLocked(bench.index + 1, events);
      came_on = true;
    }
  }
  Report(events);
  return came_on;
}

void Dispatcher::Report(const std::vector<ProbeEvent>& events) const {
  if (!options_.on_probe) return;
  for (const ProbeEvent& e : events) options_.on_probe(e);
}

void Dispatcher::HandleFrame(const std::uint8_t* data, std::size_t size, std::int64_t arrival_ns) {
  {
    std::lock_guard<std::mutex> lock(shared_.mu);
    ++shared_.stats.frames_received;
  }
  if (size < 2) return;
  const std::size_t length = (static_cast<std::size_t>(data[0] & 0x07) << 8) | data[1];
  if (length != size - 2) return;

  LineMessage message;
  message.header = data[0];
  message.rate = listen_rate_.load();
  message.payload.assign(data + 2, data + size);
  const Bytes& payload = message.payload;
  const bool request = (data[0] & 0x10) != 0;
  int code = -1;
  if (request) {
    message.kind = MessageKind::kRequest;
    if (!payload.empty()) code = payload[0];
  } else if (payload.size() == 1 && payload[0] == 0x01) {
    message.kind = MessageKind::kSpeedProbe;
    code = kSpeedProbeCode;
  } else if (payload.size() == 5 && payload[0] == 0x03) {
    message.kind = MessageKind::kSpeedChange;
    code = kSpeedChangeCode;
  } else {
    message.kind = MessageKind::kOtherLink;
  }

  FaultEffects plan;
  std::optional<Bytes> answer;
  std::optional<std::uint32_t> next_rate;
  bool started_firmware = false;
  std::vector<ProbeEvent> events;
  {
    std::lock_guard<std::mutex> lock(shared_.mu);
    switch (message.kind) {
      case MessageKind::kRequest:
        ++shared_.stats.requests;
        break;
      case MessageKind::kSpeedProbe:
        ++shared_.stats.speed_probes;
        break;
      case MessageKind::kSpeedChange:
        ++shared_.stats.speed_changes;
        break;
      case MessageKind::kOtherLink:
        break;
    }
    shared_.messages.push_back(message);
    shared_.message_bytes += payload.size();
    while (shared_.message_bytes > kMessageByteLimit && shared_.messages.size() > 1) {
      shared_.message_bytes -= shared_.messages.front().payload.size();
      shared_.messages.pop_front();
    }
    if (message.kind != MessageKind::kOtherLink) {
      std::optional<int> row;
      if (code == 107 && payload.size() >= 2) row = payload[1];
      std::optional<int> length;
      if (code == 104 && payload.size() >= 7) length = (payload[5] << 8) | payload[6];
      plan = shared_.faults.Arm(code, row, length);
      if (plan.leave && Bench()) TakeOffLocked(NowNs(), "leave fault", events);
    }
    if (!shared_.faults.Silent() && !plan.hangup && message.kind != MessageKind::kOtherLink) {
      if (request) {
        answer = shared_.model.Handle(payload, plan.status, plan.misstore_byte);
        started_firmware = code == 113;
      } else if (message.kind == MessageKind::kSpeedProbe) {
        answer = Bytes{0x01};
      } else {
        std::uint32_t asked = 0;
        GetU32(payload.data(), 1, asked);
        next_rate = RateForSpeedChange(asked);
        answer = Bytes(5);
        PutU32(answer->data(), PutByte(answer->data(), 0, 0x03), *next_rate);
      }
      if (answer) FaultPlan::Spoil(plan, code, *answer);
    }
  }
  if (options_.on_message) options_.on_message(message);
  Report(events);
  events.clear();
  if (plan.hangup) {
    line_.HangUp();
    return;
  }

  if (answer && !plan.drop) {
    // The answer header: the request's sequence bits and the flag, or a
    // link-level header like the message's own, and the payload's length.
    const std::size_t told = answer->size() + (plan.length ? 1 : 0);
    Bytes framed(2 + answer->size());
    framed[0] = static_cast<std::uint8_t>((request ? (data[0] & 0xC0) | 0x10 : 0x00) |
                                          ((told >> 8) & 0x07));
    framed[1] = static_cast<std::uint8_t>(told & 0xFF);
    std::copy(answer->begin(), answer->end(), framed.begin() + 2);
    Bytes frame(MaxFrameSize(framed.size()));
    frame.resize(EncodeFrame(framed.data(), framed.size(), frame.data()));
    if (plan.corrupt) FlipCheck(frame, framed);
    const std::int64_t ready = options_.pace ? arrival_ns : NowNs();
    const std::int64_t due =
        ready + static_cast<std::int64_t>(options_.process_delay_ms + plan.delay_ms) * 1'000'000;
    if (!clock_.Transmit(frame, due, message.rate)) return;  // stopping
    answer_written_ns_ = NowNs();
    if (Bench()) {
      std::lock_guard<std::mutex> lock(shared_.mu);
      if (shared_.bench.on && shared_.bench.first_answer_ns == 0) {
        shared_.bench.first_answer_ns = answer_written_ns_;
      }
    }
  }

  // Once the answer has left: the new rate, or the start rate after the reset
  // that StartFirmware stands for.
  if (next_rate) listen_rate_ = *next_rate;
  if (started_firmware && Bench()) {
    // A probe of a bench leaves the loader for its firmware: the line falls
    // silent to the loader's requests until the next probe comes.
    {
      std::lock_guard<std::mutex> lock(shared_.mu);
      TakeOffLocked(NowNs(), "firmware started", events);
    }
    Report(events);
    listen_rate_ = options_.rate;
  } else if (started_firmware) {
    listen_rate_ = options_.rate;
    if (!options_.state_path.empty()) {
      ProbeModel::State state;
      {
        std::lock_guard<std::mutex> lock(shared_.mu);
        state = shared_.model.Snapshot();
      }
      std::string why;
      if (!SaveState(options_.state_path, state, &why)) {
        std::lock_guard<std::mutex> lock(shared_.mu);
        shared_.last_error = why;
      }
    }
  }
}

void Dispatcher::Run() {
  // Wake-ups as close to the asked time as the kernel allows: the pacing
  // depends on it.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  if (options_.pace) {
    // A paced line stands for a probe with a processor of its own: its
    // thread asks to run at once when due rather than after whatever else is
    // running, so that its answers keep to the line clock on a busy machine.
    // Without the privilege it runs as it is (Stats tells which).
    sched_param param{};
    param.sched_priority = 1;
    const bool realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    std::lock_guard<std::mutex> lock(shared_.mu);
    shared_.stats.realtime = realtime;
  }
  Bytes buffer(kFrameCapacity);
  FrameDecoder decoder(buffer.data(), buffer.size());
  std::uint8_t chunk[4096];
  while (!stop_.Raised()) {
    pollfd p[2] = {{stop_.fd(), POLLIN, 0}, {line_.fd(), POLLIN, 0}};
    const nfds_t count = line_.fd() >= 0 ? 2 : 1;
    // A bench changes with time too: a probe's leave time, the swap time.
    int timeout_ms = -1;
    if (const std::int64_t deadline = BenchDeadline(); deadline != 0) {
      const std::int64_t left = deadline - NowNs();
      timeout_ms =
          left <= 0
              ? 0
              : static_cast<int>(std::min<std::int64_t>((left + 999'999) / 1'000'000, 1'000'000));
    }
    if (poll(p, count, timeout_ms) < 0 && errno != EINTR) break;
    if (stop_.Raised() || (p[0].revents & POLLIN) != 0) break;
    if (AdvanceBench(NowNs())) decoder = FrameDecoder(buffer.data(), buffer.size());
    if (count < 2 || p[1].revents == 0) continue;
    const ssize_t got = read(line_.fd(), chunk, sizeof chunk);
    if (got <= 0) {
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // Nothing can be read (no device side open at all): wait a little
      // instead of spinning.
      pollfd s{stop_.fd(), POLLIN, 0};
      poll(&s, 1, 10);
      continue;
    }
    const std::int64_t now = NowNs();
    // The rate is sampled before the bytes are counted, so that whoever sees
    // them counted knows at which rate they were taken.
    const std::uint32_t rate = listen_rate_.load();
    const bool other_rate = line_.ToolRate() != rate;
    {
      std::lock_guard<std::mutex> lock(shared_.mu);
      shared_.stats.bytes_received += static_cast<std::uint64_t>(got);
      // The first bytes after an answer: the tool's turn has ended. A few
      // samples are kept at most, enough for any benchmark run.
      if (answer_written_ns_ != 0 && shared_.stats.turnaround_ns.size() < kMaxTurnarounds) {
        shared_.stats.turnaround_ns.push_back(now - answer_written_ns_);
      }
    }
    answer_written_ns_ = 0;
    bool absent = false;
    if (Bench()) {
      std::lock_guard<std::mutex> lock(shared_.mu);
      absent = !shared_.bench.on;
    }
    if (other_rate || absent) {
      decoder = FrameDecoder(buffer.data(), buffer.size());
      continue;
    }
    // The bytes cross the wire one after another from when they were seen
    // (or from when the line was free again).
    const std::int64_t first = clock_.Receive(now, static_cast<std::size_t>(got), rate);
    for (ssize_t i = 0; i < got && line_.fd() >= 0 && !stop_.Raised(); ++i) {
      if (decoder.Push(chunk[i]) == FrameDecoder::Step::kFrame) {
        HandleFrame(buffer.data(), decoder.Size(),
                    first + LineNs(static_cast<std::size_t>(i) + 1, rate));
      }
    }
  }
}

}  // namespace krt::sim
