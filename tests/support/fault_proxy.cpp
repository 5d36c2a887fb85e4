#include "tests/support/fault_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelvo::test {

namespace {

// Loops until every byte is sent and retries on EINTR. MSG_NOSIGNAL turns a closed peer into a
// false return instead of a SIGPIPE; a send of 0 or an error also returns false.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one request (head and a Content-Length body) from fd into out, after what buf held
// over from the last one. False at the end of the connection or on a malformed request.
bool read_request(int fd, std::string& buf, std::string& out) {
  std::size_t head_end;
  // Reads until the buffer holds a full head ending in an empty line. Bytes that arrive past it
  // stay in buf for the body or the next request.
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  head_end += 4;
  std::size_t length = 0;
  std::size_t at = 0;
  // Visits the start of each header line, stopping before the final empty line, and matches the
  // name case-insensitively. For PUT /k HTTP/1.1 CRLF Content-Length: 7 CRLF CRLF, length becomes
  // 7, because stoull skips the space after the colon.
  while ((at = buf.find("\r\n", at)) != std::string::npos && at < head_end - 2) {
    at += 2;
    constexpr std::string_view kName = "content-length:";
    if (strncasecmp(buf.c_str() + at, kName.data(), kName.size()) == 0)
      length = std::stoull(buf.substr(at + kName.size(), buf.find("\r\n", at) - at - kName.size()));
  }
  while (buf.size() < head_end + length) {
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  // Hands out exactly one request and leaves any pipelined bytes in buf for the next call.
  out = buf.substr(0, head_end + length);
  buf.erase(0, head_end + length);
  return true;
}

// Builds an S3-style XML error reply with an exact Content-Length, so the client can read all of
// it and keep using the connection.
std::string error_reply(int status, std::string_view reason, std::string_view code, std::string_view message) {
  const std::string body = std::string(R"(<?xml version="1.0" encoding="UTF-8"?><Error><Code>)") + std::string(code) +
                           "</Code><Message>" + std::string(message) + "</Message></Error>";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Returns a connected loopback socket, or -1 after closing the socket when the connect fails.
int connect_local(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

FaultProxy::FaultProxy(std::uint16_t upstream_port) : upstream_port_(upstream_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("proxy: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port, which getsockname then reads back into port_. Any
  // failure closes the socket and throws.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("proxy: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FaultProxy::~FaultProxy() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Wakes the acceptor and every connection blocked in a read.
    ::shutdown(listen_fd_, SHUT_RDWR);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes any worker stalled in pause() at once, instead of after its five seconds.
  stopped_.notify_all();
  // The acceptor is the only thread that adds to workers_, so once it has ended the list can be
  // walked without the lock.
  acceptor_.join();
  // No new workers after the acceptor ended.
  for (std::thread& t : workers_) t.join();
  ::close(listen_fd_);
}

// Replaces whatever faults were left: the next `times` requests, on any connection, each get this
// fault.
void FaultProxy::inject(Fault fault, int times) {
  std::lock_guard lock(mutex_);
  fault_ = fault;
  fault_times_ = times;
}

// Claims one fault under the lock, so concurrent workers each take a distinct one; returns false
// once the count runs out.
bool FaultProxy::take_fault(Fault& fault) {
  std::lock_guard lock(mutex_);
  if (fault_times_ <= 0) return false;
  --fault_times_;
  fault = fault_;
  return true;
}

void FaultProxy::pause(int ms) {
  std::unique_lock lock(mutex_);
  // Waits up to ms, returning early when stopping_ is set.
  stopped_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

void FaultProxy::accept_loop() {
  for (;;) {
    // accept4 blocks outside the lock. The stopping_ check then runs under the same lock the
    // destructor uses, so a connection accepted during shutdown is closed rather than served, and
    // a failed accept is simply tried again.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FaultProxy::serve(int fd) {
  std::string buf;
  std::string request;
  bool keep = true;
  // One request per pass. With no fault left, the request is forwarded and the loop ends; a fault
  // reply may keep the connection open for the next request.
  while (keep && read_request(fd, buf, request)) {
    ++requests_;
    Fault fault;
    if (!take_fault(fault)) {
      // Upstream on a connection that closes after its reply, which then ends this one too.
      const int up = connect_local(upstream_port_);
      {
        std::lock_guard lock(mutex_);
        // up is listed for the destructor's sweep. If stopping_ is already set, that sweep may
        // have passed, so up is shut down here instead.
        if (up >= 0) open_fds_.push_back(up);
        if (stopping_ && up >= 0) ::shutdown(up, SHUT_RDWR);
      }
      // read_request only returns a head ending in an empty line, so the first CRLF is found and
      // the new header goes right after the request line.
      const std::size_t line_end = request.find("\r\n") + 2;
      request.insert(line_end, "Connection: close\r\n");
      // The half-close ends the upstream connection as soon as the reply is written.
      if (up >= 0 && send_all(up, request) && ::shutdown(up, SHUT_WR) == 0) {
        char chunk[65536];
        ssize_t n;
        // Relays the reply in pieces until upstream closes it, which Connection: close and the
        // half-close bring about, or until the client stops accepting data.
        while ((n = ::recv(up, chunk, sizeof chunk, 0)) > 0 &&
               send_all(fd, std::string_view(chunk, static_cast<std::size_t>(n)))) {
        }
      }
      if (up >= 0) {
        std::lock_guard lock(mutex_);
        std::erase(open_fds_, up);
        ::close(up);
      }
      // The client connection ends after one forwarded reply, so a client reusing it has to
      // reconnect for its next request.
      break;
    }
    ++faults_served_;
    switch (fault) {
      case Fault::slow_down:
        // keep stays true unless the send failed, so later requests on this connection are still
        // served.
        keep = send_all(fd, error_reply(503, "Slow Down", "SlowDown", "Please reduce your request rate."));
        break;
      case Fault::not_implemented:
        keep = send_all(fd, error_reply(501, "Not Implemented", "NotImplemented",
                                        "A header you provided implies functionality that is not implemented"));
        break;
      case Fault::reset: {
        // Closing with a zero linger time sends a reset instead of an orderly end.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        // keep false ends the loop, and the close below then sends the reset.
        keep = false;
        break;
      }
      case Fault::stall:
        // Holds the request unanswered for up to five seconds, less if the proxy is being
        // destroyed, then closes without replying.
        pause(5000);
        keep = false;
        break;
    }
  }
  // Drops fd from open_fds_ under the lock before closing it, so the destructor never shuts down a
  // descriptor number that is already closed and may have been reused.
  std::lock_guard lock(mutex_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

}  // namespace zelvo::test
