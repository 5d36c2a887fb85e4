#pragma once
// The client's side of HTTP: one keep-alive libcurl connection per object. An Http is used by
// one thread at a time; workers that transfer in parallel each own one.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace client {

struct Reply {
  long status = 0;
  std::string body;

  bool ok() const { return status >= 200 && status < 300; }
};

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

  // Sends one request to server + target. Returns the reply whatever its status; fails only
  // when no reply arrived (the message is libcurl's). content_type may be empty.
  core::Result<Reply> send(std::string_view method, const std::string& target, std::string_view body = {},
                           std::string_view content_type = {});

  // Like send, but repeats after network errors and 5xx replies, waiting 250 ms, then twice
  // as long each time (at most 8 s), up to remote.retries more attempts.
  core::Result<Reply> send_retrying(std::string_view method, const std::string& target, std::string_view body = {},
                                    std::string_view content_type = {});

 private:
  const Remote& remote_;
  void* curl_ = nullptr;   // CURL*
  void* headers_ = nullptr;  // curl_slist* of the fixed headers
};

// Runs work(http, i) for every i in [0, count) on `jobs` threads, each with its own
// connection (so each keeps its connection alive across items). Stops handing out items after
// the first failure and returns it.
core::Result<void> for_each_with_connection(const Remote& remote, unsigned jobs, std::size_t count,
                                            const std::function<core::Result<void>(Http&, std::size_t)>& work);

// Initialises libcurl once; call before starting threads.
void init_http();

// Percent-encodes everything but letters, digits and "-._~" (path segments, query values).
std::string url_encode(std::string_view s);

// Returns "HTTP 404: " + the reply's text (first line, at most 300 bytes), for messages.
std::string describe(const Reply& r);

}  // namespace client
