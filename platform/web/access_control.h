// AccessControl: the host's decision, for each request, whether it may go on to its page, and who
// it comes from.
//
// The rule for the request's path (access_rules.h), with what it inherits (inheritRules), is
// checked in this order: a plain-HTTP request under `tls = true` gets 403 (TlsRequired); a client
// outside `from` gets 403; `open`
// then lets it pass; a client that has failed too often lately gets 429; then, when
// the rule names a users or tokens file, the Authorization header must carry Basic credentials of
// a user or a Bearer token of the files (allow_users narrowing them; a right credential of a user
// not allowed gets 403); a missing or wrong credential gets 401 with the challenge of what the rule
// accepts. A wrong or malformed credential counts as a failure of the client's address. A user
// and a token never share a name (one AUTH_USER for two): the site does not start with such a
// pair, and one made while it serves is refused on both sides.
//
// A slow password hash costs tens of milliseconds and (yescrypt) about 16 MB by design; at most
// `hashesAtOnce` run at once, the other checks waiting for one to end. So that the pool is not
// spent on them,
// verified Basic credentials are remembered for a minute (CredentialCache) and an address (an IPv6
// client's /64) with many failures is turned away before any hash is computed (FailureThrottle). An
// unknown user name is checked against a hash made at start, so that it costs what a known one
// costs.
//
// Thread safety: decide() may be called by any thread, several at once. It runs a password hash on
// the calling thread, so the host calls it from a worker, never from an I/O thread.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/web/access_rules.h"
#include "platform/web/credential_files.h"

struct evp_mac_ctx_st;

namespace asp::web {

using AccessClock = std::chrono::steady_clock;

// Recently verified Basic credentials: a keyed hash of the name and password the header carried
// (never they themselves; another spelling of the same header is the same entry) and the users
// file they were checked against, to the user name. Bounded; an entry lasts `lifetime` and only
// while the users file is the version (generation) it was checked with.
class CredentialCache {
 public:
  explicit CredentialCache(std::size_t capacity = 1024,
                           AccessClock::duration lifetime = std::chrono::minutes(1));
  ~CredentialCache();
  CredentialCache(const CredentialCache&) = delete;
  CredentialCache& operator=(const CredentialCache&) = delete;

  // The user `credentials` (the name, NUL, the password) were verified as, when it is remembered
  // and still good.
  std::optional<std::string> find(std::string_view usersFile, std::string_view credentials,
                                  std::uint64_t generation, AccessClock::time_point now);
  void remember(std::string_view usersFile, std::string_view credentials, std::uint64_t generation,
                std::string user, AccessClock::time_point now);
  std::size_t size() const;

 private:
  using Key = std::array<unsigned char, 32>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  struct Entry {
    std::string user;
    std::uint64_t generation;
    AccessClock::time_point expires;
  };
  Key keyOf(std::string_view usersFile, std::string_view credentials) const;

  std::size_t capacity_;
  AccessClock::duration lifetime_;
  // HMAC-SHA-256 keyed with 32 random bytes drawn at construction; each hash starts from a copy.
  std::unique_ptr<evp_mac_ctx_st, void (*)(evp_mac_ctx_st*)> keyed_;
  // Finding takes it shared: the hits of many workers at once do not wait for each other.
  mutable std::shared_mutex mutex_;
  std::unordered_map<Key, Entry, KeyHash> entries_;
  std::deque<Key> order_;  // in the order remembered, the oldest first
};

// Failures per client address: after `limit` failures within `window` of the first, the address is
// turned away until that window ends. Memory is bounded by `capacity` addresses; when the table is
// full, ended windows go first, then the addresses with the fewest failures, never one that is
// being turned away while another could go.
class FailureThrottle {
 public:
  explicit FailureThrottle(unsigned limit = 10,
                           AccessClock::duration window = std::chrono::minutes(1),
                           std::size_t capacity = 4096);

  // How long `address` is still turned away; nullopt when it is not.
  std::optional<AccessClock::duration> blocked(std::string_view address,
                                               AccessClock::time_point now);
  void fail(std::string_view address, AccessClock::time_point now);
  std::size_t size() const;

 private:
  struct Entry {
    AccessClock::time_point start;
    unsigned failures = 0;
  };
  void makeRoom(AccessClock::time_point now);

  unsigned limit_;
  AccessClock::duration window_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// What a request asks of the access rules.
struct AccessRequest {
  std::string_view path;  // decoded, as parseRequestTarget gives it
  std::string_view clientText;
  std::optional<IpAddress> client;   // empty when the client address is unknown or no address
  const std::string* authorization;  // the header's value, or null
  bool tls = false;                  // whether it came over TLS
};

struct AccessDecision {
  enum class Outcome { Allow, Unauthorized, Forbidden, TooManyFailures, TlsRequired };
  Outcome outcome = Outcome::Allow;
  std::string user;      // Allow with credentials: the authenticated name
  std::string authType;  // "Basic" or "Bearer" with a user
  // Unauthorized: the WWW-Authenticate values, one a header ("Basic realm=...", "Bearer").
  std::vector<std::string> challenges;
  std::chrono::seconds retryAfter{0};  // TooManyFailures
};

// Under which name the failure throttle counts a request's failures: its client's address, or for
// an IPv6 client the /64 it lies in ("2001:db8:1:2::/64"), as one client is given a /64 at least.
std::string throttledAs(const AccessRequest& request);

class AccessControl {
 public:
  using Log = std::function<void(const std::string& line)>;

  // Reads every users and tokens file the rules name. Raises std::runtime_error listing the faults
  // of the files when one cannot be read or has a fault.
  AccessControl(AccessSettings settings, Log log);
  AccessControl(const AccessControl&) = delete;
  AccessControl& operator=(const AccessControl&) = delete;

  // Whether a request for `path` has anything to check: its rule names networks or credentials,
  // or asks for TLS.
  bool checks(std::string_view path) const noexcept;
  // Whether a response for `path` may be compressed: no rule covering it says compress = false.
  bool compresses(std::string_view path) const noexcept;

  AccessDecision decide(const AccessRequest& request,
                        AccessClock::time_point now = AccessClock::now());

 private:
  CredentialFile& file(const std::filesystem::path& path, CredentialKind kind);
  std::optional<std::string> basicUser(const AccessRule& rule, const Credentials& credentials,
                                       AccessClock::time_point now);
  std::optional<std::string> bearerUser(const AccessRule& rule, const Credentials& credentials);
  // Whether a file of kind `other` holds `name` too.
  bool sharedByTheOtherKind(CredentialKind other, const std::string& name);

  AccessSettings settings_;
  Log log_;
  // Keyed by kind and path: read once at construction, never added to afterwards.
  std::map<std::pair<CredentialKind, std::filesystem::path>, std::unique_ptr<CredentialFile>>
      files_;
  std::string unknownUserHash_;  // what an unknown name is checked against
  // The password checks that may run now (settings_.hashesAtOnce at most).
  std::mutex hashMutex_;
  std::condition_variable hashEnded_;
  unsigned hashesRunning_ = 0;
  CredentialCache cache_;
  FailureThrottle throttle_;
};

}  // namespace asp::web
