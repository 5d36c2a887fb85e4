#ifdef _WIN32
#include "client/os/console.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <iostream>

#include "client/os/wide.hpp"

namespace client::os {

std::vector<std::string> start_console(int argc, char** argv) {
  // Text goes out as UTF-8 bytes, and lines end in "\n" alone, as the JSON output must.
  ::SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The progress line redraws itself with an escape code.
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (::GetConsoleMode(err, &mode)) ::SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);

  // argv is in the ANSI code page, which cannot hold every file name: read the wide line.
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

bool is_terminal(int fd) {
  HANDLE h = ::GetStdHandle(fd == 0 ? STD_INPUT_HANDLE : fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  return ::GetConsoleMode(h, &mode) != 0;
}

std::string read_secret_line(const std::string& prompt) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  const bool console = ::GetConsoleMode(in, &saved) != 0;
  std::string line;
  if (console) {
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    ::SetConsoleMode(in, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
    // The wide console read, so a token pasted in any code page arrives as typed.
    wchar_t buf[1024];
    std::wstring wide;
    DWORD n = 0;
    while (::ReadConsoleW(in, buf, 1024, &n, nullptr) && n > 0) {
      wide.append(buf, n);
      if (wide.back() == L'\n') break;
    }
    ::SetConsoleMode(in, saved);
    std::fprintf(stderr, "\n");
    line = narrow(wide);
    if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  } else {
    std::getline(std::cin, line);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

namespace {
std::atomic<bool> g_interrupted{false};
BOOL WINAPI on_console_event(DWORD) {
  g_interrupted.store(true);
  return TRUE;
}
}  // namespace

void catch_interrupt() { ::SetConsoleCtrlHandler(on_console_event, TRUE); }

bool interrupted() { return g_interrupted.load(); }

std::optional<std::string> env(const char* name) {
  const std::wstring wname = widen(name);
  const DWORD need = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (need <= 1) return std::nullopt;
  std::wstring value(need, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), need);
  value.resize(got);
  if (value.empty()) return std::nullopt;
  return narrow(value);
}

core::Result<std::string> settings_path() {
  auto appdata = env("APPDATA");
  if (!appdata) return std::unexpected(core::other_error("APPDATA is not set: cannot find the client configuration"));
  return *appdata + "\\zelvo\\config.toml";
}

core::Result<std::string> cache_path() {
  auto local = env("LOCALAPPDATA");
  if (!local) return std::unexpected(core::other_error("LOCALAPPDATA is not set: cannot find the cache folder"));
  return *local + "\\zelvo";
}

}  // namespace client::os
#endif  // _WIN32
