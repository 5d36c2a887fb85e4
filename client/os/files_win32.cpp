/*
 * Implements File, Folder and the by-path helpers with Win32 calls. A Folder pairs its long
 * absolute path with a handle opened without delete sharing. open() follows links for the starting
 * folder, while child() and descend() open one component at a time on the reparse point itself and
 * refuse links with ELOOP. Files and entries are reached by joining the folder path and a name in
 * below(). Status and Identity are read from open handles. Renames try rename_by_handle first and
 * fall back to MoveFileExW. Private files and folders get an access list naming the calling user
 * alone.
 */
#ifdef _WIN32
// Win32 files. Win32 has no open-relative-to-a-folder, so a Folder keeps its absolute path
// (in the long \\?\ form) and holds a handle that does not share delete: while the client works in a folder,
// neither it nor any folder above it can be renamed or replaced. Components below it are
// opened with FILE_FLAG_OPEN_REPARSE_POINT and refused when they are reparse points
// (symbolic links, junctions), as O_NOFOLLOW does on POSIX.

#include "client/os/files.hpp"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "client/os/wide.hpp"

namespace client::os {
namespace {

// Files are opened with full sharing, so other openers may read, write, delete or rename them
// meanwhile; folder handles leave out delete sharing (see open_folder_handle).
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Maps the CreateFileW failure value to nullptr, which File::invalid() and Folder also use for "no
// handle", so callers test one value.
Native checked(HANDLE h) { return h == INVALID_HANDLE_VALUE ? nullptr : h; }

// Turns Win32 attribute bits and a byte count into a Status.
Status from_attributes(DWORD attrs, std::uint64_t size) {
  Status s;
  // The reparse bit is tested first, so a junction, which also carries the directory bit, is
  // reported as a link; a device is other.
  s.kind = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? Kind::link
           : (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0  ? Kind::folder
           : (attrs & FILE_ATTRIBUTE_DEVICE) != 0     ? Kind::other
                                                      : Kind::file;
  // Only regular files report a size; folders, links and devices report 0.
  s.size = s.kind == Kind::file ? size : 0;
  return s;
}

// What an open handle is; a reparse point is a link whatever it points at.
core::Result<Status> handle_status(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  // last_win_error is taken straight after the failing call, before anything else can overwrite
  // the thread's last error.
  if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(last_win_error());
  // The two 32-bit halves are joined as high << 32 | low; high 1 and low 5 give 4294967301.
  return from_attributes(info.dwFileAttributes,
                         (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
}

// FILETIME (100 ns since 1601) as nanoseconds since 1970.
std::int64_t ns_of(LARGE_INTEGER t) { return (t.QuadPart - 116444736000000000LL) * 100; }
// Copies the halves into a LARGE_INTEGER to reuse the 64-bit form; a FILETIME equal to the
// subtracted constant gives 0, and earlier times give negative values.
std::int64_t ns_of(FILETIME t) {
  LARGE_INTEGER v;
  v.LowPart = t.dwLowDateTime;
  v.HighPart = static_cast<LONG>(t.dwHighDateTime);
  return ns_of(v);
}

// The volume serial number and file index name the file; the change time comes from the
// basic information, where the file system keeps one.
core::Result<Identity> handle_identity(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(last_win_error());
  Identity id;
  id.device = info.dwVolumeSerialNumber;
  id.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  id.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  id.mtime_ns = ns_of(info.ftLastWriteTime);
  FILE_BASIC_INFO basic{};
  // When this call fails, ctime_ns keeps the value Identity starts with, and the identity is still
  // returned rather than an error.
  if (::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) id.ctime_ns = ns_of(basic.ChangeTime);
  return id;
}

// An absolute \\?\ folder path and the handle the Folder holds on it.
HANDLE open_folder_handle(const std::wstring& path, bool follow) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory. Leaving
  // FILE_SHARE_DELETE out of the share mode is what blocks renaming or deleting the folder while
  // the handle lives. With follow false, the handle is on a reparse point itself rather than on
  // its target.
  return ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

// The calling user's SID as text, for an access list that names the user alone.
std::wstring user_sid() {
  HANDLE token = nullptr;
  // On any failure the result is empty, which PrivateAttributes treats as "no access list".
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD need = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &need);
  // The earlier sizing call only fills need; the buffer is sized from it, and a need of 0 skips
  // the second call.
  std::string buf(need, '\0');
  std::wstring out;
  if (need > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), need, &need)) {
    wchar_t* text = nullptr;
    // ConvertSidToStringSidW allocates the text with LocalAlloc, hence the LocalFree once it is
    // copied.
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      out = text;
      ::LocalFree(text);
    }
  }
  ::CloseHandle(token);
  return out;
}

// Security attributes whose protected access list grants the user alone full access.
struct PrivateAttributes {
  // Handles are not inheritable. The descriptor stays null until the constructor builds one, and a
  // null descriptor would mean default security, so callers must check ok().
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  PrivateAttributes() {
    const std::wstring sid = user_sid();
    if (sid.empty()) return;
    // In this SDDL, D: starts the access list, P protects it from entries inherited from the
    // parent, A allows, OICI passes the entry on to files and folders created below, and FA is
    // full file access, granted to this SID only.
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + sid + L")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
      sa.lpSecurityDescriptor = sd;
  }
  ~PrivateAttributes() {
    // The descriptor came from ConvertStringSecurityDescriptorToSecurityDescriptorW, which
    // allocates with LocalAlloc.
    if (sa.lpSecurityDescriptor != nullptr) ::LocalFree(sa.lpSecurityDescriptor);
  }
  bool ok() const { return sa.lpSecurityDescriptor != nullptr; }
};

// Renaming with POSIX semantics replaces a file others hold open with delete sharing, which
// the older calls refuse. Systems before Windows 10 1607 (and Wine) lack it: then the plain
// rename, then MoveFileExW.
bool unsupported(DWORD code) {
  // The error codes taken to mean "this rename form is not available here", as opposed to a real
  // failure that is reported.
  return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION ||
         code == ERROR_CALL_NOT_IMPLEMENTED;
}

// FILE_RENAME_INFO as Windows 10 1607 lays it out (the headers show the flags only when built
// for that version), and its class number.
struct RenameInfo {
  // The older layout's BOOLEAN ReplaceIfExists and the newer DWORD Flags share their first bytes,
  // so one buffer serves both information classes.
  union {
    BOOLEAN ReplaceIfExists;
    DWORD Flags;
  };
  HANDLE RootDirectory;
  DWORD FileNameLength;
  // The name is written past the end of the struct; FileNameLength gives its length, so no
  // terminator is needed.
  WCHAR FileName[1];
};
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// to is the new name in the NT form of an absolute path (\??\C:\...): a bare name would be
// the same folder on Windows but the current folder on Wine.
DWORD rename_by_handle(const std::wstring& from, const std::wstring& to) {
  // DELETE access is what a rename by handle needs. FILE_FLAG_OPEN_REPARSE_POINT makes a link get
  // renamed itself, not its target. An open failure returns its code, so replace can still test it
  // with unsupported.
  HANDLE h = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
  // The struct size plus the name's bytes; a 20-character name adds 40 bytes. The one WCHAR
  // already in the struct leaves a spare.
  const std::size_t bytes = sizeof(RenameInfo) + to.size() * sizeof(wchar_t);
  // bytes / 8 + 1 words always cover bytes; 61 bytes give 8 words, or 64 bytes.
  std::vector<std::uint64_t> buf(bytes / 8 + 1);  // aligned for the handle inside
  auto* info = reinterpret_cast<RenameInfo*>(buf.data());
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, to.data(), to.size() * sizeof(wchar_t));
  // Written as a whole DWORD, this clears the bytes next to ReplaceIfExists too.
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  DWORD err = 0;
  if (!::SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(bytes))) {
    err = ::GetLastError();
    if (unsupported(err)) {
      // Flags is zeroed first so the bytes beyond the BOOLEAN are clear before ReplaceIfExists is
      // set for the older class.
      info->Flags = 0;
      info->ReplaceIfExists = TRUE;
      // If this also fails with an unsupported code, replace goes on to MoveFileExW.
      err = ::SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(bytes)) ? 0 : ::GetLastError();
    }
  }
  ::CloseHandle(h);
  // 0 means renamed; any other value is a Win32 error code.
  return err;
}

}  // namespace

// ---- File

File::File(File&& other) noexcept : h_(std::exchange(other.h_, invalid())) {}
// The self-check keeps the object from closing the handle it is about to take over; otherwise the
// current handle is closed before the other one is moved in.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    h_ = std::exchange(other.h_, invalid());
  }
  return *this;
}
Native File::invalid() { return nullptr; }
bool File::is_open() const { return h_ != nullptr; }
void File::close() {
  if (h_ != nullptr) ::CloseHandle(h_);
  h_ = nullptr;
}

core::Result<std::size_t> File::read(void* out, std::size_t len) {
  DWORD got = 0;
  // ReadFile takes a DWORD count, so a request is capped at 1 GiB (1 << 30) and the caller may get
  // fewer bytes. A synchronous read at end of file succeeds with 0, which read_whole_file uses as
  // its stop.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(len, 1u << 30));
  if (!::ReadFile(h_, out, want, &got, nullptr)) return std::unexpected(last_win_error());
  return got;
}

core::Result<void> File::read_exact_at(void* out, std::size_t len, std::uint64_t offset) {
  auto* p = static_cast<char*>(out);
  for (std::size_t got = 0; got < len;) {
    // A fresh OVERLAPPED carrying the offset makes each read positional. The 64-bit position is
    // split into halves, so 4294967312 gives OffsetHigh 1 and Offset 16.
    OVERLAPPED at{};
    const std::uint64_t pos = offset + got;
    at.Offset = static_cast<DWORD>(pos);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(len - got, 1u << 30));
    if (!::ReadFile(h_, p + got, want, &n, &at)) {
      const DWORD err = ::GetLastError();
      // Reaching end of file before len bytes means the file is now shorter than the caller
      // expected, reported as EIO.
      if (err == ERROR_HANDLE_EOF) return std::unexpected(core::Error{EIO, "it got shorter"});
      return std::unexpected(win_error(err));
    }
    // A zero-byte success is treated the same way, and it also keeps the loop from spinning.
    if (n == 0) return std::unexpected(core::Error{EIO, "it got shorter"});
    got += n;
  }
  return {};
}

core::Result<void> File::write_all_at(const void* data, std::size_t len, std::uint64_t offset) {
  const auto* p = static_cast<const char*>(data);
  for (std::size_t put = 0; put < len;) {
    OVERLAPPED at{};
    const std::uint64_t pos = offset + put;
    at.Offset = static_cast<DWORD>(pos);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    DWORD n = 0;
    // Each write is capped at 1 GiB for the DWORD count; the loop continues until all len bytes
    // are written.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(len - put, 1u << 30));
    if (!::WriteFile(h_, p + put, want, &n, &at)) return std::unexpected(last_win_error());
    // A write that reports 0 bytes would never advance put, so it ends the loop with EIO.
    if (n == 0) return std::unexpected(core::os_error(EIO));
    put += n;
  }
  return {};
}

core::Result<std::uint64_t> File::size() {
  LARGE_INTEGER n{};
  if (!::GetFileSizeEx(h_, &n)) return std::unexpected(last_win_error());
  return static_cast<std::uint64_t>(n.QuadPart);
}

core::Result<void> File::truncate(std::uint64_t size) {
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  // Setting the end of file moves it to size in either direction, so this extends a file as well
  // as shortening it.
  if (!::SetFileInformationByHandle(h_, FileEndOfFileInfo, &eof, sizeof eof)) return std::unexpected(last_win_error());
  return {};
}

// Mode bits are ignored on Windows and success is returned, matching new_file_mode returning
// nothing.
core::Result<void> File::set_mode(std::uint32_t) { return {}; }

void File::will_read_sequentially() {}

core::Result<void> File::sync() {
  // Pushes buffered writes to the device; write_private_file relies on this before it moves the
  // temporary file into place.
  if (!::FlushFileBuffers(h_)) return std::unexpected(last_win_error());
  return {};
}

core::Result<Identity> File::identity() { return handle_identity(h_); }

core::Result<void> File::set_mtime(std::int64_t ns) {
  // The inverse of ns_of: nanoseconds are divided down to 100 ns ticks, dropping any remainder,
  // then shifted to 1601. For example, 1500 ns becomes 15 ticks past the offset.
  const std::int64_t ticks = ns / 100 + 116444736000000000LL;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  // Null creation and access times leave those two untouched; only the last-write time changes.
  if (!::SetFileTime(h_, nullptr, nullptr, &ft)) return std::unexpected(last_win_error());
  return {};
}

core::Result<void> File::copy_range_from(File& from, std::uint64_t from_offset, std::uint64_t to_offset, std::uint64_t len) {
  // Windows copies ranges in the kernel only on ReFS (block cloning): through a buffer here.
  std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(len, 1u << 20)), '\0');
  while (len > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, buf.size()));
    // A source shorter than the range fails here with EIO, after any earlier chunks have already
    // been written.
    if (auto ok = from.read_exact_at(buf.data(), n, from_offset); !ok) return ok;
    if (auto ok = write_all_at(buf.data(), n, to_offset); !ok) return ok;
    from_offset += n;
    to_offset += n;
    len -= n;
  }
  return {};
}

// ---- Folder

Folder::Folder(Folder&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, nullptr)) {}
Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    // The current handle is closed before the other's path and handle are moved in; the self-check
    // stops a folder from closing its own handle.
    if (handle_ != nullptr) ::CloseHandle(handle_);
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}
Folder::~Folder() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
}

// The name is appended as given after a backslash, once widened from UTF-8.
std::wstring Folder::below(const std::string& name) const { return path_ + L"\\" + widen(name); }

core::Result<Folder> Folder::open(const std::string& path, bool create) {
  Folder f;
  f.path_ = long_path(path);
  while (f.path_.size() > 7 && f.path_.back() == L'\\') f.path_.pop_back();
  if (create) {
    // Each folder on the way; those that exist (and drive roots) refuse, which is fine.
    for (std::size_t at = f.path_.find(L'\\', 4); at != std::wstring::npos; at = f.path_.find(L'\\', at + 1))
      ::CreateDirectoryW(f.path_.substr(0, at).c_str(), nullptr);
    // ERROR_ALREADY_EXISTS counts as success, so opening with create on an existing folder works.
    if (!::CreateDirectoryW(f.path_.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
      return std::unexpected(last_win_error());
  }
  // The starting folder is opened following links, so the checks below see what a link points at;
  // a link kind is still accepted.
  f.handle_ = checked(open_folder_handle(f.path_, true));
  if (f.handle_ == nullptr) return std::unexpected(last_win_error());
  auto s = handle_status(f.handle_);
  if (!s) return std::unexpected(s.error());
  if (s->kind != Kind::folder && s->kind != Kind::link) return std::unexpected(core::os_error(ENOTDIR));
  return f;
}

core::Result<Folder> Folder::child(const std::string& name, bool create) const {
  Folder f;
  f.path_ = below(name);
  // The component is opened on the reparse point itself, so a link is seen as a link instead of
  // being followed.
  f.handle_ = checked(open_folder_handle(f.path_, false));
  // Only a missing entry leads to creation; both GetLastError reads see the same code, since no
  // call comes between them.
  if (f.handle_ == nullptr && create &&
      (::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND)) {
    if (!::CreateDirectoryW(f.path_.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
      return std::unexpected(last_win_error());
    // Reopened after CreateDirectoryW succeeds or finds the folder already made, for example by
    // another process in between.
    f.handle_ = checked(open_folder_handle(f.path_, false));
  }
  if (f.handle_ == nullptr) return std::unexpected(last_win_error());
  auto s = handle_status(f.handle_);
  if (!s) return std::unexpected(s.error());
  // A link component is refused with ELOOP, as O_NOFOLLOW refuses one on POSIX.
  if (s->kind == Kind::link) return std::unexpected(core::os_error(ELOOP));
  if (s->kind != Kind::folder) return std::unexpected(core::os_error(ENOTDIR));
  return f;
}

core::Result<Folder> Folder::descend(const std::string& path, bool create) const {
  Folder at;
  at.path_ = path_;
  // A new handle is opened on this folder's path, so the returned Folder owns its own handle even
  // when path is empty.
  at.handle_ = checked(open_folder_handle(path_, true));
  if (at.handle_ == nullptr) return std::unexpected(last_win_error());
  std::size_t start = 0;
  // Components are split on '/': "a/b" opens child "a", then child "b" of that. A trailing slash
  // ends the loop without an empty component.
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    auto next = at.child(path.substr(start, slash - start), create);
    if (!next) return std::unexpected(next.error());
    // Moving in the next folder closes the previous handle, so only the final folder's handle is
    // held once the walk ends.
    at = std::move(*next);
    start = slash + 1;
  }
  return at;
}

core::Result<std::optional<Status>> Folder::status(const std::string& name) const {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // GetFileAttributesExW reports on the entry itself, so a link shows as Kind::link; a missing
  // entry or missing path gives no value, not an error.
  if (!::GetFileAttributesExW(below(name).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return std::unexpected(win_error(err));
  }
  return from_attributes(data.dwFileAttributes,
                         (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

core::Result<File> Folder::open_file(const std::string& name, bool writable) const {
  // The file is opened with OPEN_EXISTING and not followed. A link is refused with ELOOP, and a
  // folder or device with EISDIR.
  File f(checked(::CreateFileW(below(name).c_str(), GENERIC_READ | (writable ? GENERIC_WRITE : 0), kShareAll, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
  if (!f.is_open()) return std::unexpected(last_win_error());
  auto s = handle_status(f.native());
  if (!s) return std::unexpected(s.error());
  if (s->kind == Kind::link) return std::unexpected(core::os_error(ELOOP));
  if (s->kind != Kind::file) return std::unexpected(core::os_error(EISDIR));
  return f;
}

core::Result<File> Folder::create_file(const std::string& name) const {
  // CREATE_NEW fails when the name already exists, so an existing file is never truncated or
  // reused.
  File f(checked(::CreateFileW(below(name).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr)));
  if (!f.is_open()) return std::unexpected(last_win_error());
  return f;
}

core::Result<void> Folder::remove_file(const std::string& name) const {
  // DeleteFileW removes the named entry itself, by path.
  if (!::DeleteFileW(below(name).c_str())) return std::unexpected(last_win_error());
  return {};
}

core::Result<void> Folder::remove_folder(const std::string& name) const {
  // RemoveDirectoryW fails unless the folder is empty.
  if (!::RemoveDirectoryW(below(name).c_str())) return std::unexpected(last_win_error());
  return {};
}

core::Result<void> Folder::replace(const std::string& from, const std::string& to) const {
  const std::wstring source = below(from), target = below(to);
  // \\?\C:\... and \??\C:\... name the same file, in Win32 and NT spelling.
  DWORD err = rename_by_handle(source, L"\\??\\" + target.substr(4));
  // MoveFileExW is tried only when the handle rename reports an unsupported code; any other error
  // is returned.
  if (err != 0 && unsupported(err))
    err = ::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : ::GetLastError();
  if (err == 0) return {};
  // A file held open without delete sharing, or a running program, cannot be replaced.
  if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) {
    // The message from win_error is kept and only the code becomes EBUSY, so callers can tell "in
    // use" from other failures.
    core::Error e = win_error(err);
    e.code = EBUSY;
    return std::unexpected(e);
  }
  return std::unexpected(win_error(err));
}

core::Result<std::vector<Entry>> Folder::list() const {
  WIN32_FIND_DATAW data{};
  // The \* pattern matches every entry. FindExInfoBasic skips short 8.3 names, and
  // FIND_FIRST_EX_LARGE_FETCH asks for larger batches.
  HANDLE find = ::FindFirstFileExW((path_ + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return std::unexpected(last_win_error());
  std::vector<Entry> out;
  do {
    const std::wstring_view name = data.cFileName;
    // In a do-while, continue goes to the condition, so FindNextFileW still runs for the skipped
    // entries.
    if (name == L"." || name == L"..") continue;
    out.push_back(Entry{narrow(name), from_attributes(data.dwFileAttributes, (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                                                                 data.nFileSizeLow)});
  } while (::FindNextFileW(find, &data));
  // The error is read before FindClose so it is not overwritten. ERROR_NO_MORE_FILES is the normal
  // end; any other code fails the whole listing.
  const DWORD err = ::GetLastError();
  ::FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return std::unexpected(win_error(err));
  return out;
}

core::Result<std::string> Folder::read_link(const std::string&) const {
  // Reading a reparse point's text is not done here: a push from Windows treats links as
  // before (a link to a file is that file).
  return std::unexpected(core::Error{ENOSYS, "reading symbolic links is not supported on Windows"});
}

core::Result<void> Folder::make_link(const std::string& name, const std::string& target, bool to_folder) const {
  std::wstring text = widen(target);
  // Slashes become backslashes; everything else in the target is kept as written, so a relative
  // target stays relative.
  std::replace(text.begin(), text.end(), L'/', L'\\');
  DWORD flags = to_folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  // Developer Mode lets a user without the privilege make links, but only when asked to.
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (::CreateSymbolicLinkW(below(name).c_str(), text.c_str(), flags | kUnprivileged)) return {};
  DWORD err = ::GetLastError();
  if (err == ERROR_INVALID_PARAMETER) {  // a Windows older than the flag
    // The retry without the unprivileged flag runs only when the first attempt reports
    // ERROR_INVALID_PARAMETER.
    if (::CreateSymbolicLinkW(below(name).c_str(), text.c_str(), flags)) return {};
    err = ::GetLastError();
  }
  if (err == ERROR_PRIVILEGE_NOT_HELD) return std::unexpected(core::Error{EPERM, "this user may not make symbolic links"});
  return std::unexpected(win_error(err));
}

// ---- by path

std::optional<std::uint32_t> new_file_mode() { return std::nullopt; }

core::Result<std::uint64_t> free_space(const std::string& path) {
  ULARGE_INTEGER available{};
  // available is the space this caller may use, which can be less than the volume's total free
  // space.
  if (!::GetDiskFreeSpaceExW(long_path(path).c_str(), &available, nullptr, nullptr)) return std::unexpected(last_win_error());
  return static_cast<std::uint64_t>(available.QuadPart);
}

core::Result<File> open_for_reading(const std::string& path) {
  // The path is opened following links, with a hint that it will be read from start to end.
  File f(checked(::CreateFileW(long_path(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr)));
  if (!f.is_open()) return std::unexpected(last_win_error());
  return f;
}

namespace {

// What read(handle) says of the thing at path, following links; nothing when there is no such
// thing.
template <class Read>
auto read_following(const std::string& path, Read read)
    -> core::Result<std::optional<typename std::invoke_result_t<Read, HANDLE>::value_type>> {
  // Without FILE_FLAG_OPEN_REPARSE_POINT, links are followed; FILE_FLAG_BACKUP_SEMANTICS lets
  // folders open too; only attributes are requested.
  HANDLE h = ::CreateFileW(long_path(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return std::unexpected(win_error(err));
  }
  // The handle is closed before the result is examined, so neither the success path nor the error
  // path leaks it.
  auto got = read(h);
  ::CloseHandle(h);
  if (!got) return std::unexpected(got.error());
  return *got;
}

}  // namespace

core::Result<std::optional<Status>> status_following(const std::string& path) {
  return read_following(path, handle_status);
}

core::Result<std::optional<Identity>> identity_following(const std::string& path) {
  return read_following(path, handle_identity);
}

core::Result<void> make_private_folder(const std::string& path) {
  const std::wstring dir = long_path(path);
  PrivateAttributes secure;
  // When no access list can be built, nothing is created.
  if (!secure.ok()) return std::unexpected(core::other_error("cannot build an access list for this user"));
  // Intermediate folders get default security; only the last one gets the private list. A folder
  // that already exists keeps the list it has.
  for (std::size_t at = dir.find(L'\\', 4); at != std::wstring::npos; at = dir.find(L'\\', at + 1))
    ::CreateDirectoryW(dir.substr(0, at).c_str(), nullptr);
  if (!::CreateDirectoryW(dir.c_str(), &secure.sa) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return std::unexpected(last_win_error());
  return {};
}

// Joins path and name without doubling a separator: "C:\data" and "x" give "C:\data/x", and an
// empty path gives the name alone.
std::string join(const std::string& path, const std::string& name) {
  if (path.empty()) return name;
  if (path.back() == '/' || path.back() == '\\') return path + name;
  return path + "/" + name;
}

core::Result<void> write_private_file(const std::string& path, const std::string& bytes) {
  const std::wstring target = long_path(path);
  // The folder part is everything before the last backslash of the long target path.
  const std::wstring dir = target.substr(0, target.rfind(L'\\'));
  PrivateAttributes secure;
  if (!secure.ok()) return std::unexpected(core::other_error("cannot build an access list for this user"));
  for (std::size_t at = dir.find(L'\\', 4); at != std::wstring::npos; at = dir.find(L'\\', at + 1))
    ::CreateDirectoryW(dir.substr(0, at).c_str(), nullptr);
  if (!::CreateDirectoryW(dir.c_str(), &secure.sa) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return std::unexpected(last_win_error());

  // The temporary name is the target plus the process id; for a target ending in cfg and process
  // 4242, it ends in cfg.4242.tmp.
  const std::wstring tmp = target + L"." + std::to_wstring(::GetCurrentProcessId()) + L".tmp";
  // A share mode of 0 keeps other openers out while writing. CREATE_ALWAYS overwrites a leftover
  // temporary file of the same name, and the file gets the private access list.
  File f(checked(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, &secure.sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)));
  if (!f.is_open()) return std::unexpected(last_win_error());
  auto ok = f.write_all_at(bytes.data(), bytes.size(), 0);
  if (ok) ok = f.sync();
  // The handle is closed before the move, because a file held open without delete sharing cannot
  // be moved.
  f.close();
  // MOVEFILE_WRITE_THROUGH makes the call return only once the move has been flushed; the target
  // is replaced whole or not at all.
  if (ok && !::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    ok = std::unexpected(last_win_error());
  // On any failure the temporary file is removed, and the target is left as it was.
  if (!ok) ::DeleteFileW(tmp.c_str());
  return ok;
}

core::Result<std::optional<std::string>> read_whole_file(const std::string& path) {
  // A missing file or folder gives no value rather than an error.
  File f(checked(::CreateFileW(long_path(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr)));
  if (!f.is_open()) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return std::unexpected(win_error(err));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = f.read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    // A read of 0 bytes marks the end of the file; read errors end the whole read.
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace client::os
#endif  // _WIN32
