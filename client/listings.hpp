#pragma once
// `zelvo streams`, `zelvo builds`, `zelvo history`: the server's listings as aligned tables on
// standard output, or the raw JSON records with --json.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/http.hpp"
#include "core/error.hpp"

namespace client {

struct ListOptions {
  bool json = false;
  std::optional<std::string> game, platform, version;
  std::optional<std::uint32_t> limit;
};

core::Result<std::string> list_streams(Http& http, const ListOptions& o);
core::Result<std::string> list_builds(Http& http, const ListOptions& o);
// game and platform are required here. Each build shows its version, who pushed it and when
// the stream moved to it; a stream the server does not know is an error, as for a pull.
core::Result<std::string> list_history(Http& http, const std::string& stream, const ListOptions& o);

// Lays out rows under a header row, columns two spaces apart, each as wide as its widest cell
// (counted in characters); the last column is not padded. Every line ends with "\n". Cells are
// shown through core::printable. The listings return text safe to print, the JSON too.
std::string table(const std::vector<std::string>& header, std::vector<std::vector<std::string>> rows);

}  // namespace client
