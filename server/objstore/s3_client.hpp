#pragma once
// S3Client: the requests of an S3-compatible object store, over libcurl.
//
// The layer under the content store: it puts, gets, deletes and lists objects by key in the
// bucket of a Location, and knows nothing of chunks or manifests. Requests are signed with
// SigV4 by libcurl (CURLOPT_AWS_SIGV4) with credentials taken from the environment only
// (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN), which are never printed and
// never part of an error text. Every request carries x-amz-content-sha256 with the SHA-256 of
// its body (libcurl signs the value it is given but does not compute it).
//
// Failures that may pass (5xx, 503 SlowDown, a reset or timed-out connection, and 409 on a
// conditional PUT) are retried with exponential backoff and full jitter, a bounded number of
// times. Then the error's text is the store's own (Code and Message of its XML error body, or
// libcurl's text) after the operation and key: "PUT objects/ab/...: SlowDown: Please reduce your
// request rate". Its code says what a caller may decide on: ENOENT for a missing key, EACCES
// for a refused one (403), EIO for everything else.
//
// Thread safety: every operation may run on any number of threads at once. Connections are
// kept alive in a pool of libcurl handles, so requests after the first reuse them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "server/objstore/location.hpp"

namespace objstore {

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // empty unless temporary credentials

  // Reads AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN. Fails, naming the
  // missing variable, when either of the first two is unset or empty.
  static core::Result<Credentials> from_env();
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{5'000};
  // For a whole request, body included: a stalled store ends in an error, not a hang.
  std::chrono::milliseconds total_timeout{120'000};
  int max_attempts = 5;  // tries of one request, the first included
  std::chrono::milliseconds base_delay{100};  // backoff before the second try, doubled after
  std::chrono::milliseconds max_delay{5'000};  // cap of one backoff
  std::size_t max_idle_connections = 32;  // kept-alive handles beyond these are closed
  // PUTs signed with x-amz-content-sha256: UNSIGNED-PAYLOAD instead of the body's SHA-256:
  // over TLS the bytes are protected anyway, and the server has checked them already.
  bool unsigned_payload = false;
};

enum class PutOutcome { created, existed };

// One object of a listing.
struct ObjectInfo {
  std::string key;
  std::uint64_t size = 0;
  std::int64_t last_modified = 0;  // seconds since the Unix epoch
};

// A key DeleteObjects could not delete, with the store's reason.
struct RemoveFailure {
  std::string key;
  std::string code;
  std::string message;
};

// Keys per DeleteObjects request: the limit of S3.
inline constexpr std::size_t kMaxDeleteKeys = 1000;

// Requests sent to the store, by operation. Every try counts, retries included: the store
// bills each one. remove counts DeleteObjects requests, not keys.
struct RequestCounts {
  std::uint64_t get = 0, put = 0, remove = 0, list = 0;
};

class S3Client {
 public:
  S3Client(Location location, Credentials credentials, ClientOptions options = {});
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  const Location& location() const noexcept { return location_; }

  // Stores bytes under key. With if_absent the PUT carries If-None-Match: *, and returns existed
  // (writing nothing) when the key is already there; a store that does not support that (501)
  // gets plain PUTs from then on, which overwrite, and every success is then created. A retry
  // after a try the store completed unseen (a reset reply) reports existed.
  core::Result<PutOutcome> put(std::string_view key, std::span<const std::uint8_t> bytes, bool if_absent);
  core::Result<PutOutcome> put(std::string_view key, std::string_view bytes, bool if_absent);

  // Returns the object's bytes; an error with code ENOENT when the key does not exist. When
  // given, before_body is called with the object's length before its bytes are held (on a
  // retry, again); returning false ends the GET with an error of code ENOMEM.
  core::Result<std::string> get(std::string_view key, const std::function<bool(std::uint64_t)>& before_body = {});

  // Streams the object's bytes: start is called with the object's length (nullopt when the
  // store sent none) before its first byte, and again, from nothing, when the GET is tried
  // again; then part with each piece. Either returning false ends the GET with an error of
  // code ECANCELED. An error with code ENOENT when the key does not exist.
  core::Result<void> get_to(std::string_view key, const std::function<bool(std::optional<std::uint64_t>)>& start,
                            const std::function<bool(std::string_view)>& part);

  // Deletes the keys, kMaxDeleteKeys per request. A key that is already gone is deleted. Returns
  // the keys the store refused, each with its reason; an error when a request failed as a whole
  // (the keys of earlier requests are deleted then).
  core::Result<std::vector<RemoveFailure>> remove(std::span<const std::string> keys);

  // Calls visit for every object whose key begins with prefix, in key order, a page of up to
  // 1,000 keys per request. Stops early, successfully, when visit returns false.
  core::Result<void> list(std::string_view prefix, const std::function<bool(const ObjectInfo&)>& visit);

  // The requests sent so far by this client.
  RequestCounts requests() const noexcept;

 private:
  enum class Op { get, put, remove, list };
  struct Request;
  struct Reply;
  class HandlePool;

  // Performs a request with retries; reply.status is the last HTTP status (0 when none).
  core::Result<Reply> perform(const Request& request);

  Location location_;
  Credentials credentials_;
  ClientOptions options_;
  std::string sigv4_;  // "aws:amz:REGION:s3"
  std::unique_ptr<HandlePool> pool_;
  std::atomic<bool> conditional_put_unsupported_{false};
  std::atomic<std::uint64_t> sent_[4] = {};  // by Op
};

// Reads one S3 error body ("<Error><Code>..</Code><Message>..</Message></Error>") as
// "Code: Message" ("Code" when the message is empty); empty when the body is no such error.
std::string error_text(std::string_view body);

// Parses an ISO 8601 time as S3 writes it ("2024-05-01T12:00:00.000Z") into seconds since the
// Unix epoch.
std::expected<std::int64_t, std::string> parse_time(std::string_view text);

}  // namespace objstore
