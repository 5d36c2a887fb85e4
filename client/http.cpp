/*
 * Holds the platform-neutral parts of the HTTP client: the texts of too-long reply errors, a
 * worker pool where each thread owns one connection, retries with growing jittered waits, and a
 * one-line description of a reply.
 */
#include "client/http.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "core/format.hpp"

namespace client {
namespace {

std::string bytes_text(std::uint64_t n) {
  std::string s = std::to_string(n) + " bytes";
  // 512 gives "512 bytes"; from 1024 up the fmt_bytes form follows in brackets.
  if (n >= 1024) s += " (" + core::fmt_bytes(n) + ")";
  return s;
}

}  // namespace

core::Error reply_too_long(const Remote& remote, bool error_reply, ReplyLimit limit) {
  // Non-2xx replies are held to kJsonReplyLimit whatever limit asked for, so the error names that
  // bound instead.
  const std::string bound = error_reply ? bytes_text(kJsonReplyLimit) + ", the most an error reply may be"
                                        : bytes_text(limit.bytes) + ", " + limit.what;
  return core::corrupt_error(remote.server + ": the reply is longer than " + bound);
}

core::Error reply_header_too_long(const Remote& remote) {
  return core::corrupt_error(remote.server + ": the reply's header is longer than " + bytes_text(kReplyHeaderLimit));
}

core::Result<void> for_each_with_connection(const Remote& remote, unsigned jobs, std::size_t count,
                                            const std::function<core::Result<void>(Http&, std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<core::Error> first;
  auto worker = [&] {
    // Each worker builds its own Http, so no connection is shared between threads.
    Http http(remote);
    while (!failed.load()) {
      const std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      if (auto r = work(http, i); !r) {
        std::lock_guard lock(mu);
        // Unlike parallel_for, keeps the first failure in time, not the lowest index.
        if (!first) first = std::move(r.error());
        failed = true;
      }
    }
  };
  // count 0 starts no threads and succeeds; the calling thread only waits.
  const std::size_t n = std::min<std::size_t>(std::max(jobs, 1u), count);
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < n; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  if (first) return std::unexpected(std::move(*first));
  return {};
}

core::Result<Reply> Http::send_retrying(std::string_view method, const std::string& target, std::string_view body,
                                        std::string_view content_type, ReplyLimit limit) {
  thread_local std::minstd_rand jitter(std::random_device{}());
  auto wait = std::chrono::milliseconds(250);
  for (int attempt = 0;; ++attempt) {
    auto r = send(method, target, body, content_type, limit);
    // Retries 5xx replies and failures not marked corrupt; other replies, 4xx included, and
    // corrupt errors such as a reply past its bound return at once.
    const bool transient = r ? r->status >= 500 : !r.error().corrupt;
    if (!transient || attempt >= remote_.retries) return r;
    // Jitter keeps parallel workers from retrying in lockstep.
    std::this_thread::sleep_for(wait + std::chrono::milliseconds(jitter() % (wait.count() / 4 + 1)));
    wait = std::min(wait * 2, std::chrono::milliseconds(8000));
  }
}

std::string url_encode(std::string_view s) { return core::percent_encode(s); }

std::string describe(const Reply& r) {
  // With no newline find gives npos and the whole body is kept.
  std::string text = r.body.substr(0, r.body.find('\n'));
  if (text.size() > 300) {
    std::size_t cut = 300;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    text = text.substr(0, cut) + "...";
  }
  std::string out = "HTTP " + std::to_string(r.status);
  if (!text.empty()) out += ": " + text;
  if (r.status == 401 && text.starts_with("missing or invalid token")) out += " (run zelvo login)";
  if (r.status == 403 && (text.starts_with("token role ") || text.starts_with("token not allowed for game ")))
    out += " (this token does not allow it: ask an admin for one that does)";
  return out;
}

}  // namespace client
