#pragma once
// The client's side of HTTP: one keep-alive connection per object, through libcurl, or on
// Windows through the system's WinHTTP (which honours the system proxy and certificate store).
// Both sides keep the same timeouts, limits and error texts. An Http is used by one thread at
// a time; workers that transfer in parallel each own one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace client {

struct Reply {
  long status = 0;
  std::string body;

  bool ok() const { return status >= 200 && status < 300; }
};

// A server, or anyone between it and the client on plain http, may send without end: every
// request reads at most this much of a reply's body and fails at once past it, with an error
// (corrupt, so not retried) that names the bound. Replies other than 2xx are error texts and
// are held to kJsonReplyLimit whatever the request's bound.
struct ReplyLimit {
  std::uint64_t bytes;
  const char* what;  // what the bound is, for the error: "the most a JSON reply may be"
};
inline constexpr std::uint64_t kJsonReplyLimit = 4194304;        // 4 MiB
inline constexpr std::uint64_t kManifestReplyLimit = 268435456;  // 256 MiB, the most a server takes
inline constexpr std::uint64_t kReplyHeaderLimit = 262144;       // 256 KiB of header lines
inline constexpr ReplyLimit kJsonReply{kJsonReplyLimit, "the most a JSON reply may be"};
inline constexpr ReplyLimit kManifestReply{kManifestReplyLimit, "the most a manifest may be"};
// A chunk's body is exactly its length in the build's manifest.
inline ReplyLimit chunk_reply(std::uint32_t len) { return {len, "the chunk's length in the build's manifest"}; }

// What every connection of one run shares: where the server is, the token, how often to retry.
struct Remote {
  std::string server;  // base URL without a trailing slash
  std::string token;   // empty: send no Authorization header
  int retries = 4;     // further attempts after a network error or a 5xx reply
};

class Http {
 public:
  explicit Http(const Remote& remote);
  ~Http();
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // Sends one request to server + target. Returns the reply whatever its status; fails when
  // no whole reply arrived (the message is libcurl's or WinHTTP's) or when the reply runs past limit or
  // kReplyHeaderLimit. content_type may be empty.
  core::Result<Reply> send(std::string_view method, const std::string& target, std::string_view body = {},
                           std::string_view content_type = {}, ReplyLimit limit = kJsonReply);

  // Like send, but repeats after network errors and 5xx replies, waiting 250 ms, then twice
  // as long each time (at most 8 s), up to remote.retries more attempts. A reply past its
  // limit is not repeated.
  core::Result<Reply> send_retrying(std::string_view method, const std::string& target, std::string_view body = {},
                                    std::string_view content_type = {}, ReplyLimit limit = kJsonReply);

 private:
  struct Native;  // the libcurl or WinHTTP handles
  const Remote& remote_;
  std::unique_ptr<Native> native_;
};

// The errors of a reply past its bound, the same on every side.
core::Error reply_too_long(const Remote& remote, bool error_reply, ReplyLimit limit);
core::Error reply_header_too_long(const Remote& remote);

// Runs work(http, i) for every i in [0, count) on `jobs` threads, each with its own
// connection (so each keeps its connection alive across items). Stops handing out items after
// the first failure and returns it.
core::Result<void> for_each_with_connection(const Remote& remote, unsigned jobs, std::size_t count,
                                            const std::function<core::Result<void>(Http&, std::size_t)>& work);

// Initialises libcurl once (nothing on Windows); call before starting threads.
void init_http();

// Percent-encodes everything but letters, digits and "-._~" (path segments, query values).
std::string url_encode(std::string_view s);

// Returns "HTTP 404: " + the reply's text (first line, at most 300 bytes, cut between
// characters), for messages. The text is the server's: print it through core::printable.
std::string describe(const Reply& r);

}  // namespace client
