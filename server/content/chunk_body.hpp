#pragma once
// What a content store hands out for a chunk or manifest, and whether a lookup may wait for
// the disk to do it. Plain types, shared by every store and the endpoints that send them.

#include <string>
#include <variant>

#include "server/os/verified_file.hpp"

namespace server {

// Whether a lookup may wait for the disk, or must give up when it would have to.
enum class DiskWait { allowed, never };

// A verified chunk or manifest ready to send: its bytes, or an open descriptor of its file.
using ChunkBody = std::variant<std::string, os::VerifiedFile>;

}  // namespace server
