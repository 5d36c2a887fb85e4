#include "core/error.hpp"

#include <cstring>
#include <utility>

namespace core {

std::string system_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r: returns either buf or a static string, never writes past buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

Error os_error(int errnum) { return Error{errnum, system_error_text(errnum)}; }

Error other_error(std::string message) { return Error{0, std::move(message)}; }

Error corrupt_error(std::string message) { return Error{0, std::move(message), true}; }

}  // namespace core
