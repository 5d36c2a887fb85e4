#pragma once
// Where the client keeps its server address and access token between runs:
// $XDG_CONFIG_HOME/zelvo/config.toml, or ~/.config/zelvo/config.toml (file 0600, folder 0700).

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace client {

struct Settings {
  std::optional<std::string> server;  // base URL, e.g. http://127.0.0.1:7770
  std::optional<std::string> token;
};

// Returns the configuration file's path, from XDG_CONFIG_HOME or HOME.
core::Result<std::filesystem::path> config_path();

// Reads the file; a missing file gives empty settings.
core::Result<Settings> load_settings(const std::filesystem::path& path);

// Writes the settings to a temporary file of mode 0600 beside path and renames it into place;
// creates the folder with mode 0700 and narrows it to 0700 when it exists.
core::Result<void> save_settings(const std::filesystem::path& path, const Settings& s);

// Removes trailing slashes from a server URL, so paths can be appended.
std::string normalise_server(std::string url);

}  // namespace client
