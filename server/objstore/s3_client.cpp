#include "server/objstore/s3_client.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "server/objstore/xml.hpp"

namespace objstore {

namespace {

// SHA-256 of the empty body, the payload hash of every request without one.
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string digest(const EVP_MD* md, const void* data, std::size_t len) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data, len, out, &n, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::string sha256_hex(std::string_view body) {
  if (body.empty()) return std::string(kEmptySha256);
  return hex(digest(EVP_sha256(), body.data(), body.size()));
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// libcurl's global state, set up once before the first handle.
bool curl_ready() {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  return global == CURLE_OK;
}

// Transport failures that a second try may not meet: the connection was refused, reset, cut
// short or timed out.
bool transient(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

core::Error store_error(int code, std::string message) {
  core::Error e;
  e.code = code;
  e.message = std::move(message);
  return e;
}

// The body being uploaded, read by libcurl and rewound when it sends the request again.
struct Upload {
  std::string_view body;
  std::size_t sent = 0;
};

std::size_t read_body(char* out, std::size_t size, std::size_t nmemb, void* user) {
  auto* up = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * nmemb, up->body.size() - up->sent);
  std::copy_n(up->body.data() + up->sent, n, out);
  up->sent += n;
  return n;
}

int seek_body(void* user, curl_off_t offset, int origin) {
  auto* up = static_cast<Upload*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > up->body.size())
    return CURL_SEEKFUNC_CANTSEEK;
  up->sent = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Where a reply's body goes, and who is asked before a successful GET's body is held.
struct Sink {
  CURL* handle = nullptr;
  std::string* body = nullptr;
  const std::function<bool(std::uint64_t)>* before_body = nullptr;
  bool asked = false;
  // A GET streamed to its caller: a 200's body goes there instead of into body.
  const std::function<bool(std::optional<std::uint64_t>)>* start = nullptr;
  const std::function<bool(std::string_view)>* part = nullptr;
  bool streaming = false;
  bool refused = false;  // start or part said stop
};

std::size_t write_body(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (!sink->asked) {
    sink->asked = true;
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (status == 200 && sink->start != nullptr) {
      sink->streaming = true;
      if (!(*sink->start)(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt)) {
        sink->refused = true;
        return 0;
      }
    } else if (status == 200 && length >= 0) {
      // Refused: returning less than given ends the transfer with a write error.
      if (sink->before_body != nullptr && *sink->before_body && !(*sink->before_body)(static_cast<std::uint64_t>(length)))
        return 0;
      sink->body->reserve(static_cast<std::size_t>(length));
    }
  }
  if (sink->streaming) {
    if (!(*sink->part)(std::string_view(data, size * nmemb))) {
      sink->refused = true;
      return 0;
    }
    return size * nmemb;
  }
  sink->body->append(data, size * nmemb);
  return size * nmemb;
}

using SList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

struct S3Client::Request {
  Op op = Op::get;             // what it is counted as
  const char* method = "GET";  // GET, PUT or POST
  std::string url;
  std::string_view body;
  std::vector<std::string> headers;  // beyond x-amz-content-sha256 and the session token
  std::string what;                  // "PUT key", the head of every error text
  bool retry_conflict = false;       // a 409 is a concurrent conditional write: try again
  const std::function<bool(std::uint64_t)>* before_body = nullptr;  // see S3Client::get
  const std::function<bool(std::optional<std::uint64_t>)>* start = nullptr;  // see S3Client::get_to
  const std::function<bool(std::string_view)>* part = nullptr;
};

struct S3Client::Reply {
  long status = 0;
  std::string body;
  bool streamed = false;  // a 200's body went to the request's part
};

// Idle easy handles; each keeps its connections alive between the requests that borrow it.
class S3Client::HandlePool {
 public:
  explicit HandlePool(std::size_t max_idle) : max_idle_(max_idle) {}
  ~HandlePool() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // Returns an idle handle or a new one; nullptr when libcurl cannot make one.
  CURL* acquire() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_ready() ? curl_easy_init() : nullptr;
  }

  // Takes a handle back, options cleared but connections kept; closes it when enough are idle.
  void release(CURL* h) {
    curl_easy_reset(h);
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < max_idle_) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

 private:
  std::mutex mutex_;
  std::vector<CURL*> idle_;
  std::size_t max_idle_;
};

core::Result<Credentials> Credentials::from_env() {
  auto read = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
  };
  Credentials c{read("AWS_ACCESS_KEY_ID"), read("AWS_SECRET_ACCESS_KEY"), read("AWS_SESSION_TOKEN")};
  if (c.access_key.empty()) return std::unexpected(core::other_error("object store: AWS_ACCESS_KEY_ID is not set"));
  if (c.secret_key.empty())
    return std::unexpected(core::other_error("object store: AWS_SECRET_ACCESS_KEY is not set"));
  return c;
}

S3Client::S3Client(Location location, Credentials credentials, ClientOptions options)
    : location_(std::move(location)),
      credentials_(std::move(credentials)),
      options_(options),
      sigv4_("aws:amz:" + location_.region + ":s3"),
      pool_(std::make_unique<HandlePool>(options.max_idle_connections)) {}

S3Client::~S3Client() = default;

core::Result<S3Client::Reply> S3Client::perform(const Request& request) {
  SList headers(nullptr, &curl_slist_free_all);
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  // libcurl signs this header with the value given and would not compute it.
  // An unsigned payload only for PUTs: other requests' bodies are small, and the store checks
  // a DeleteObjects body against its signed hash.
  const bool unsigned_body = options_.unsigned_payload && std::string_view(request.method) == "PUT";
  bool ok = add(std::string("x-amz-content-sha256: ") + (unsigned_body ? "UNSIGNED-PAYLOAD" : sha256_hex(request.body)));
  if (!credentials_.session_token.empty()) ok = ok && add("x-amz-security-token: " + credentials_.session_token);
  for (const std::string& h : request.headers) ok = ok && add(h);
  if (!ok) return std::unexpected(store_error(ENOMEM, request.what + ": out of memory"));

  std::string last_error;
  for (int attempt = 1;; ++attempt) {
    CURL* h = pool_->acquire();
    if (h == nullptr) return std::unexpected(store_error(EIO, request.what + ": libcurl could not start"));
    Reply reply;
    Upload upload{request.body, 0};
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4_.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, credentials_.access_key.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, credentials_.secret_key.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    Sink sink{h, &reply.body, request.before_body, false, request.start, request.part, false, false};
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // Sends an upload's body at once instead of waiting for "100 Continue" first: the header
    // that would turn the wait off (an empty Expect:) would be signed but never sent.
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
    const std::string_view method = request.method;
    if (method == "PUT") {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_body);
      curl_easy_setopt(h, CURLOPT_READDATA, &upload);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &seek_body);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &upload);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    sent_[static_cast<int>(request.op)].fetch_add(1, std::memory_order_relaxed);
    const CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.streamed = sink.streaming;
    pool_->release(h);

    bool again = false;
    if (rc == CURLE_WRITE_ERROR && sink.refused)
      return std::unexpected(store_error(ECANCELED, request.what + ": stopped by its reader"));
    if (rc == CURLE_WRITE_ERROR && sink.asked && request.before_body != nullptr)
      return std::unexpected(store_error(ENOMEM, request.what + ": refused before its body"));
    if (rc != CURLE_OK) {
      last_error = request.what + ": " + (error[0] != '\0' ? error : curl_easy_strerror(rc));
      if (!transient(rc)) return std::unexpected(store_error(EIO, last_error));
      again = true;
    } else if ((reply.status >= 500 && reply.status != 501) || (reply.status == 409 && request.retry_conflict)) {
      // 501 says what the store cannot do; asking again would not change it.
      again = true;
    }
    if (!again || attempt >= options_.max_attempts) {
      if (rc != CURLE_OK) return std::unexpected(store_error(EIO, last_error));
      return reply;
    }
    // Full jitter: a random wait up to the doubled backoff, so retrying clients spread out.
    const auto ceiling =
        std::min<std::int64_t>(options_.max_delay.count(), options_.base_delay.count() << std::min(attempt - 1, 20));
    thread_local std::mt19937_64 random(std::random_device{}());
    std::uniform_int_distribution<std::int64_t> pick(0, std::max<std::int64_t>(ceiling, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(random)));
  }
}

namespace {

// The error of a reply the operation did not expect.
core::Error reply_error(const std::string& what, long status, std::string_view body) {
  std::string text = error_text(body);
  if (text.empty()) text = "HTTP " + std::to_string(status);
  // Only a missing key is "missing": a missing bucket must not read as an absent object.
  int code = EIO;
  if (status == 404 && (text == "NoSuchKey" || text.starts_with("NoSuchKey: "))) code = ENOENT;
  else if (status == 403) code = EACCES;
  return store_error(code, what + ": " + text);
}

}  // namespace

core::Result<PutOutcome> S3Client::put(std::string_view key, std::string_view bytes, bool if_absent) {
  const bool conditional = if_absent && !conditional_put_unsupported_.load(std::memory_order_relaxed);
  Request req{Op::put, "PUT", location_.object_url(key), bytes, {}, "PUT " + std::string(key), conditional, nullptr};
  if (conditional) req.headers.emplace_back("If-None-Match: *");
  auto reply = perform(req);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 200) return PutOutcome::created;
  if (conditional && reply->status == 412) return PutOutcome::existed;
  if (conditional && reply->status == 501) {
    // The store cannot write conditionally; the bytes of a key never differ, so overwriting is
    // safe, and asking again on every PUT would only double the requests.
    conditional_put_unsupported_.store(true, std::memory_order_relaxed);
    return put(key, bytes, false);
  }
  return std::unexpected(reply_error(req.what, reply->status, reply->body));
}

core::Result<PutOutcome> S3Client::put(std::string_view key, std::span<const std::uint8_t> bytes, bool if_absent) {
  return put(key, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), if_absent);
}

core::Result<std::string> S3Client::get(std::string_view key, const std::function<bool(std::uint64_t)>& before_body) {
  Request req{Op::get, "GET", location_.object_url(key), {}, {}, "GET " + std::string(key), false, &before_body};
  auto reply = perform(req);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 200) return std::move(reply->body);
  return std::unexpected(reply_error(req.what, reply->status, reply->body));
}

core::Result<void> S3Client::get_to(std::string_view key,
                                    const std::function<bool(std::optional<std::uint64_t>)>& start,
                                    const std::function<bool(std::string_view)>& part) {
  Request req{Op::get, "GET", location_.object_url(key), {}, {}, "GET " + std::string(key), false, nullptr, &start, &part};
  auto reply = perform(req);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 200) {
    // An empty object sends no body, so nothing was started yet.
    if (!reply->streamed && !start(0)) return std::unexpected(store_error(ECANCELED, req.what + ": stopped by its reader"));
    return {};
  }
  return std::unexpected(reply_error(req.what, reply->status, reply->body));
}

core::Result<std::vector<RemoveFailure>> S3Client::remove(std::span<const std::string> keys) {
  std::vector<RemoveFailure> failures;
  for (std::size_t start = 0; start < keys.size(); start += kMaxDeleteKeys) {
    const auto batch = keys.subspan(start, std::min(kMaxDeleteKeys, keys.size() - start));
    // Quiet: the reply names only the keys that could not be deleted.
    std::string body = R"(<?xml version="1.0" encoding="UTF-8"?><Delete xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Quiet>true</Quiet>)";
    for (const std::string& k : batch) body += "<Object><Key>" + xml_escape(k) + "</Key></Object>";
    body += "</Delete>";
    Request req{Op::remove, "POST", location_.base_url + "/?delete=", body, {}, "", false, nullptr};
    req.what = "DELETE " + batch.front() + (batch.size() > 1 ? " and " + std::to_string(batch.size() - 1) + " more" : "");
    // The store refuses a multi-object delete without the body's MD5.
    req.headers.push_back("Content-MD5: " + base64(digest(EVP_md5(), body.data(), body.size())));
    req.headers.emplace_back("Content-Type: application/xml");
    auto reply = perform(req);
    if (!reply) return std::unexpected(reply.error());
    if (reply->status != 200) return std::unexpected(reply_error(req.what, reply->status, reply->body));
    auto doc = parse_xml(reply->body);
    if (!doc || doc->name != "DeleteResult")
      return std::unexpected(store_error(EIO, req.what + ": unreadable reply: " + (doc ? "<" + doc->name + ">" : doc.error())));
    for (const XmlElement& e : doc->children) {
      if (e.name != "Error") continue;
      // Deleting what is gone already is what was asked for.
      if (e.child_text("Code") == "NoSuchKey") continue;
      failures.push_back({std::string(e.child_text("Key")), std::string(e.child_text("Code")),
                          std::string(e.child_text("Message"))});
    }
  }
  return failures;
}

core::Result<void> S3Client::list(std::string_view prefix, const std::function<bool(const ObjectInfo&)>& visit) {
  const std::string what = "LIST " + std::string(prefix);
  std::string token;
  for (;;) {
    // Parameters in sorted order, encoded: libcurl signs the query as it is written.
    std::string query;
    if (!token.empty()) query += "continuation-token=" + uri_encode(token, false) + "&";
    query += "list-type=2&prefix=" + uri_encode(prefix, false);
    Request req{Op::list, "GET", location_.base_url + "/?" + query, {}, {}, what, false, nullptr};
    auto reply = perform(req);
    if (!reply) return std::unexpected(reply.error());
    if (reply->status != 200) return std::unexpected(reply_error(what, reply->status, reply->body));
    auto doc = parse_xml(reply->body);
    if (!doc || doc->name != "ListBucketResult")
      return std::unexpected(store_error(EIO, what + ": unreadable reply: " + (doc ? "<" + doc->name + ">" : doc.error())));
    for (const XmlElement& e : doc->children) {
      if (e.name != "Contents") continue;
      ObjectInfo info;
      info.key = e.child_text("Key");
      const std::string_view size = e.child_text("Size");
      const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), info.size);
      if (info.key.empty() || size.empty() || ec != std::errc() || end != size.data() + size.size())
        return std::unexpected(store_error(EIO, what + ": unreadable reply: an entry without a key or size"));
      auto when = parse_time(e.child_text("LastModified"));
      if (!when) return std::unexpected(store_error(EIO, what + ": unreadable reply: " + when.error()));
      info.last_modified = *when;
      if (!visit(info)) return {};
    }
    if (doc->child_text("IsTruncated") != "true") return {};
    token = doc->child_text("NextContinuationToken");
    if (token.empty())
      return std::unexpected(store_error(EIO, what + ": unreadable reply: a truncated page without a continuation token"));
  }
}

RequestCounts S3Client::requests() const noexcept {
  auto n = [&](Op op) { return sent_[static_cast<int>(op)].load(std::memory_order_relaxed); };
  return RequestCounts{n(Op::get), n(Op::put), n(Op::remove), n(Op::list)};
}

std::string error_text(std::string_view body) {
  auto doc = parse_xml(body);
  if (!doc || doc->name != "Error") return {};
  std::string text(doc->child_text("Code"));
  if (text.empty()) return {};
  if (const std::string_view message = doc->child_text("Message"); !message.empty()) {
    text += ": ";
    text += message;
  }
  return text;
}

std::expected<std::int64_t, std::string> parse_time(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, then optional fraction, then Z.
  auto bad = [&] { return std::unexpected("bad time \"" + std::string(text) + "\""); };
  if (text.size() < 20 || text.back() != 'Z') return bad();
  const std::string_view fixed = text.substr(0, 19);
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = fixed[i] >= '0' && fixed[i] <= '9';
    if (kShape[i] == 'd' ? !digit : fixed[i] != kShape[i]) return bad();
  }
  const std::string_view rest = text.substr(19, text.size() - 20);
  if (!rest.empty()) {
    if (rest.size() < 2 || rest[0] != '.') return bad();
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return bad();
    }
  }
  auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    std::from_chars(fixed.data() + at, fixed.data() + at + len, v);
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return bad();
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace objstore
