#pragma once
// ConnectionSlots: the server-wide count of open connections and the queue of idle ones, so
// that an acceptor at the limit closes the oldest idle keep-alive connection instead of
// running the process out of descriptors, and a graceful stop can close every idle one; also
// how many connections each client address holds, so one client cannot take them all.
// Thread-safe: the connections of every event loop share one.

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>

#include <boost/asio/ip/address.hpp>

namespace server::http {

class ConnectionSlots {
 public:
  // max_per_peer 0: no limit per address.
  explicit ConnectionSlots(std::size_t max_connections, std::size_t max_per_peer = 0)
      : max_(max_connections), max_per_peer_(max_per_peer) {}
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

 private:
  struct Entry {
    std::function<void()> close;
    bool evicted = false;  // moved to gone_, its close already called
  };

 public:
  // A connection's place in the idle queue, from idle() until busy().
  using Ticket = std::list<Entry>::iterator;

  // Returns true if another connection may be accepted now.
  bool has_room() const;
  // Asks the connection idle for longest to close and forgets it; false when none is idle.
  // The close function runs on the caller's thread and must hand over to the connection's.
  bool evict_oldest_idle();

  // Counts a connection in and out.
  void opened();
  void closed();
  // Queues a connection that waits for its next request; close() ends it when evicted.
  // While draining it is evicted at once: close() runs before idle() returns.
  Ticket idle(std::function<void()> close);
  // Takes a connection off the idle queue (or forgets its eviction).
  void busy(Ticket ticket);

  // Starts a graceful stop: evicts every idle connection, and from now on every one that
  // becomes idle. Connections busy with a request finish it.
  void drain();
  // True once drain() has been called: replies should close their connection.
  bool draining() const;

  // Counts a connection of client; false, counting nothing, when that address holds
  // max_per_peer connections already.
  bool enter(const boost::asio::ip::address& client);
  // Forgets a connection that enter() counted.
  void leave(const boost::asio::ip::address& client);

  std::size_t open() const;
  std::size_t max() const { return max_; }

 private:
  const std::size_t max_;
  const std::size_t max_per_peer_;
  mutable std::mutex mu_;
  std::map<boost::asio::ip::address, std::size_t> per_peer_;
  std::size_t open_ = 0;
  bool draining_ = false;
  std::list<Entry> idle_;  // oldest first
  std::list<Entry> gone_;  // evicted, until their connection gives the ticket back
};

}  // namespace server::http
