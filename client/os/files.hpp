#pragma once
// The client's files on POSIX and on Windows, behind one interface: folders opened one
// component at a time without following links, positional reads and writes, exclusive
// create and replace by rename. Paths and names are UTF-8 with "/" between components;
// Windows sees UTF-16 and long-path (\\?\) forms only inside the implementation.
//
// Errors carry an errno value (Windows codes are mapped to the nearest one, so callers can
// tell ENOENT or EBUSY apart) and the system's text as the whole message: callers say what
// they were doing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace client::os {

#ifdef _WIN32
using Native = void*;  // HANDLE
#else
using Native = int;
#endif

enum class Kind { file, folder, link, other };

// What a name in a folder is, without following it if it is a link (on Windows, any reparse
// point counts as a link).
struct Status {
  Kind kind = Kind::other;
  std::uint64_t size = 0;
  std::optional<std::uint32_t> mode;  // permission bits, where the system has them
};

// What a file is on disk, to tell whether it changed since it was last seen: the same device
// (volume), inode (file index), size and times. On Windows the volume serial number and file
// index stand for device and inode.
struct Identity {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_ns = 0;  // last modification, nanoseconds since 1970
  std::int64_t ctime_ns = 0;  // last status change; 0 where the system keeps none
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct Entry {
  std::string name;  // one component
  Status status;
};

// An open file, closed when the object goes.
class File {
 public:
  File() = default;
  explicit File(Native h) : h_(h) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  bool is_open() const;
  Native native() const { return h_; }
  void close();

  // Reads up to len bytes at the current position; 0 at the end of the file.
  core::Result<std::size_t> read(void* out, std::size_t len);
  // Reads exactly len bytes at offset; a file that ends first is an error (EIO, "it got shorter").
  core::Result<void> read_exact_at(void* out, std::size_t len, std::uint64_t offset);
  // Writes all of data at offset.
  core::Result<void> write_all_at(const void* data, std::size_t len, std::uint64_t offset);
  core::Result<std::uint64_t> size();
  core::Result<void> truncate(std::uint64_t size);
  // Sets permission bits; nothing on systems without them.
  core::Result<void> set_mode(std::uint32_t mode);
  // Tells the system the file will be read once from the start (a hint; never fails).
  void will_read_sequentially();
  // Writes what the file holds through to the disk.
  core::Result<void> sync();
  // What the open file is now.
  core::Result<Identity> identity();
  // Sets the modification time (nanoseconds since 1970), leaving the access time.
  core::Result<void> set_mtime(std::int64_t ns);
  // Copies len bytes at from_offset in from to to_offset in this file; in the kernel where
  // the system can (copy_file_range), else through a buffer.
  core::Result<void> copy_range_from(File& from, std::uint64_t from_offset, std::uint64_t to_offset, std::uint64_t len);

 private:
  Native h_ = invalid();
  static Native invalid();
};

// An open folder. Names passed to its members are one component each.
class Folder {
 public:
  Folder() = default;
  Folder(Folder&&) noexcept;
  Folder& operator=(Folder&&) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // Opens the folder at path, creating it and its parents when create is set. The path is
  // the user's own: links in it are followed.
  static core::Result<Folder> open(const std::string& path, bool create = false);

  // Opens the folder name inside this one, creating it when missing and create is set. A link
  // (or reparse point) there fails with ELOOP and a file with ENOTDIR.
  core::Result<Folder> child(const std::string& name, bool create) const;
  // Opens the folder at path below this one ("a/b", "" for this folder itself), one component
  // at a time and never through a link, creating missing folders when create is set. Errors
  // as child's.
  core::Result<Folder> descend(const std::string& path, bool create) const;
  // What name is, or nothing when there is no such name.
  core::Result<std::optional<Status>> status(const std::string& name) const;
  // Opens the existing file name for reading, or for reading and writing; never through a link.
  core::Result<File> open_file(const std::string& name, bool writable) const;
  // Creates name for reading and writing; fails with EEXIST when it is there.
  core::Result<File> create_file(const std::string& name) const;
  core::Result<void> remove_file(const std::string& name) const;
  // Removes the empty folder name; ENOTEMPTY when it holds anything.
  core::Result<void> remove_folder(const std::string& name) const;
  // Renames from to to in this folder, replacing to. A file another program holds open on
  // Windows fails with EBUSY.
  core::Result<void> replace(const std::string& from, const std::string& to) const;
  // The names in this folder, without "." and "..".
  core::Result<std::vector<Entry>> list() const;
  // The text the symbolic link name holds. ENOSYS where links cannot be read (Windows).
  core::Result<std::string> read_link(const std::string& name) const;
  // Makes name a symbolic link holding target ("/"-separated; Windows sees "\\"). On Windows
  // to_folder says what kind of link to make, and a user who may not make links gets EPERM.
  core::Result<void> make_link(const std::string& name, const std::string& target, bool to_folder) const;

 private:
#ifdef _WIN32
  std::wstring path_;  // absolute, in \\?\ form
  void* handle_ = nullptr;  // held so the folder cannot be renamed or replaced meanwhile
  std::wstring below(const std::string& name) const;
#else
  int fd_ = -1;
#endif
};

// Opens a file by path for reading, following links (a push reads what the user points at).
core::Result<File> open_for_reading(const std::string& path);
// What the file at path is, following links; nothing when it does not exist.
core::Result<std::optional<Identity>> identity_following(const std::string& path);
// Makes path a folder (with its parents) that only this user can open: 0700 on POSIX, created
// with an access list naming the user alone on Windows.
core::Result<void> make_private_folder(const std::string& path);
// What path is, following links; nothing when it does not exist.
core::Result<std::optional<Status>> status_following(const std::string& path);
// The permission bits a file created now gets (0666 less the umask); nothing on Windows. Reads
// the umask by setting it, so call it before other threads create files.
std::optional<std::uint32_t> new_file_mode();
// The bytes the file system holding path can still take, for this user.
core::Result<std::uint64_t> free_space(const std::string& path);
// path + "/" + name, or name when path is empty.
std::string join(const std::string& path, const std::string& name);

// Writes bytes to path so that only this user can read it (0600 in a 0700 folder; on
// Windows an access list naming the user alone), through a temporary file renamed into
// place, so a crash leaves the old file or the new one.
core::Result<void> write_private_file(const std::string& path, const std::string& bytes);
// Reads a whole file; nothing when it does not exist.
core::Result<std::optional<std::string>> read_whole_file(const std::string& path);

}  // namespace client::os
