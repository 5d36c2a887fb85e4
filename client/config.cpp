/*
 * Loads and saves Settings as a TOML table with optional server and token keys, through the os
 * file helpers, prefixing errors with the file's path.
 */
#include "client/config.hpp"

#include <sstream>

#include <toml++/toml.h>

#include "client/os/console.hpp"
#include "client/os/files.hpp"

namespace client {

core::Result<std::string> config_path() { return os::settings_path(); }

core::Result<Settings> load_settings(const std::string& path) {
  auto text = os::read_whole_file(path);
  if (!text) return std::unexpected(core::Error{text.error().code, "reading config " + path + ": " + text.error().message});
  // An absent text inside a successful read means the file does not exist.
  if (!*text) return Settings{};
  try {
    toml::table doc = toml::parse(**text, path);
    Settings s;
    // A key missing or not a string leaves its field unset.
    if (auto v = doc["server"].value<std::string>()) s.server = *v;
    if (auto v = doc["token"].value<std::string>()) s.token = *v;
    return s;
  } catch (const toml::parse_error& e) {
    return std::unexpected(core::other_error("reading config " + path + ": " + std::string(e.description())));
  }
}

core::Result<void> save_settings(const std::string& path, const Settings& s) {
  toml::table doc;
  if (s.server) doc.insert("server", *s.server);
  if (s.token) doc.insert("token", *s.token);
  std::ostringstream text;
  text << doc << '\n';
  if (auto ok = os::write_private_file(path, text.str()); !ok)
    return std::unexpected(core::Error{ok.error().code, "writing " + path + ": " + ok.error().message});
  return {};
}

std::string normalise_server(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace client
