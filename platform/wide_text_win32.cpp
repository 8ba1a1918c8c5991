/*
 * Converts text between UTF-8 and UTF-16 with the Win32 code-page calls, each in two passes. The
 * first call, with no buffer, returns the needed length. The second fills a string of exactly that
 * size. Empty input, or a failed sizing call, gives an empty string.
 */
#include <windows.h>

#include "platform/wide_text.h"

namespace krt {

std::wstring WideText(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  // The length is passed explicitly, so the input needs no terminating null and the result holds
  // none.
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string Utf8Text(const wchar_t* wide, std::size_t length) {
  if (length == 0) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), utf8.data(), n, nullptr, nullptr);
  return utf8;
}

std::string Utf8Text(const std::wstring& wide) { return Utf8Text(wide.data(), wide.size()); }

}  // namespace krt
