#include "core/error.hpp"

#include <system_error>
#include <utility>

namespace core {

std::string system_error_text(int errnum) {
  // The generic category is errno's on every system (the system category is GetLastError's on
  // Windows), and thread-safe where strerror is not.
  return std::generic_category().message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

Error os_error(int errnum) { return Error{errnum, system_error_text(errnum)}; }

Error other_error(std::string message) { return Error{0, std::move(message)}; }

Error corrupt_error(std::string message) { return Error{0, std::move(message), true}; }

}  // namespace core
