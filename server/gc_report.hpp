#pragma once

#include <cstdint>

namespace server {

// The result of one sweep; manifest files are not counted.
struct GcReport {
  std::uint64_t removed_builds = 0;
  std::uint64_t removed_chunks = 0;
  std::uint64_t removed_bytes = 0;
  std::uint64_t kept_chunks = 0;
  std::uint64_t kept_bytes = 0;
};

}  // namespace server
