#pragma once
// A one-thread HTTP receiver on 127.0.0.1 that records every request it gets and answers
// with a fixed status; stands in for a chat webhook in tests.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

struct ReceivedRequest {
  std::string head;  // request line and headers, as received
  std::string body;
};

class WebhookReceiver {
 public:
  explicit WebhookReceiver(unsigned status = 200);
  WebhookReceiver(const WebhookReceiver&) = delete;
  WebhookReceiver& operator=(const WebhookReceiver&) = delete;
  ~WebhookReceiver();

  std::string url() const;
  // Waits (up to 20 s) until at least n requests arrived; returns all received so far.
  std::vector<ReceivedRequest> wait_for(std::size_t n);
  std::vector<ReceivedRequest> received();

 private:
  void serve();

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  unsigned status_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ReceivedRequest> received_;
  std::thread thread_;
};

}  // namespace e2e
