#include "server/activity/webhook.hpp"

#include <cstdio>
#include <memory>
#include <utility>

#include <curl/curl.h>

#include "core/api.hpp"

namespace server {

namespace {

// The reply body is of no interest; swallowing it keeps it off stdout.
std::size_t discard(char*, std::size_t size, std::size_t nmemb, void*) { return size * nmemb; }

void print_failure(std::string_view what) {
  std::string line = "webhook: ";
  line += what;
  line += '\n';
  // One write, so lines of concurrent failures do not interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// Sends one message on the worker's handle (which keeps the connection for the next one)
// and reports a failure on stderr.
void post_one(CURL* h, const std::string& url, std::string_view text) {
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "content-type: application/json"), &curl_slist_free_all);
  const std::string body = webhook_body(text);
  char error[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  // 400-599 counts as a failed request.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  // Worker threads must not take signals for DNS timeouts.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A receiver that never answers holds a worker only this long.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) print_failure(error[0] != '\0' ? error : curl_easy_strerror(rc));
  // Neither may be used once this frame is gone.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
}

}  // namespace

std::string escape_chat_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string webhook_body(std::string_view text) {
  const std::string escaped = escape_chat_text(text);
  std::string out = "{\"content\":";
  core::write_json_string(out, escaped);
  out += ",\"text\":";
  core::write_json_string(out, escaped);
  out += '}';
  return out;
}

WebhookClient::WebhookClient(std::optional<std::string> url, std::size_t max_queued, std::size_t workers)
    : url_(std::move(url)), max_queued_(max_queued) {
  if (!url_) return;
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

WebhookClient::~WebhookClient() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

bool WebhookClient::post(std::string text) {
  if (!url_) return false;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() < max_queued_) {
      queue_.push_back(std::move(text));
      wake_.notify_one();
      return true;
    }
  }
  print_failure("queue full");
  return false;
}

void WebhookClient::work() {
  // curl_global_init is not thread-safe on every build; a function-local static runs it once.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  CurlHandle curl(global == CURLE_OK ? curl_easy_init() : nullptr, &curl_easy_cleanup);
  for (;;) {
    std::string text;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      text = std::move(queue_.front());
      queue_.pop_front();
    }
    if (global != CURLE_OK)
      print_failure(curl_easy_strerror(global));
    else if (!curl)
      print_failure("cannot create an HTTP client handle");
    else
      post_one(curl.get(), *url_, text);
  }
}

}  // namespace server
