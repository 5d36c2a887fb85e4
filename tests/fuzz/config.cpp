// Configuration loading: any file content is either a configuration or a "parsing config"
// message; nothing throws.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "server/config.hpp"

namespace {

// Aborting, rather than returning, is what makes libFuzzer record this input as a crash; the
// message says which check failed.
void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "config fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = server::parse_config(text, "fuzz.toml");
  if (!cfg) {
    // A rejection must start with "parsing config" followed by the file name passed to
    // parse_config just above.
    require(cfg.error().starts_with("parsing config fuzz.toml"), "error is not a parsing config message");
    return 0;
  }
  // Each of the four optional text values, when present, must hold no NUL byte; an absent value
  // passes.
  for (const auto* v : {&cfg->root, &cfg->addr, &cfg->p4, &cfg->webhook})
    require(!*v || (*v)->find('\0') == std::string::npos, "accepted a text value with a NUL");
  // Any accepted configuration must carry a nonzero p4_timeout.
  require(cfg->p4_timeout != 0u, "accepted a p4_timeout of 0");
  return 0;
}
