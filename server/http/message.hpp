#pragma once
// Request and reply records of the HTTP layer. A Request belongs to one connection
// coroutine; nothing here is shared between threads.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "core/access.hpp"
#include "server/os/verified_file.hpp"

namespace server::http {

namespace bhttp = boost::beast::http;

inline constexpr const char* kTextPlain = "text/plain; charset=utf-8";
inline constexpr const char* kOctetStream = "application/octet-stream";
inline constexpr const char* kJson = "application/json";
inline constexpr const char* kHtml = "text/html; charset=utf-8";

// A complete reply. An empty content_type sends no Content-Type header. With `file` set, the
// body is that file, sent by the kernel straight from the page cache, and `body` is unused.
struct Response {
  unsigned status = 200;
  // Always a string literal (kTextPlain and the like), so a reply copies no text for it.
  std::string_view content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const os::VerifiedFile> file;
};

// Returns a plain-text reply; every error of the API is one of these.
Response text(unsigned status, std::string body);
// Returns a 200 JSON reply with the already-written JSON text.
Response json(std::string body);
// Returns a 200 reply carrying raw bytes.
Response octets(std::string body);
// Returns a 200 reply carrying a whole file as raw bytes.
Response octets(os::VerifiedFile file);
// Returns a redirect (303 See Other) to location, empty body.
Response see_other(std::string location);
// Returns a reply with a status and no body or content type.
Response empty(unsigned status);

// Writes r's status line and headers, ending with the blank line, into out (replacing what it
// held). False when a header cannot be sent as it stands: a line break in a name or value, or a
// bad name.
bool write_head(const Response& r, bool keep_alive, std::string& out);

class Connection;

// What a handler sees of one request. The body is read on demand, so a handler decides
// which checks come before it (the framework's extraction order).
class Request {
 public:
  // target must outlive the request (the connection keeps it).
  Request(Connection& conn, bhttp::verb method, std::string_view target)
      : conn_(conn), method_(method), target_(target) {}

  bhttp::verb method() const { return method_; }
  // The path as sent, before percent-decoding.
  std::string_view path() const;
  // The raw query text after "?", or empty.
  std::string_view query() const;
  const bhttp::fields& headers() const;
  // The first value of a header, if present.
  std::optional<std::string_view> header(bhttp::field f) const;
  std::optional<std::string_view> header(std::string_view name) const;

  // Raw captures of the matched route's {segments}, in order.
  std::vector<std::string_view> params;
  // The matched route's pattern ("/chunks/{hash}"), for metrics; empty when none matched.
  std::string_view route;
  // The user whose bearer token was accepted (API routes).
  std::string username;
  // What that token may do (API routes).
  core::Access access;
  // The admin whose sign-in cookie was accepted (guarded admin pages).
  std::string admin_user;
  // The form token that posts of that admin's session must carry (guarded admin pages).
  std::string admin_csrf;
  // The peer of the connection: a client, or a proxy in front of the server.
  boost::asio::ip::address remote_address;

  // Reads the whole body under the route's limit. On failure returns the reply to send
  // (413 over the limit, 400 when the body cannot be read).
  boost::asio::awaitable<std::optional<Response>> read_body(std::string& out);

  // Reads the next part of the body into `into`, filling it unless the body ends first;
  // returns how many bytes, 0 once the body has been read. Only one part at a time counts
  // against the server's memory budget. Fails as read_body does (413 over the route's limit,
  // 400 when the body cannot be read). Do not mix with read_body on one request.
  boost::asio::awaitable<std::expected<std::size_t, Response>> read_body_part(std::span<char> into);
  // Adds bytes to what the request holds of the server's memory budget, for working memory a
  // handler is about to spend beside the body; held until the reply has been sent. On failure
  // returns the reply to send (503 when no room came in time, 413 when it can never fit).
  boost::asio::awaitable<std::optional<Response>> lease(std::uint64_t bytes);
  // Leases the body from the small budget of routes that need no credentials (set by the router).
  void use_anonymous_budget();
  // True once the body has been read to its end (at once for a request without one).
  bool body_done() const;
  // The body's declared length; nothing for a chunked body.
  std::optional<std::uint64_t> body_length() const;

  // Completes when the client has closed the connection (or it failed), or when cancelled.
  // Meant to be raced against a long wait once the body has been read.
  boost::asio::awaitable<void> peer_closed();

  // Set by the router from the matched route.
  std::uint64_t body_limit = 2097152;

 private:
  Connection& conn_;
  bhttp::verb method_;
  std::string_view target_;
};

}  // namespace server::http
