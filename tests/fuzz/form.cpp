// Form bodies: a reader with required, optional text and integer fields of each width takes
// any bytes; accepted values are valid UTF-8 and the required key was present.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/api.hpp"
#include "core/format.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "form fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  std::string name;
  std::optional<std::string> note;
  std::optional<std::uint32_t> days;
  std::optional<std::int64_t> offset;
  std::optional<std::uint8_t> small;
  int name_calls = 0;
  core::FormReader reader;
  reader.field("name", true, [&](std::string&& v) -> std::expected<void, std::string> {
    ++name_calls;
    name = std::move(v);
    return {};
  });
  reader.optional("note", note).optional("days", days).optional("offset", offset).optional(
      "small", small);
  auto ok = reader.read(raw);
  if (!ok) {
    require(!ok.error().empty(), "rejection without a reason");
  } else {
    require(name_calls == 1, "accepted a form without its required key, or with it twice");
    require(core::is_valid_utf8(name) && (!note || core::is_valid_utf8(*note)), "decoded a non-UTF-8 value");
  }

  auto decoded = core::form_decode(raw);
  if (decoded) require(core::is_valid_utf8(*decoded), "form_decode returned non-UTF-8 text");
  return 0;
}
