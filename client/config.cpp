#include "client/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

namespace client {
namespace fs = std::filesystem;

namespace {

core::Error file_error(const std::string& what, const fs::path& path, int err) {
  return core::Error{err, what + " " + path.string() + ": " + core::system_error_text(err)};
}

}  // namespace

core::Result<fs::path> config_path() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
    return fs::path(xdg) / "zelvo" / "config.toml";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0')
    return std::unexpected(core::other_error("HOME is not set: cannot find the client configuration"));
  return fs::path(home) / ".config" / "zelvo" / "config.toml";
}

core::Result<Settings> load_settings(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return Settings{};
    return std::unexpected(file_error("reading config", path, errno));
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    toml::table doc = toml::parse(text.str(), path.string());
    Settings s;
    if (auto v = doc["server"].value<std::string>()) s.server = *v;
    if (auto v = doc["token"].value<std::string>()) s.token = *v;
    return s;
  } catch (const toml::parse_error& e) {
    return std::unexpected(core::other_error("reading config " + path.string() + ": " +
                                             std::string(e.description())));
  }
}

core::Result<void> save_settings(const fs::path& path, const Settings& s) {
  const fs::path dir = path.parent_path();
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(file_error("creating", dir, errno));
  // The token must not be readable by others, even if the folder was made by hand.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(file_error("securing", dir, errno));

  toml::table doc;
  if (s.server) doc.insert("server", *s.server);
  if (s.token) doc.insert("token", *s.token);
  std::ostringstream text;
  text << doc << '\n';
  const std::string bytes = text.str();

  const fs::path tmp = dir / ("config.toml." + std::to_string(::getpid()) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(file_error("writing", tmp, errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(file_error("writing", tmp, err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Mode 0600 whatever the umask made of it.
  bool ok = ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  int err = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::unexpected(file_error("writing", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(file_error("writing", path, err));
  }
  return {};
}

std::string normalise_server(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace client
