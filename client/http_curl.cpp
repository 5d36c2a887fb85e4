#ifndef _WIN32
// The libcurl side of Http.

#include <curl/curl.h>

#include "client/http.hpp"

namespace client {
namespace {

// Where a reply's body goes, and how much of it and of its header may come.
struct Sink {
  CURL* curl = nullptr;
  std::string* body = nullptr;
  std::uint64_t limit = 0;
  bool started = false;
  bool error_reply = false;
  bool too_long = false;
  std::uint64_t header_bytes = 0;
  bool header_too_long = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  auto& sink = *static_cast<Sink*>(out);
  const std::size_t len = size * n;
  std::string& body = *sink.body;
  if (!sink.started) {
    // The head is in: an error reply is held to the error texts' bound, and a declared length
    // past the bound fails before any of the body is read.
    sink.started = true;
    long status = 0;
    curl_easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &status);
    sink.error_reply = status < 200 || status >= 300;
    if (sink.error_reply) sink.limit = kJsonReplyLimit;
    curl_off_t declared = -1;
    curl_easy_getinfo(sink.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared > 0 && static_cast<std::uint64_t>(declared) > sink.limit) {
      sink.too_long = true;
      return 0;
    }
    // One buffer for the whole body, never copied as it grows: a body at the bound costs the
    // bound, not twice it. Pages are only taken as bytes arrive.
    body.reserve(static_cast<std::size_t>(declared >= 0 ? static_cast<std::uint64_t>(declared) : sink.limit));
  }
  if (body.size() + len > sink.limit) {
    sink.too_long = true;
    return 0;  // libcurl ends the transfer and closes the connection
  }
  body.append(data, len);
  return len;
}

std::size_t count_header(char*, std::size_t size, std::size_t n, void* out) {
  auto& sink = *static_cast<Sink*>(out);
  sink.header_bytes += size * n;
  if (sink.header_bytes > kReplyHeaderLimit) {
    sink.header_too_long = true;
    return 0;
  }
  return size * n;
}

}  // namespace

struct Http::Native {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;  // the fixed headers
};

void init_http() { curl_global_init(CURL_GLOBAL_DEFAULT); }

Http::Http(const Remote& remote) : remote_(remote), native_(std::make_unique<Native>()) {
  native_->curl = curl_easy_init();
  // Bodies go out at once, without waiting for a "100 Continue" first.
  native_->headers = curl_slist_append(native_->headers, "Expect:");
  if (!remote.token.empty())
    native_->headers = curl_slist_append(native_->headers, ("Authorization: Bearer " + remote.token).c_str());
}

Http::~Http() {
  curl_easy_cleanup(native_->curl);
  curl_slist_free_all(native_->headers);
}

core::Result<Reply> Http::send(std::string_view method, const std::string& target, std::string_view body,
                               std::string_view content_type, ReplyLimit limit) {
  CURL* h = native_->curl;
  if (h == nullptr) return std::unexpected(core::other_error("cannot start an HTTP client"));
  curl_easy_reset(h);  // keeps the open connection, drops the last request's options
  const std::string url = remote_.server + target;
  const std::string method_s(method);
  curl_slist* headers = native_->headers;
  std::string type_header;
  curl_slist* extra = nullptr;
  if (!content_type.empty()) {
    type_header = "Content-Type: " + std::string(content_type);
    // A private copy of the fixed list with the content type on the end.
    for (auto* p = headers; p != nullptr; p = p->next) extra = curl_slist_append(extra, p->data);
    extra = curl_slist_append(extra, type_header.c_str());
  }
  Reply reply;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, extra != nullptr ? extra : headers);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 20L);
  // A stalled transfer is a network error (and retried); a slow one is not.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  Sink sink{h, &reply.body, limit.bytes};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &count_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  if (method_s == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_s.c_str());
    if (method_s != "DELETE" || !body.empty()) {
      // Never a null pointer: libcurl would then read the body from standard input.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }
  const CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(extra);
  if (sink.too_long) return std::unexpected(reply_too_long(remote_, sink.error_reply, limit));
  if (sink.header_too_long) return std::unexpected(reply_header_too_long(remote_));
  if (rc != CURLE_OK) {
    return std::unexpected(core::other_error(remote_.server + ": " + (error[0] != '\0' ? error : curl_easy_strerror(rc))));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace client
#endif  // !_WIN32
