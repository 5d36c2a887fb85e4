/*
 * Runs a loopback HTTP listener on its own thread. It reads each request up to its Content-Length,
 * answers with a fixed status, closes the connection and records the head and body. The
 * constructor binds to a kernel-chosen port and starts serve(), and the destructor sets stop_ and
 * joins. received_ is shared under mu_, and cv_ wakes wait_for as each request is recorded.
 */
#include "webhook_receiver.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace e2e {

WebhookReceiver::WebhookReceiver(unsigned status) : status_(status) {
  // The port is left at 0, so the kernel picks a free one, which getsockname reads back.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("webhook receiver: bind failed");
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

WebhookReceiver::~WebhookReceiver() {
  // serve polls with a 50 ms timeout, so it notices stop_ within about that long.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string WebhookReceiver::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }

std::vector<ReceivedRequest> WebhookReceiver::wait_for(std::size_t n) {
  std::unique_lock lock(mu_);
  // Also returns on timeout with fewer than n entries, so callers must check the size.
  cv_.wait_for(lock, std::chrono::seconds(20), [&] { return received_.size() >= n; });
  return received_;
}

std::vector<ReceivedRequest> WebhookReceiver::received() {
  std::lock_guard lock(mu_);
  return received_;
}

void WebhookReceiver::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string data;
    char buf[4096];
    // Stays npos until the header end is seen, then becomes header plus body length. For example,
    // a header end at 100 with Content-Length 12 gives 116.
    std::size_t need = std::string::npos;
    while (data.size() < need) {
      pollfd q{fd, POLLIN, 0};
      // Five seconds of silence or a closed connection ends the read with whatever has arrived.
      if (::poll(&q, 1, 5000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      auto end = data.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        std::size_t length = 0;
        std::string head = data.substr(0, end);
        std::string lower = head;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto cl = lower.find("content-length:");
        // 15 is the length of "content-length:". The number is read from the original head at the
        // same offset.
        if (cl != std::string::npos) length = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
        need = end + 4 + length;
      }
    }
    auto end = data.find("\r\n\r\n");
    std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
    // A request without a complete header is answered but not recorded.
    if (end == std::string::npos) continue;
    {
      std::lock_guard lock(mu_);
      received_.push_back({data.substr(0, end), data.substr(end + 4)});
    }
    cv_.notify_all();
  }
}

}  // namespace e2e
