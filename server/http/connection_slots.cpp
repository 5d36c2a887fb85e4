/*
 * Tracks open connections, connections per client address, and two lists of idle-connection
 * entries, all under one mutex. idle() appends an entry holding a close function and returns an
 * iterator into its list as a ticket. busy() erases that entry from whichever list holds it,
 * chosen by its evicted flag. Eviction splices the oldest entry into gone_ so outstanding tickets
 * stay valid, and runs close outside the lock.
 */
#include "server/http/connection_slots.hpp"

namespace server::http {

bool ConnectionSlots::has_room() const {
  std::lock_guard lock(mu_);
  return open_ < max_;
}

bool ConnectionSlots::evict_oldest_idle() {
  std::function<void()> close;
  {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return false;
    close = std::move(idle_.front().close);
    idle_.front().evicted = true;
    // The entry stays allocated until busy() of its ticket: move it aside, not away.
    gone_.splice(gone_.end(), idle_, idle_.begin());
  }
  // Called after mu_ is released, so a close function that re-enters this object does not deadlock
  // on the non-recursive mutex.
  close();
  return true;
}

void ConnectionSlots::opened() {
  std::lock_guard lock(mu_);
  ++open_;
}

void ConnectionSlots::closed() {
  std::lock_guard lock(mu_);
  --open_;
}

ConnectionSlots::Ticket ConnectionSlots::idle(std::function<void()> close) {
  std::unique_lock lock(mu_);
  if (!draining_) {
    idle_.push_back(Entry{std::move(close)});
    return std::prev(idle_.end());
  }
  // Checked under the lock that drain() takes, so no connection slips between the two.
  gone_.push_back(Entry{nullptr, true});
  auto ticket = std::prev(gone_.end());
  lock.unlock();
  close();
  return ticket;
}

void ConnectionSlots::drain() {
  {
    std::lock_guard lock(mu_);
    draining_ = true;
  }
  // draining_ is set first, so a connection turning idle during this loop is closed by idle()
  // instead of being queued.
  while (evict_oldest_idle()) {
  }
}

bool ConnectionSlots::draining() const {
  std::lock_guard lock(mu_);
  return draining_;
}

// Erasing a list iterator through the other list would be undefined, hence the evicted flag.
void ConnectionSlots::busy(Ticket ticket) {
  std::lock_guard lock(mu_);
  (ticket->evicted ? gone_ : idle_).erase(ticket);
}

bool ConnectionSlots::enter(const boost::asio::ip::address& client) {
  std::lock_guard lock(mu_);
  // A new address gets count zero here; a zero count is always below a nonzero limit, so it is
  // always raised and never left in the map.
  auto& n = per_peer_[client];
  if (max_per_peer_ != 0 && n >= max_per_peer_) return false;
  ++n;
  return true;
}

void ConnectionSlots::leave(const boost::asio::ip::address& client) {
  std::lock_guard lock(mu_);
  auto it = per_peer_.find(client);
  if (it == per_peer_.end()) return;
  // Dropping zero counts keeps the map to addresses that still hold connections.
  if (--it->second == 0) per_peer_.erase(it);
}

std::size_t ConnectionSlots::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace server::http
