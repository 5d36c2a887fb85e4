#pragma once
// Reading the server's JSON replies into the shared records, and writing request bodies.
// Pure functions.

#include <string>
#include <string_view>
#include <vector>

#include "core/api.hpp"
#include "core/error.hpp"

namespace client {

// Each reads one reply; a reply that is not the record fails with a message naming it.
core::Result<core::Whoami> read_whoami(std::string_view json);
core::Result<core::LoginReply> read_login_reply(std::string_view json);
core::Result<core::StreamInfo> read_stream(std::string_view json);
core::Result<std::vector<core::StreamInfo>> read_streams(std::string_view json);
core::Result<std::vector<core::StreamHistoryInfo>> read_history(std::string_view json);
core::Result<std::vector<core::BuildInfo>> read_builds(std::string_view json);

// Request bodies as compact JSON objects.
std::string to_json(const core::SetStream& v);
std::string to_json(const core::P4LoginRequest& v);

}  // namespace client
