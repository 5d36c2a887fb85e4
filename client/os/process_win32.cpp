#ifdef _WIN32
#include "client/os/process.hpp"

#include <windows.h>

#include <thread>

#include "client/os/console.hpp"
#include "client/os/wide.hpp"

namespace client::os {
namespace {

// One argument quoted the way the C runtime's parser reads it back: backslashes are literal
// except before a quote, where they double.
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

// program.exe in a folder of PATH. CreateProcessW's own search looks in the current folder
// first, where a pulled build could have planted one.
std::optional<std::wstring> find_on_path(const std::string& program) {
  auto path = env("PATH");
  if (!path) return std::nullopt;
  std::wstring name = widen(program);
  if (!name.ends_with(L".exe")) name += L".exe";
  std::size_t start = 0;
  while (start <= path->size()) {
    std::size_t end = path->find(';', start);
    if (end == std::string::npos) end = path->size();
    std::string dir = path->substr(start, end - start);
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    // Only absolute folders: a relative entry is the current folder again.
    const bool absolute = (dir.size() >= 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/')) || dir.starts_with("\\\\");
    if (absolute) {
      std::wstring candidate = widen(dir);
      if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
      candidate += name;
      const DWORD attrs = ::GetFileAttributesW(candidate.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

void drain(HANDLE from, std::string& into) {
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(from, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
}

}  // namespace

core::Result<Captured> run_captured(const std::string& program, const std::vector<std::string>& args) {
  const auto exe = find_on_path(program);
  if (!exe) return std::unexpected(core::Error{ENOENT, program + ".exe is not in any folder of PATH"});
  std::wstring command = quote_argument(*exe);
  for (const auto& a : args) command += L" " + quote_argument(widen(a));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  if (!::CreatePipe(&out_r, &out_w, &inherit, 0)) return std::unexpected(last_win_error());
  if (!::CreatePipe(&err_r, &err_w, &inherit, 0)) {
    auto e = last_win_error();
    ::CloseHandle(out_r);
    ::CloseHandle(out_w);
    return std::unexpected(e);
  }
  // Only the child's ends are inherited.
  ::SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(exe->c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                       nullptr, &si, &pi);
  const core::Error start_error = started ? core::Error{} : last_win_error();
  ::CloseHandle(out_w);
  ::CloseHandle(err_w);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  Captured run;
  if (started) {
    // Both pipes drained together, so the program never blocks on a full one.
    std::thread err_reader([&] { drain(err_r, run.err); });
    drain(out_r, run.out);
    err_reader.join();
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    run.status = static_cast<int>(code);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(pi.hThread);
  }
  ::CloseHandle(out_r);
  ::CloseHandle(err_r);
  if (!started) return std::unexpected(start_error);
  return run;
}

}  // namespace client::os
#endif  // _WIN32
