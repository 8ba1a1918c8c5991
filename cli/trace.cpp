/*
 * Formats link tap events as trace lines: local time to the microsecond, the event name, a byte
 * count, and the bytes in hex, sixteen to a line. TraceTap wraps TraceText in a LinkTap that
 * writes and flushes each line on the given stream as the event happens.
 */
#include "cli/trace.h"

#include <chrono>
#include <ctime>

#include "cli/system.h"

namespace krt::cli {
namespace {

const char* EventName(TapEvent event) {
  switch (event) {
    case TapEvent::kRawWritten:
      return "raw written";
    case TapEvent::kRawRead:
      return "raw read";
    case TapEvent::kInputPurged:
      return "input purged";
    case TapEvent::kFrameSent:
      return "frame sent";
    case TapEvent::kFrameReceived:
      return "frame received";
    case TapEvent::kReceiveFailed:
      return "receive failed";
  }
  // Reached only for a value outside the enum.
  return "?";
}

std::string NowText() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  // The fraction of the second that time_t dropped: now minus its whole seconds, in microseconds.
  const long micros = static_cast<long>(
      duration_cast<microseconds>(now - system_clock::from_time_t(seconds)).count());
  const std::tm local = LocalTime(seconds);
  char text[32];
  // For example "14:03:09.000250".
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06ld", local.tm_hour, local.tm_min,
                local.tm_sec, micros);
  return text;
}

}  // namespace

std::string TraceText(const std::string& time_text, TapEvent event, const std::uint8_t* data,
                      std::size_t size, ResultCode code) {
  constexpr std::size_t kPerLine = 16;
  char head[96];
  if (event == TapEvent::kReceiveFailed) {
    // A failed receive carries no data, only its result code.
    std::snprintf(head, sizeof head, "%s %-15s code %d", time_text.c_str(), EventName(event),
                  static_cast<int>(code));
    return std::string(head) + "\n";
  }
  std::snprintf(head, sizeof head, "%s %-15s %4zu bytes", time_text.c_str(), EventName(event),
                size);
  std::string text = head;
  // When there is no data, or size is 0, the line ends after the count.
  if (data == nullptr || size == 0) return text + "\n";
  const std::string indent(std::string(head).size(), ' ');
  char hex[4];
  for (std::size_t i = 0; i < size; ++i) {
    // Each continuation line is indented by the head's width so the hex columns line up: a 40-byte
    // frame gives lines of 16, 16 and 8 bytes.
    if (i % kPerLine == 0) text += i == 0 ? " " : "\n" + indent + " ";
    std::snprintf(hex, sizeof hex, " %02X", data[i]);
    text += hex;
  }
  return text + "\n";
}

LinkTap TraceTap(std::FILE* stream) {
  return [stream](TapEvent event, const std::uint8_t* data, std::size_t size, ResultCode code) {
    const std::string text = TraceText(NowText(), event, data, size, code);
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
  };
}

}  // namespace krt::cli
