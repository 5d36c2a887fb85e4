#pragma once
// A TCP proxy on 127.0.0.1 between a client and an HTTP server on 127.0.0.1, that answers
// requests with a fault instead of passing them on, a given number of times: a 503 SlowDown
// or 501 NotImplemented reply in the S3 error form, a reset connection, or a connection that
// says nothing for 5 s. Requests it passes on go upstream on a connection of their own, which
// closes after the reply. A thread accepts, one more serves each connection; the destructor
// ends and joins them all. Its methods may be called from any thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvo::test {

class FaultProxy {
 public:
  enum class Fault { slow_down, not_implemented, reset, stall };

  explicit FaultProxy(std::uint16_t upstream_port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::uint16_t port() const noexcept { return port_; }

  // The next `times` requests meet the fault instead of the server.
  void inject(Fault fault, int times);
  // Requests read so far, and those of them that met a fault.
  int requests() const noexcept { return requests_.load(); }
  int faults_served() const noexcept { return faults_served_.load(); }

 private:
  void accept_loop();
  void serve(int fd);
  // Returns the fault for the next request, if one is due.
  bool take_fault(Fault& fault);
  // Waits up to `ms` milliseconds or until the proxy stops.
  void pause(int ms);

  std::uint16_t upstream_port_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> faults_served_{0};

  std::mutex mutex_;  // guards what follows
  std::condition_variable stopped_;
  Fault fault_ = Fault::slow_down;
  int fault_times_ = 0;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace zelvo::test
