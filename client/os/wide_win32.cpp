#ifdef _WIN32
#include "client/os/wide.hpp"

#include <windows.h>

#include <algorithm>
#include <cerrno>

namespace client::os {

std::wstring widen(std::string_view utf8) {
  // An empty input returns early, since a zero length makes the conversion call fail.
  if (utf8.empty()) return {};
  // With no buffer the call returns the UTF-16 units needed; an explicit length means no
  // terminating null is counted, so the string holds just the text.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

// GetFullPathNameW of path.
std::wstring full_path(const std::wstring& path) {
  // With a zero-size buffer the call returns the size including the terminating null, and the
  // second call returns the length without it, so the resize drops the null. On failure the path
  // comes back unchanged.
  const DWORD need = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (need == 0) return path;
  std::wstring full(need, L'\0');
  full.resize(::GetFullPathNameW(path.c_str(), need, full.data(), nullptr));
  return full;
}

}  // namespace

std::wstring long_path(const std::string& path) {
  std::wstring w = widen(path);
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  if (w.starts_with(L"\\\\?\\")) return w;
  // GetFullPathNameW makes a last name that is a device name ("CON.txt") into \\.\CON and drops
  // its trailing dots and spaces: only the folder part goes through it, the name is kept.
  std::wstring folder = L".", name = w;
  // For example, "a\b\CON.txt" becomes folder "a\b\" with name "CON.txt", and "D:x" becomes folder
  // "D:" with name "x".
  if (const auto cut = w.find_last_of(L'\\'); cut != std::wstring::npos) {
    folder = w.substr(0, cut + 1);
    name = w.substr(cut + 1);
  } else if (w.size() >= 2 && w[1] == L':') {
    folder = w.substr(0, 2);  // relative to that drive's current folder
    name = w.substr(2);
  }
  // "\\server\share" splits into folder "\\server\" (three backslashes) and name "share". A server
  // name alone is no folder, so the whole path goes through GetFullPathNameW.
  const bool share_root = folder.starts_with(L"\\\\") && std::count(folder.begin(), folder.end(), L'\\') <= 3;
  // ".", ".." and an empty name must be resolved, not kept as names.
  if (name.empty() || name == L"." || name == L".." || share_root) {
    folder = w;
    name.clear();
  }
  std::wstring full = full_path(folder);
  if (!name.empty() && !full.ends_with(L'\\')) full += L'\\';
  full += name;
  // "\\server\share\x" becomes "\\?\UNC\server\share\x".
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

int errno_from(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_CANT_ACCESS_FILE:
      return ELOOP;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_NAME:
      return EINVAL;
    default:
      // Any code not listed maps to EIO.
      return EIO;
  }
}

core::Error win_error(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates text, which LocalFree releases; n
  // counts the characters without the terminator.
  std::string message = n > 0 ? narrow(std::wstring_view(text, n)) : "system error";
  if (text != nullptr) ::LocalFree(text);
  // "Access is denied.\r\n" for code 5 becomes "Access is denied (os error 5)".
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' || message.back() == '.'))
    message.pop_back();
  return core::Error{errno_from(code), message + " (os error " + std::to_string(code) + ")"};
}

// GetLastError must be read straight after the failing call, before another Win32 call can
// overwrite it.
core::Error last_win_error() { return win_error(::GetLastError()); }

}  // namespace client::os
#endif  // _WIN32
