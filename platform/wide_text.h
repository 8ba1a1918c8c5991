// Windows only: the programs keep every text, paths included, in UTF-8 and
// speak to Windows through its wide-character calls (...W), so that a path
// with characters outside the ANSI code page (a user name in Japanese) and a
// path longer than 260 characters reach the file system whole.
#pragma once

#include <string>

namespace krt {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring WideText(const std::string& utf8);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf8Text(const std::wstring& wide);
std::string Utf8Text(const wchar_t* wide, std::size_t length);

}  // namespace krt
