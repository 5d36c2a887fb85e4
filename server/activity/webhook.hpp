#pragma once
// The webhook client: chat messages wait on a bounded queue of their own and are posted by
// worker threads of their own, so a slow or stalled receiver never holds a request or a
// thread of the blocking pool. Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace server {

// Returns text with "&", "<" and ">" written as "&amp;", "&lt;" and "&gt;": Slack reads the
// bare characters as markup ("<!channel>" pings everyone, "<url|text>" is a link), and a name
// inside a message must not do either.
std::string escape_chat_text(std::string_view text);

// Returns the webhook body {"content":TEXT,"text":TEXT}, compact, TEXT being escape_chat_text
// of text written as a JSON string. Slack reads "text", Discord reads "content".
std::string webhook_body(std::string_view text);

class WebhookClient {
 public:
  static constexpr std::size_t kMaxQueued = 1000;
  static constexpr std::size_t kWorkers = 2;

  // Starts `workers` threads posting to url. Without a url nothing is ever sent and no
  // thread starts.
  explicit WebhookClient(std::optional<std::string> url, std::size_t max_queued = kMaxQueued,
                         std::size_t workers = kWorkers);
  WebhookClient(const WebhookClient&) = delete;
  WebhookClient& operator=(const WebhookClient&) = delete;
  // Posts what is still queued, then stops the workers.
  ~WebhookClient();

  // Queues text for posting and returns at once. Returns false if it was dropped: there is no
  // url, or max_queued messages are already waiting (then one "webhook: queue full" line goes
  // to stderr). A failed post prints one "webhook: " line with the HTTP client's error.
  bool post(std::string text);

 private:
  void work();

  const std::optional<std::string> url_;
  const std::size_t max_queued_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace server
