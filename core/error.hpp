#pragma once
// Errors as values for the core modules: an errno-style code plus the message shown to people.
// Plain data, safe to copy and share between threads.

#include <cerrno>
#include <expected>
#include <string>

namespace core {

struct Error {
  int code = 0;  // errno value, 0 for errors that did not come from the operating system
  std::string message;

  // Returns true if the operating system reported that the thing does not exist.
  bool not_found() const { return code == ENOENT; }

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

}  // namespace core
