#include "link/link.h"

#include <charconv>
#include <climits>
#include <cstdio>

#include "link/frame_codec.h"
#include "link/interrupt.h"
#include "link/transact.h"

namespace krt {
namespace {

// Link-level messages of the start-up: a header of sequence 0 with the flag
// bit clear, then the message.
constexpr std::uint8_t kSpeedProbe[] = {0x00, 0x01, 0x01};
constexpr std::uint8_t kWakeUp[] = {0xDB, 0xDE};
constexpr std::uint32_t kStartUpPauseMs = 300;
constexpr std::uint32_t kStartUpDeadlineMs = 200;

std::map<int, std::string>& PortDeviceTable() {
  static std::map<int, std::string> table;
  return table;
}

// The speed probe at the port's current rate: a 3-byte answer means the loader
// listens here.
bool ProbeAnswers(SerialPort& port, std::uint8_t* scratch) {
  return SendFrame(kSpeedProbe, sizeof kSpeedProbe, port) == rc::kOk &&
         ReceiveFrame(port, kLinkBufferSize, scratch, kStartUpDeadlineMs) == 3;
}

// One try at `rate`: set it, wake the loader, pause, probe.
bool TryRate(SerialPort& port, std::uint32_t rate, std::uint8_t* scratch) {
  bool ok = SetBitRate(port, rate) == rc::kOk;
  if (ok) ok = WriteBytes(port, kWakeUp, sizeof kWakeUp) == rc::kOk;
  Delay(kStartUpPauseMs);
  return ok && ProbeAnswers(port, scratch);
}

}  // namespace

LinkState& TheLink() {
  static LinkState link;
  return link;
}

std::uint32_t BitRateForIndex(int speed_index) {
  if (speed_index < 0 || speed_index >= static_cast<int>(kBitRates.size())) return kBitRates[0];
  return kBitRates[static_cast<std::size_t>(speed_index)];
}

std::string PortName(int port_index) {
  char name[32];
  // In 64 bits: the index of the list's last possible entry names no number
  // past the end of int.
  std::snprintf(name, sizeof name, "COM%lld", static_cast<long long>(port_index) + 1);
  return name;
}

std::string DeviceForPort(const std::string& name) {
  if (name.size() < 4 || name.compare(0, 3, "COM") != 0) return name;
  const char* digits = name.c_str() + 3;
  if (*digits == '-') ++digits;
  for (const char* p = digits; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return name;
  }
  if (*digits == '\0') return name;
  // A number past what the platform can count names no device: "" fails to
  // open as a missing device instead of overflowing here.
  long long number = 0;
  const char* end = name.c_str() + name.size();
  if (std::from_chars(name.c_str() + 3, end, number).ec != std::errc()) return "";
  const auto& table = PortDeviceTable();
  if (number >= INT_MIN && number <= INT_MAX) {
    if (auto it = table.find(static_cast<int>(number)); it != table.end()) return it->second;
  }
  return DefaultPortDevice(number);
}

void SetPortDevice(int com_number, const std::string& device) {
  PortDeviceTable()[com_number] = device;
}

void ClearPortDevices() { PortDeviceTable().clear(); }

const std::map<int, std::string>& PortDevices() { return PortDeviceTable(); }

ResultCode LinkOpenByIndex(int port_index, int speed_index) {
  return LinkOpen(PortName(port_index), BitRateForIndex(speed_index));
}

ResultCode NegotiateSpeed(SerialPort& port, std::uint32_t wanted_rate) {
  std::uint8_t* scratch = TheLink().answer.data();

  // The highest rate the port can be set to.
  const std::size_t highest = SetBitRate(port, kBitRates[4]) == rc::kOk ? 4 : 3;
  if (wanted_rate > kBitRates[highest]) wanted_rate = kBitRates[highest];

  // Already listening at the wanted rate: nothing else is sent.
  if (InterruptBlocksRequests()) return rc::kInterrupted;
  if (TryRate(port, wanted_rate, scratch)) return rc::kOk;

  bool found = false;
  for (std::size_t i = 0; i <= highest && !found; ++i) {
    if (InterruptBlocksRequests()) return rc::kInterrupted;
    found = TryRate(port, kBitRates[i], scratch);
  }
  if (!found) return rc::kNoAnswer;
  return MoveLoaderTo(port, wanted_rate);
}

ResultCode MoveLoaderTo(SerialPort& port, std::uint32_t wanted_rate) {
  std::uint8_t* scratch = TheLink().answer.data();
  if (InterruptBlocksRequests()) return rc::kInterrupted;

  std::uint8_t change[7] = {0x00, 0x05, 0x03};
  PutU32(change, 3, wanted_rate);
  if (SendFrame(change, sizeof change, port) != rc::kOk ||
      ReceiveFrame(port, kLinkBufferSize, scratch, kStartUpDeadlineMs) != 7) {
    return rc::kPortOpenFailed;
  }
  Delay(kStartUpPauseMs);

  // The loader names the rate it will use; the tool follows it, even when it
  // is not the one asked for. A rate the port cannot take (0 among them)
  // fails here, so the answer deadline never divides by it.
  std::uint32_t named = 0;
  GetU32(scratch, 3, named);
  if (SetBitRate(port, named) != rc::kOk || !ProbeAnswers(port, scratch)) {
    return rc::kLostAfterSpeedChange;
  }
  return rc::kOk;
}

ResultCode LinkAdopt(SerialPort& port, std::uint32_t wanted_rate) {
  LinkState& link = TheLink();
  LinkClose();
  link.port = std::move(port);
  port = SerialPort{};
  const std::uint32_t listening = link.port.bit_rate;
  // The highest rate the port can be set to, as the search finds it.
  if (SetBitRate(link.port, kBitRates[4]) != rc::kOk && wanted_rate > kBitRates[3]) {
    wanted_rate = kBitRates[3];
  }
  ResultCode r = SetBitRate(link.port, listening);
  if (r == rc::kOk && listening != wanted_rate) r = MoveLoaderTo(link.port, wanted_rate);
  if (r != rc::kOk) {
    ClosePort(link.port);
    return r;
  }
  link.open = 1;
  link.sequence = 0;
  link.header_flag = 0x10;
  return rc::kOk;
}

LoaderPoll PollForLoader(SerialPort& port, std::uint32_t pause_ms, std::uint32_t deadline_ms,
                         std::uint32_t& rate) {
  std::uint8_t* scratch = TheLink().answer.data();
  rate = 0;
  for (const std::uint32_t r : kBitRates) {
    if (SetBitRate(port, r) != rc::kOk) {
      // A rate the port cannot take, or a device that has gone: a terminal
      // hung up by its driver (an adapter pulled) refuses every setting, so
      // without this look at the line a slot would take it for a silent one
      // and hold the dead device open for ever, and the adapter put back
      // would get another node.
      std::uint8_t byte = 0;
      PurgeInput(port);
      if (ReadByte(port, byte, 0) == rc::kDeviceGone) return LoaderPoll::kDeviceGone;
      continue;
    }
    PurgeInput(port);
    if (WriteBytes(port, kWakeUp, sizeof kWakeUp) != rc::kOk) return LoaderPoll::kDeviceGone;
    Delay(pause_ms);
    if (SendFrame(kSpeedProbe, sizeof kSpeedProbe, port) != rc::kOk) return LoaderPoll::kDeviceGone;
    const ResultCode got = ReceiveFrame(port, kLinkBufferSize, scratch, deadline_ms);
    if (got == rc::kDeviceGone) return LoaderPoll::kDeviceGone;
    if (got == 3) {
      rate = r;
      return LoaderPoll::kAnswered;
    }
  }
  return LoaderPoll::kSilent;
}

ResultCode LinkOpen(const std::string& device, std::uint32_t wanted_rate) {
  LinkState& link = TheLink();
  LinkClose();
  if (InterruptBlocksRequests()) return rc::kInterrupted;
  ResultCode r = OpenPort(link.port, DeviceForPort(device));
  if (r != rc::kOk) return r;
  r = NegotiateSpeed(link.port, wanted_rate);
  if (r != rc::kOk) {
    ClosePort(link.port);
    return r;
  }
  link.open = 1;
  link.sequence = 0;
  link.header_flag = 0x10;
  return rc::kOk;
}

void LinkClose() {
  LinkState& link = TheLink();
  if (link.open == 1) {
    ClosePort(link.port);
    link.open = 0;
  }
}

}  // namespace krt
