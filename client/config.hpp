#pragma once
// Where the client keeps its server address and access token between runs:
// $XDG_CONFIG_HOME/zelvo/config.toml, or ~/.config/zelvo/config.toml (file 0600, folder 0700);
// on Windows %APPDATA%\zelvo\config.toml, with an access list naming the user alone.

#include <optional>
#include <string>

#include "core/error.hpp"

namespace client {

struct Settings {
  std::optional<std::string> server;  // base URL, e.g. http://127.0.0.1:7770
  std::optional<std::string> token;
};

// Returns the configuration file's path, from XDG_CONFIG_HOME or HOME (APPDATA on Windows).
core::Result<std::string> config_path();

// Reads the file; a missing file gives empty settings.
core::Result<Settings> load_settings(const std::string& path);

// Writes the settings to a private temporary file beside path and renames it into place;
// creates the folder private to the user and narrows it when it exists (POSIX).
core::Result<void> save_settings(const std::string& path, const Settings& s);

// Removes trailing slashes from a server URL, so paths can be appended.
std::string normalise_server(std::string url);

}  // namespace client
