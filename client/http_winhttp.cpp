#ifdef _WIN32
// The WinHTTP side of Http: the system's own HTTP stack, so the system proxy settings and
// certificate store apply as studio IT set them. One session per Http, so each worker keeps
// its own keep-alive connection as it does with libcurl.

#include <windows.h>
#include <winhttp.h>

#include <cwchar>
#include <optional>

#include "client/http.hpp"
#include "client/os/wide.hpp"

namespace client {
namespace {

// What a WinHTTP failure says, in the words a libcurl user would see for the same failure.
std::string winhttp_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "Operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "Could not resolve host";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "Could not connect to server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "Connection reset or closed by the server";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "Invalid reply from the server";
    case ERROR_WINHTTP_SECURE_FAILURE: return "TLS connection failed (the certificate was not trusted)";
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "not an http or https URL";
    default: break;
  }
  // Other codes are the system's (out of memory, ...), or WinHTTP's own without a text here.
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) return "WinHTTP error " + std::to_string(code);
  return os::win_error(code).message;
}

// Closes a WinHTTP handle when it goes.
struct Handle {
  HINTERNET h = nullptr;
  explicit Handle(HINTERNET handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr) ::WinHttpCloseHandle(h);
  }
};

bool set_dword(HINTERNET h, DWORD option, DWORD value) { return ::WinHttpSetOption(h, option, &value, sizeof value); }

}  // namespace

struct Http::Native {
  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  bool secure = false;
  std::wstring base_path;      // the server URL's own path, before every target
  std::wstring headers;        // the fixed request headers, each ending in CRLF
  std::string broken;          // why no connection could be set up, or empty
};

void init_http() {}

Http::Http(const Remote& remote) : remote_(remote), native_(std::make_unique<Native>()) {
  Native& n = *native_;
  if (!remote.token.empty()) n.headers = L"Authorization: Bearer " + os::widen(remote.token) + L"\r\n";

  const std::wstring url = os::widen(remote.server);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (url.empty() || !::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) || parts.dwHostNameLength == 0) {
    n.broken = winhttp_text(ERROR_WINHTTP_INVALID_URL);
    return;
  }
  n.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  n.base_path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  while (!n.base_path.empty() && n.base_path.back() == L'/') n.base_path.pop_back();

  // The system's proxy settings (Windows 8.1 on); older systems and Wine take the default ones.
  n.session = ::WinHttpOpen(L"zelvo/0.1.0", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  if (n.session == nullptr)
    n.session = ::WinHttpOpen(L"zelvo/0.1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
  if (n.session == nullptr) {
    n.broken = winhttp_text(::GetLastError());
    return;
  }
  // libcurl's bounds: 20 s to connect; a transfer that stalls for 60 s is a network error.
  ::WinHttpSetTimeouts(n.session, 0, 20000, 60000, 60000);
  n.connection = ::WinHttpConnect(n.session, host.c_str(), parts.nPort, 0);
  if (n.connection == nullptr) n.broken = winhttp_text(::GetLastError());
}

Http::~Http() {
  if (native_->connection != nullptr) ::WinHttpCloseHandle(native_->connection);
  if (native_->session != nullptr) ::WinHttpCloseHandle(native_->session);
}

core::Result<Reply> Http::send(std::string_view method, const std::string& target, std::string_view body,
                               std::string_view content_type, ReplyLimit limit) {
  const Native& n = *native_;
  auto failed = [&](DWORD code) { return std::unexpected(core::other_error(remote_.server + ": " + winhttp_text(code))); };
  if (!n.broken.empty()) return std::unexpected(core::other_error(remote_.server + ": " + n.broken));
  if (body.size() > MAXDWORD) return std::unexpected(core::other_error(remote_.server + ": a request body past 4 GiB"));

  const std::wstring path = n.base_path + os::widen(target);
  Handle request(::WinHttpOpenRequest(n.connection, os::widen(method).c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, n.secure ? WINHTTP_FLAG_SECURE : 0));
  if (request.h == nullptr) return failed(::GetLastError());
  // As with libcurl: no redirects followed, no cookies kept, and never the user's Windows
  // credentials to a server that asks for them (the token is the only credential).
  set_dword(request.h, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES);
  set_dword(request.h, WINHTTP_OPTION_AUTOLOGON_POLICY, WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH);
  set_dword(request.h, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, static_cast<DWORD>(kReplyHeaderLimit));

  std::wstring headers = n.headers;
  if (!content_type.empty()) headers += L"Content-Type: " + os::widen(content_type) + L"\r\n";
  const auto body_len = static_cast<DWORD>(body.size());
  if (!::WinHttpSendRequest(request.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(headers.size()),
                            body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()), body_len, body_len, 0))
    return failed(::GetLastError());
  if (!::WinHttpReceiveResponse(request.h, nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) return std::unexpected(reply_header_too_long(remote_));
    return failed(code);
  }

  Reply reply;
  DWORD status = 0, size = sizeof status;
  if (!::WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX))
    return failed(::GetLastError());
  reply.status = static_cast<long>(status);
  // Where the header-size option is not honoured, the head is measured once it is in.
  DWORD head_bytes = 0;
  ::WinHttpQueryHeaders(request.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &head_bytes, WINHTTP_NO_HEADER_INDEX);
  if (head_bytes / sizeof(wchar_t) > kReplyHeaderLimit) return std::unexpected(reply_header_too_long(remote_));

  // An error reply is held to the error texts' bound; a declared length past the bound fails
  // before any of the body is read.
  const bool error_reply = !reply.ok();
  const std::uint64_t bound = error_reply ? kJsonReplyLimit : limit.bytes;
  std::optional<std::uint64_t> declared;
  wchar_t length_text[32] = {0};
  size = sizeof length_text - sizeof(wchar_t);
  if (::WinHttpQueryHeaders(request.h, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, length_text, &size,
                            WINHTTP_NO_HEADER_INDEX)) {
    wchar_t* end = nullptr;
    const unsigned long long v = std::wcstoull(length_text, &end, 10);
    if (end != length_text && *end == L'\0') declared = v;
  }
  if (declared && *declared > bound) return std::unexpected(reply_too_long(remote_, error_reply, limit));
  // One buffer for the whole body, never copied as it grows (as on the libcurl side).
  reply.body.reserve(static_cast<std::size_t>(declared ? *declared : bound));
  for (;;) {
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(request.h, &available)) return failed(::GetLastError());
    if (available == 0) break;
    if (reply.body.size() + available > bound) return std::unexpected(reply_too_long(remote_, error_reply, limit));
    DWORD got = 0;
    bool ok = true;
    reply.body.resize_and_overwrite(reply.body.size() + available, [&](char* p, std::size_t len) {
      const std::size_t old = len - available;
      ok = ::WinHttpReadData(request.h, p + old, available, &got);
      return old + (ok ? got : 0);
    });
    if (!ok) return failed(::GetLastError());
  }
  return reply;
}

}  // namespace client
#endif  // _WIN32
