/*
 * Builds the short texts stored as event details and the chat messages for pushes and stream
 * moves, and delivers those messages to a webhook. App::log hands the event to the database inside
 * db.with. App::notify returns at once when no webhook is set; otherwise it queues a job on the
 * pool. That job builds a JSON body with webhook_body and posts it through curl in post_webhook,
 * printing any failure on stderr rather than returning it. Nothing here reports a delivery result
 * back to the caller.
 */
#include "server/api/activity.hpp"

#include <cstdio>
#include <memory>
#include <utility>

#include <curl/curl.h>

#include "core/api.hpp"
#include "core/format.hpp"
#include "server/app.hpp"
#include "server/db/events.hpp"

namespace server {

// A build pushed without a version is labelled "untagged" in both its detail and its message.
std::string push_label(std::optional<std::string_view> version) {
  return version ? std::string(*version) : std::string("untagged");
}

std::string push_detail(std::string_view label, std::uint64_t size, std::uint64_t files,
                        std::string_view platform) {
  std::string s = "pushed ";
  s += label;
  s += " (";
  s += core::fmt_bytes(size);
  s += ", ";
  s += std::to_string(files);
  s += " files) for ";
  s += platform;
  return s;
}

std::string push_message(std::string_view user, std::string_view game, std::string_view platform,
                         std::string_view label, std::uint64_t size) {
  std::string s = "\U0001F4E6 ";
  s += user;
  s += " pushed ";
  s += game;
  s += '/';
  s += platform;
  s += ' ';
  s += label;
  s += " (";
  s += core::fmt_bytes(size);
  s += ')';
  return s;
}

std::string fetch_detail(const core::ChunkHash& id) { return "fetched " + id.to_hex(); }

// Without a version the label is the first 10 hex digits of the build id, so messages stay short.
std::string stream_label(std::optional<std::string_view> version, const core::ChunkHash& id) {
  if (version) return std::string(*version);
  return id.to_hex().substr(0, 10);
}

std::string stream_detail(std::string_view name, std::string_view platform,
                          const core::ChunkHash& id) {
  std::string s(name);
  s += '/';
  s += platform;
  s += " -> ";
  s += id.to_hex();
  return s;
}

std::string stream_message(std::string_view user, std::string_view game, std::string_view name,
                           std::string_view platform, std::string_view label) {
  std::string s = "\U0001F500 ";
  s += user;
  s += " advanced ";
  s += game;
  s += '/';
  s += name;
  s += '/';
  s += platform;
  s += " \u2192 ";
  s += label;
  return s;
}

std::string describe_detail(std::string_view name) { return "described " + std::string(name); }

std::string stream_removed_detail(std::string_view name, std::string_view platform) {
  std::string s = "removed ";
  s += name;
  s += '/';
  s += platform;
  return s;
}

// Only the flags actually given are named, in the order broken, pinned, note. For example,
// broken=true, pinned absent and a note given yields "<hex>: broken, note"; with nothing given the
// text ends in ": ".
std::string flag_detail(const core::ChunkHash& id, std::optional<bool> broken,
                        std::optional<bool> pinned, bool note_given) {
  std::string s = id.to_hex() + ": ";
  bool first = true;
  auto word = [&](std::string_view w) {
    if (!first) s += ", ";
    s += w;
    first = false;
  };
  if (broken) word(*broken ? "broken" : "ok");
  if (pinned) word(*pinned ? "pinned" : "unpinned");
  if (note_given) word("note");
  return s;
}

std::string admin_flag_detail(const core::ChunkHash& id, std::string_view action) {
  std::string s = id.to_hex() + ": ";
  s += action;
  return s;
}

std::string token_created_detail(std::string_view name, bool is_admin) {
  std::string s = is_admin ? "created an admin token for " : "created a normal token for ";
  s += name;
  return s;
}

std::string token_revoked_detail(std::string_view name) {
  return "revoked all tokens of " + std::string(name);
}

// gc_detail(3, 40, n) reads "removed 3 builds, 40 chunks (" followed by fmt_bytes of n and ")".
std::string gc_detail(std::uint64_t builds, std::uint64_t chunks, std::uint64_t bytes) {
  return "removed " + std::to_string(builds) + " builds, " + std::to_string(chunks) +
         " chunks (" + core::fmt_bytes(bytes) + ")";
}

// The same text is written under both keys, so one body serves either service.
std::string webhook_body(std::string_view text) {
  // Slack reads "text", Discord reads "content".
  std::string out = "{\"content\":";
  core::write_json_string(out, text);
  out += ",\"text\":";
  core::write_json_string(out, text);
  out += '}';
  return out;
}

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

// Sends one message and reports a failure on stderr; runs on a pool thread.
void post_webhook(const std::string& url, std::string_view text) {
  // curl_global_init is not thread-safe on every build; a function-local static runs it once.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  // The static keeps its first result, so a failed global init also fails every later message,
  // each with the same error.
  if (global != CURLE_OK) {
    print_failure(curl_easy_strerror(global));
    return;
  }
  // Both the handle and the header list are freed by their unique_ptrs on every return path,
  // including the early ones.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    print_failure("cannot create an HTTP client handle");
    return;
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "content-type: application/json"), &curl_slist_free_all);
  // body and error are locals that outlive curl_easy_perform, which reads the post data and fills
  // the error buffer during the call.
  const std::string body = webhook_body(text);
  char error[CURL_ERROR_SIZE] = {};

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Only http and https are allowed, so a webhook URL with any other scheme fails instead of being
  // fetched.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  // 400-599 counts as a failed request.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  // Pool threads must not take signals for DNS timeouts.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Without limits a webhook that never answers would hold a pool thread per message.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);

  const CURLcode rc = curl_easy_perform(h);
  // The error buffer carries curl's specific reason when it was filled; otherwise the code's
  // generic text is printed.
  if (rc != CURLE_OK) print_failure(error[0] != '\0' ? error : curl_easy_strerror(rc));
}

}  // namespace

// The result of add_event is discarded on purpose, so a failed insert leaves no trace in the
// reply.
void App::log(std::string_view who, std::string_view action, std::optional<std::string_view> game,
              std::string_view detail) {
  // A lost event must never fail the request that caused it.
  db.with([&](db::Connection& c) { (void)db::add_event(c, who, action, game, detail); });
}

void App::notify(std::string text) {
  if (!webhook) return;
  // url and text are captured by value, so the job owns its own copies after notify returns. When
  // the pool refuses the job, only a line on stderr records the lost message.
  pool.submit([url = *webhook, text = std::move(text)](bool refused) {
    if (refused)
      print_failure("no thread to deliver the message");
    else
      post_webhook(url, text);
  });
}

}  // namespace server
