/*
 * Holds the server's version as one compile-time string constant.
 */
#pragma once

namespace server {
inline constexpr const char* kVersion = "0.1.0";
}
