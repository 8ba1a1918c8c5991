// The Win32 serial platform: the communications functions of Windows, call by
// call as the loader link needs them.
//
// Open: CreateFileA with read and write access, no sharing (the port is held
// exclusively), the existing device, no overlapped I/O; SetupComm asks for
// queues of 1500 and 4500 bytes; GetCommProperties must answer; the line
// format goes in through GetCommState/SetCommState; the driver time-outs
// (100 ms between bytes, 10 ms a byte plus 100 ms per read and per write) make
// a one-byte ReadFile return within 110 ms. Any failure closes the handle and
// keeps its cause (GetLastError) for LastOpenFailure.
//
// A read is ReadFile of one byte, then, under the deadline on GetTickCount,
// ClearCommError (the line's error state read and cleared, since abort on
// error stops every read after a framing or parity error) and ReadFile again.
// ClearCommError fails only when the device is no longer usable.
#include <windows.h>

#include <string>

#include "link/serial_port.h"

namespace krt {
namespace {

// The driver time-outs, in milliseconds.
constexpr DWORD kReadIntervalTimeout = 100;
constexpr DWORD kReadTotalMultiplier = 10;
constexpr DWORD kReadTotalConstant = 100;
constexpr DWORD kWriteTotalMultiplier = 10;
constexpr DWORD kWriteTotalConstant = 100;

constexpr DWORD kInputQueue = 1500;
constexpr DWORD kOutputQueue = 4500;

// The loader's line format on top of the state the driver had: 8N1, binary,
// no flow control of any kind, DTR and RTS held inactive, no error character,
// NUL bytes kept, abort on error. DSR sensitivity and TXContinueOnXoff stay
// as they were.
void ApplyLineFormat(DCB& dcb, DWORD rate) {
  dcb.BaudRate = rate;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fAbortOnError = TRUE;
}

class Win32SerialDevice final : public SerialDevice {
 public:
  explicit Win32SerialDevice(HANDLE handle) : handle_(handle) {}
  ~Win32SerialDevice() override { CloseHandle(handle_); }

  ResultCode SetBitRate(std::uint32_t rate) override {
    if (rate == 0) return rc::kPortOpenFailed;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle_, &dcb)) return rc::kPortOpenFailed;
    dcb.BaudRate = rate;
    if (!SetCommState(handle_, &dcb)) return rc::kPortOpenFailed;
    return rc::kOk;
  }

  void PurgeInput() override { PurgeComm(handle_, PURGE_RXCLEAR); }

  // One byte a call: ReadByte's algorithm, with the deadline on the tick
  // counter (unsigned differences, so its wrap-around does no harm).
  int ReadSome(std::uint8_t* buffer, std::size_t capacity, std::uint32_t deadline_ms) override {
    if (capacity == 0) return rc::kReadTimeout;
    if (ReadOne(buffer)) return 1;
    const DWORD start = GetTickCount();
    for (;;) {
      DWORD errors = 0;
      COMSTAT status{};
      if (!ClearCommError(handle_, &errors, &status)) return rc::kDeviceGone;
      if (static_cast<DWORD>(GetTickCount() - start) > deadline_ms) return rc::kReadTimeout;
      if (ReadOne(buffer)) return 1;
    }
  }

  ResultCode Write(const std::uint8_t* data, std::size_t count) override {
    if (count > MAXDWORD) return rc::kWriteFailed;
    DWORD written = 0;
    if (!WriteFile(handle_, data, static_cast<DWORD>(count), &written, nullptr)) {
      DWORD errors = 0;
      COMSTAT status{};
      ClearCommError(handle_, &errors, &status);
      return rc::kWriteFailed;
    }
    return written == count ? rc::kOk : rc::kWriteFailed;
  }

 private:
  // True with a byte. A read that fails (the line's error state stops reads
  // under abort on error) returns at once; the pause keeps the loop that then
  // clears the error from spinning on a port that keeps failing.
  bool ReadOne(std::uint8_t* byte) {
    DWORD got = 0;
    if (ReadFile(handle_, byte, 1, &got, nullptr)) return got == 1;
    Sleep(1);
    return false;
  }

  HANDLE handle_;
};

class Win32Platform final : public SerialPlatform {
 public:
  std::unique_ptr<SerialDevice> Open(const std::string& path) override {
    last_failure_ = {};
    if (path.empty()) {
      last_failure_ =
          OpenFailureFromWin32Error(path, ERROR_FILE_NOT_FOUND, OpenFailureKind::kOther);
      return nullptr;
    }
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      last_failure_ = OpenFailureFromWin32Error(path, GetLastError(), OpenFailureKind::kOther);
      return nullptr;
    }
    // The cause is read before CloseHandle can overwrite the error code.
    auto fail = [&](OpenFailureKind otherwise) -> std::unique_ptr<SerialDevice> {
      last_failure_ = OpenFailureFromWin32Error(path, GetLastError(), otherwise);
      CloseHandle(h);
      return nullptr;
    };
    // A handle that takes no queue sizes nor answers for its properties and
    // state is no serial device (a file, another kind of device).
    COMMPROP properties{};
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!SetupComm(h, kInputQueue, kOutputQueue) || !GetCommProperties(h, &properties) ||
        !GetCommState(h, &dcb)) {
      return fail(OpenFailureKind::kNotATerminal);
    }
    ApplyLineFormat(dcb, 9600);
    if (!SetCommState(h, &dcb)) return fail(OpenFailureKind::kLineSettingsRefused);
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = kReadIntervalTimeout;
    timeouts.ReadTotalTimeoutMultiplier = kReadTotalMultiplier;
    timeouts.ReadTotalTimeoutConstant = kReadTotalConstant;
    timeouts.WriteTotalTimeoutMultiplier = kWriteTotalMultiplier;
    timeouts.WriteTotalTimeoutConstant = kWriteTotalConstant;
    if (!SetCommTimeouts(h, &timeouts)) return fail(OpenFailureKind::kOther);
    return std::make_unique<Win32SerialDevice>(h);
  }

  OpenFailure LastOpenFailure() const override { return last_failure_; }

  // Waits on the tick counter; between looks the thread sleeps for the time
  // still left instead of spinning.
  void Delay(std::uint32_t ms) override {
    const DWORD start = GetTickCount();
    for (;;) {
      const DWORD elapsed = GetTickCount() - start;
      if (elapsed >= ms) return;
      Sleep(ms - elapsed);
    }
  }

 private:
  OpenFailure last_failure_;
};

}  // namespace

SerialPlatform& NativeSerialPlatform() {
  static Win32Platform platform;
  return platform;
}

std::string DefaultPortDevice(long long com_number) {
  return "\\\\.\\COM" + std::to_string(com_number);
}

}  // namespace krt
