#pragma once
// Windows only: UTF-8 to UTF-16 and back at the Win32 boundary, long-path forms, and Win32
// error codes as this client's errors.
#ifdef _WIN32

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace client::os {

// Invalid sequences become U+FFFD either way.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The absolute \\?\ form of path (relative, drive and UNC paths alike), so a deep tree never
// meets the 260-character limit.
std::wstring long_path(const std::string& path);

// The nearest errno value to a Win32 error code, and the error with the system's text.
int errno_from(unsigned long code);
core::Error win_error(unsigned long code);
// GetLastError() as an error.
core::Error last_win_error();

}  // namespace client::os

#endif  // _WIN32
