#include "server/http/access_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/error.hpp"
#include "server/http/client_address.hpp"

namespace server::http {

namespace {

// Caps per field, so that a whole line stays under PIPE_BUF (4096): writes to a pipe are
// atomic only up to that size, and "-" may well be one.
constexpr std::size_t kMaxPath = 2048;
constexpr std::size_t kMaxForwarded = 512;
constexpr std::size_t kMaxUser = 256;
constexpr std::size_t kMaxMethod = 32;

// Appends text with every byte outside "!".."~" and the backslash as \xHH: one line per
// request and one field per blank, whatever a client sends. Stops before passing cap bytes
// and marks the cut with "...".
void append_field(std::string& out, std::string_view text, std::size_t cap) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (text.empty()) {
    out += '-';
    return;
  }
  std::size_t written = 0;
  for (unsigned char c : text) {
    const bool plain = c > 0x20 && c < 0x7f && c != '\\';
    const std::size_t width = plain ? 1 : 4;
    if (written + width > cap) {
      out += "...";
      return;
    }
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    written += width;
  }
}

std::string iso_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[96];  // room for any int the compiler cannot rule out
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

int open_for_append(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

}  // namespace

struct AccessLog::File {
  File(int fd, bool owned) : fd(fd), owned(owned) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  const int fd;
  const bool owned;  // standard output stays open
  ~File() {
    if (owned) ::close(fd);
  }
};

std::string access_line(const AccessEntry& e, const std::vector<boost::asio::ip::address>& trusted) {
  std::string line = iso_time(e.time);
  line += ' ';
  const auto peer = unmapped(e.peer);
  line += peer.to_string();
  line += ' ';
  std::string forwarded;
  if (std::find(trusted.begin(), trusted.end(), peer) != trusted.end()) {
    // The list's blanks carry no meaning; without them the field needs no quoting.
    for (auto value : e.forwarded_for) {
      if (!forwarded.empty()) forwarded += ',';
      for (char c : value)
        if (c != ' ' && c != '\t') forwarded += c;
    }
  }
  append_field(line, forwarded, kMaxForwarded);
  line += ' ';
  append_field(line, e.user, kMaxUser);
  line += ' ';
  append_field(line, e.method, kMaxMethod);
  line += ' ';
  append_field(line, e.path, kMaxPath);
  line += ' ' + std::to_string(e.status) + ' ' + std::to_string(e.bytes) + ' ' +
          std::to_string(std::max<std::int64_t>(0, e.duration.count())) + '\n';
  return line;
}

std::expected<std::unique_ptr<AccessLog>, std::string> AccessLog::open(
    std::string path, std::vector<boost::asio::ip::address> trusted_proxies) {
  std::shared_ptr<File> file;
  if (path == "-") {
    file = std::make_shared<File>(STDOUT_FILENO, false);
  } else {
    const int fd = open_for_append(path);
    if (fd < 0) return std::unexpected("opening access log " + path + ": " + core::system_error_text(errno));
    file = std::make_shared<File>(fd, true);
  }
  return std::unique_ptr<AccessLog>(new AccessLog(std::move(path), std::move(trusted_proxies), std::move(file)));
}

AccessLog::AccessLog(std::string path, std::vector<boost::asio::ip::address> trusted, std::shared_ptr<File> file)
    : path_(std::move(path)), trusted_(std::move(trusted)), file_(std::move(file)) {}

void AccessLog::write(const AccessEntry& e) {
  const std::string line = access_line(e, trusted_);
  // Held until the write returns: a reopen meanwhile closes the old file only after it.
  const std::shared_ptr<File> file = file_.load();
  ssize_t n;
  do {
    n = ::write(file->fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(line.size())) {
    failing_.store(false, std::memory_order_relaxed);
    return;
  }
  const int err = n < 0 ? errno : ENOSPC;
  if (failing_.exchange(true, std::memory_order_relaxed)) return;
  const std::string msg = "access log: writing " + path_ + ": " + core::system_error_text(err) + "\n";
  std::fwrite(msg.data(), 1, msg.size(), stderr);
}

std::optional<std::string> AccessLog::reopen() {
  if (!reopenable()) return std::nullopt;
  int fd = open_for_append(path_);
  if (fd < 0) return "reopening access log " + path_ + ": " + core::system_error_text(errno);
  file_.store(std::make_shared<File>(fd, true));
  return std::nullopt;
}

}  // namespace server::http
