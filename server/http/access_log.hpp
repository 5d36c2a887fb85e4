#pragma once
// AccessLog: one line per request, appended to a file or written to standard output.
// Thread-safe: every line leaves in one write() on a descriptor opened with O_APPEND, so
// lines from several event loops never interleave, and reopen() swaps the descriptor while
// others write. Lines are written from the event loops, as web servers do: a write() that
// lands in the page cache. Only what the entry holds is written, never a header, a query or
// a body, so no token, cookie or ticket can reach the log.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace server::http {

struct AccessEntry {
  std::chrono::system_clock::time_point time;  // when the request head had arrived
  boost::asio::ip::address peer;
  // X-Forwarded-For values, in order; written only when peer is a trusted proxy.
  std::vector<std::string_view> forwarded_for;
  std::string_view user;    // empty: nobody signed in
  std::string_view method;  // empty: the head could not be read
  std::string_view path;    // without the query
  unsigned status = 0;
  std::uint64_t bytes = 0;  // bytes sent, head and body
  std::chrono::microseconds duration{0};
};

// Returns the line for e, line feed included:
// "TIME ADDR FORWARDED USER METHOD PATH STATUS BYTES MICROS", TIME as
// 2026-01-02T03:04:05.678Z (UTC), "-" for an absent field, FORWARDED the X-Forwarded-For
// list without blanks when peer is in trusted. Bytes outside "!".."~" and the backslash
// are written as \xHH, so a field never holds a blank or a line break; long fields are cut
// so that the line fits one atomic pipe write.
std::string access_line(const AccessEntry& e, const std::vector<boost::asio::ip::address>& trusted);

class AccessLog {
 public:
  // Opens path for appending (created 0640 when missing), or standard output for "-".
  // The error is the message "opening access log PATH: REASON".
  static std::expected<std::unique_ptr<AccessLog>, std::string> open(
      std::string path, std::vector<boost::asio::ip::address> trusted_proxies);
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Appends the entry's line. A failed write prints one "access log: " line on stderr, and
  // another only after a write has succeeded again.
  void write(const AccessEntry& e);

  // Opens the path anew (after logrotate moved the file) and swaps it in; the old file
  // closes once no write uses it. Standard output is kept as it is. On failure the old file
  // stays in use and the error message is returned.
  std::optional<std::string> reopen();

  // True when the log is a file that reopen() can replace.
  bool reopenable() const { return path_ != "-"; }

 private:
  struct File;
  AccessLog(std::string path, std::vector<boost::asio::ip::address> trusted, std::shared_ptr<File> file);

  const std::string path_;
  const std::vector<boost::asio::ip::address> trusted_;
  std::atomic<std::shared_ptr<File>> file_;
  std::atomic<bool> failing_{false};
};

}  // namespace server::http
