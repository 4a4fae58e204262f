// ClientShares: how much of the host one client address may hold at once, the seam where the
// host's admission policy lives. A connection asks once whether it may stay open
// (connectionOpened) and tells when it closed; an exchange asks whether its page may run now
// (mayRun) and tells when it ended. A client is a key (its address's text); the host leaves
// trusted proxies and its own admin pages out of both counts.
//
// Thread safety: any thread may call every member. Every answer is taken under one mutex, so a
// client's counts are never lost between threads. A client with nothing held takes no room.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace asp::web::detail {

class ClientShares {
 public:
  // Each client may hold up to `connections` open connections and `pages` running pages.
  ClientShares(std::size_t connections, std::size_t pages)
      : connectionLimit_(connections), pageLimit_(pages) {}
  ClientShares(const ClientShares&) = delete;
  ClientShares& operator=(const ClientShares&) = delete;

  // Whether a new connection of `client` may be served; when true, connectionClosed is owed.
  bool connectionOpened(const std::string& client) {
    return take(client, &Share::connections, connectionLimit_);
  }
  void connectionClosed(const std::string& client) { release(client, &Share::connections); }

  // Whether an exchange of `client` may run its page now; when true, ended is owed (once the
  // page's response has ended, or its job was dropped).
  bool mayRun(const std::string& client) { return take(client, &Share::pages, pageLimit_); }
  void ended(const std::string& client) { release(client, &Share::pages); }

 private:
  struct Share {
    std::size_t connections = 0;
    std::size_t pages = 0;
  };
  // Takes one of `count` when below `limit`.
  bool take(const std::string& client, std::size_t Share::*count, std::size_t limit) {
    std::lock_guard lock(mutex_);
    Share& share = shares_[client];
    if (share.*count >= limit) {
      if (share.connections == 0 && share.pages == 0) shares_.erase(client);
      return false;
    }
    ++(share.*count);
    return true;
  }
  void release(const std::string& client, std::size_t Share::*count) {
    std::lock_guard lock(mutex_);
    const auto found = shares_.find(client);
    if (found == shares_.end()) return;
    --(found->second.*count);
    if (found->second.connections == 0 && found->second.pages == 0) shares_.erase(found);
  }

  const std::size_t connectionLimit_;
  const std::size_t pageLimit_;
  std::mutex mutex_;
  std::unordered_map<std::string, Share> shares_;
};

}  // namespace asp::web::detail
