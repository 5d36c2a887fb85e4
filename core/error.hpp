#pragma once
// Errors as values for the core modules: an errno-style code plus the message shown to people.
// Plain data, safe to copy and share between threads.

#include <cerrno>
#include <expected>
#include <string>

namespace core {

// What went wrong, as far as a caller deciding what to do next cares.
enum class Fault {
  missing,  // the thing does not exist
  corrupt,  // it exists, but its bytes do not match their name or do not decode
  io,       // the operating system could not read or write it (EIO, EMFILE, EACCES, ...)
  other,
};

struct Error {
  int code = 0;  // errno value, 0 for errors that did not come from the operating system
  std::string message;
  bool corrupt = false;  // stored bytes failed their check

  // Returns true if the operating system reported that the thing does not exist.
  bool not_found() const { return code == ENOENT; }
  Fault fault() const {
    if (code == ENOENT) return Fault::missing;
    if (corrupt) return Fault::corrupt;
    return code != 0 ? Fault::io : Fault::other;
  }

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Returns the operating system's text for an errno value, e.g.
// "No such file or directory (os error 2)". Thread-safe.
std::string system_error_text(int errnum);

// Returns an error carrying errnum and its system text as the whole message.
Error os_error(int errnum);

// Returns an error that did not come from the operating system (code 0).
Error other_error(std::string message);
// Returns the error of stored bytes that fail their check (code 0, corrupt).
Error corrupt_error(std::string message);

}  // namespace core
