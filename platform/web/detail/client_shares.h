// The host's admission policy: how much of the host one client address may hold, and how much all
// the clients that stopped reading may hold together.
//
// ClientShares: a connection asks once whether it may stay open (connectionOpened) and tells when
// it closed. A client is a key (its address's text); the host leaves trusted proxies and its own
// admin pages out of the count. Pages take no share of their client's: a page that runs may use
// any idle worker, and the pool's queue takes its clients in turns (WorkerPool).
//
// StalledPages: a page whose response its client does not take holds its worker until the write
// time-out. A page's write that must wait for its client lists the page (stalled) until it goes on
// (moving); when more than `bound` pages are listed, the one listed longest is cut: its socket is
// shut for writing, so its write fails at once and the page ends, logged and counted as cut. So
// clients that stop reading, from however many addresses, hold at most `bound` workers, and a slow
// reader that keeps taking bytes is never the one cut while a client that takes none waits.
//
// Thread safety: any thread may call every member. ClientShares takes its mutex once per
// connection; StalledPages takes its own only for a write that has to wait, never on a page's way
// when its client reads.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace asp::web::detail {

class ClientShares {
 public:
  // Each client may hold up to `connections` open connections.
  explicit ClientShares(std::size_t connections) : connectionLimit_(connections) {}
  ClientShares(const ClientShares&) = delete;
  ClientShares& operator=(const ClientShares&) = delete;

  // Whether a new connection of `client` may be served; when true, connectionClosed is owed.
  bool connectionOpened(const std::string& client) {
    std::lock_guard lock(mutex_);
    std::size_t& count = connections_[client];
    if (count >= connectionLimit_) {
      if (count == 0) connections_.erase(client);
      return false;
    }
    ++count;
    return true;
  }
  void connectionClosed(const std::string& client) {
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(client);
    if (found == connections_.end()) return;
    if (--found->second == 0) connections_.erase(found);
  }

 private:
  const std::size_t connectionLimit_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> connections_;
};

class StalledPages {
 public:
  // One page's writes: the socket they go to and whether the page was cut. Owned by the
  // connection; must not be destroyed while listed (a write lists it only while it waits).
  class Ticket {
   public:
    explicit Ticket(int fd = -1) : fd_(fd) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    void setSocket(int fd) { fd_ = fd; }
    // Whether the page's response was cut for stalling longest; stays so until renew().
    bool cut() const { return cut_.load(std::memory_order_acquire); }
    // For the connection's next page.
    void renew() { cut_.store(false, std::memory_order_relaxed); }

   private:
    friend class StalledPages;
    int fd_;
    std::atomic<bool> cut_{false};
    bool listed_ = false;  // under the list's mutex
    std::list<Ticket*>::iterator at_;
  };

  // Requires: bound >= 1.
  explicit StalledPages(std::size_t bound) : bound_(bound) {}
  StalledPages(const StalledPages&) = delete;
  StalledPages& operator=(const StalledPages&) = delete;

  // The page of `ticket` waits for its client: listed last, and the page listed longest cut when
  // the list is then past the bound.
  void stalled(Ticket& ticket) {
    std::lock_guard lock(mutex_);
    if (ticket.listed_) return;
    ticket.at_ = listed_.insert(listed_.end(), &ticket);
    ticket.listed_ = true;
    if (listed_.size() <= bound_) return;
    Ticket& longest = *listed_.front();
    listed_.pop_front();
    longest.listed_ = false;
    longest.cut_.store(true, std::memory_order_release);
    ++cuts_;
    // Its writer is between stalled and moving, which takes this lock: the socket is still open.
    ::shutdown(longest.fd_, SHUT_WR);
  }
  // The page of `ticket` no longer waits (its client took bytes, or its write ended).
  void moving(Ticket& ticket) {
    std::lock_guard lock(mutex_);
    if (!ticket.listed_) return;
    listed_.erase(ticket.at_);
    ticket.listed_ = false;
  }

  std::size_t bound() const { return bound_; }
  // Pages waiting now, and pages cut since the start.
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return listed_.size();
  }
  std::size_t cuts() const {
    std::lock_guard lock(mutex_);
    return cuts_;
  }

 private:
  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::list<Ticket*> listed_;  // the one waiting longest first
  std::size_t cuts_ = 0;
};

}  // namespace asp::web::detail
