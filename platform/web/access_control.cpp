// The access decision, the credential cache and the failure throttle.
#include "platform/web/access_control.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace asp::web {

// ---- CredentialCache ----

CredentialCache::CredentialCache(std::size_t capacity, AccessClock::duration lifetime)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      lifetime_(lifetime),
      keyed_(nullptr, EVP_MAC_CTX_free) {
  // Drawn anew for each cache, so the keys of one cache mean nothing in another or after a
  // restart.
  unsigned char secret[32];
  if (RAND_bytes(secret, sizeof secret) != 1) {
    throw std::runtime_error("no random bytes for the credential cache's key");
  }
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac) keyed_.reset(EVP_MAC_CTX_new(mac));
  // The context holds its own reference to the algorithm, so this one can be dropped now. Freeing
  // null does nothing, which covers a failed fetch.
  EVP_MAC_free(mac);
  // An array and not a literal, because the parameter takes a non-const pointer. The size 0 passed
  // with it makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                               OSSL_PARAM_construct_end()};
  const bool ready = keyed_ && EVP_MAC_init(keyed_.get(), secret, sizeof secret, params) == 1;
  // Wiped before the result is looked at, so that the secret does not stay on the stack when the
  // constructor throws either.
  OPENSSL_cleanse(secret, sizeof secret);
  if (!ready) throw std::runtime_error("cannot make the credential cache's keyed hash");
}

CredentialCache::~CredentialCache() = default;

// The key is the output of a keyed hash, so its first bytes are already evenly spread and need no
// more mixing. Copying them avoids a misaligned read.
std::size_t CredentialCache::KeyHash::operator()(const Key& key) const noexcept {
  std::size_t out;
  std::memcpy(&out, key.data(), sizeof out);
  return out;
}

CredentialCache::Key CredentialCache::keyOf(std::string_view usersFile,
                                            std::string_view header) const {
  // The keyed context is only ever copied, never updated. That lets several threads compute keys
  // at once without a lock, and spares setting up the HMAC key for each request.
  const std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> mac(EVP_MAC_CTX_dup(keyed_.get()),
                                                                 EVP_MAC_CTX_free);
  Key key{};
  std::size_t length = 0;
  // The zero byte marks where the file name ends. Without it "/srv/u" with "sx" and "/srv/us" with
  // "x" would feed the same bytes and share an entry.
  const unsigned char separator = 0;
  if (!mac ||
      EVP_MAC_update(mac.get(), reinterpret_cast<const unsigned char*>(usersFile.data()),
                     usersFile.size()) != 1 ||
      EVP_MAC_update(mac.get(), &separator, 1) != 1 ||
      EVP_MAC_update(mac.get(), reinterpret_cast<const unsigned char*>(header.data()),
                     header.size()) != 1 ||
      EVP_MAC_final(mac.get(), key.data(), &length, key.size()) != 1) {
    throw std::runtime_error("the credential cache's keyed hash failed");
  }
  return key;
}

std::optional<std::string> CredentialCache::find(std::string_view usersFile,
                                                 std::string_view header, std::uint64_t generation,
                                                 AccessClock::time_point now) {
  // Computed before the lock is taken, so that hashing holds up no other thread.
  const Key key = keyOf(usersFile, header);
  // An entry past its time or of an older users file stays until it is remembered anew or pushed
  // out: finding changes nothing.
  std::shared_lock lock(mutex_);
  // An entry is good strictly before its end: remembered at 12:00:00 for a minute, it is still
  // found at 12:00:59 but no longer at 12:01:00. A different generation makes it useless at once,
  // so a changed password does not live on here.
  const auto found = entries_.find(key);
  if (found == entries_.end() || found->second.generation != generation ||
      now >= found->second.expires) {
    return std::nullopt;
  }
  return found->second.user;
}

void CredentialCache::remember(std::string_view usersFile, std::string_view header,
                               std::uint64_t generation, std::string user,
                               AccessClock::time_point now) {
  const Key key = keyOf(usersFile, header);
  // Each key in entries_ also stands in order_, and the capacity is at least 1, so the loop below
  // never pops an empty list. Remembering the same key again lengthens order_ but not entries_;
  // the second bound, 2048 places for a capacity of 1024, stops that growth.
  std::unique_lock lock(mutex_);
  // The order list may hold keys already dropped (expired, or remembered again): they are skipped.
  while (entries_.size() >= capacity_ || order_.size() >= 2 * capacity_) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  entries_[key] = Entry{std::move(user), generation, now + lifetime_};
  order_.push_back(key);
}

// Counts expired and outdated entries too, as long as they have not been pushed out.
std::size_t CredentialCache::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

// ---- FailureThrottle ----

FailureThrottle::FailureThrottle(unsigned limit, AccessClock::duration window, std::size_t capacity)
    : limit_(limit), window_(window), capacity_(std::max<std::size_t>(capacity, 1)) {}

// The window runs from the first failure and later ones do not extend it. With a limit of 10 and a
// window of 60 seconds, an address whose tenth failure comes at second 20 is turned away for the
// remaining 40.
std::optional<AccessClock::duration> FailureThrottle::blocked(std::string_view address,
                                                              AccessClock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(std::string(address));
  if (found == entries_.end()) return std::nullopt;
  const AccessClock::time_point end = found->second.start + window_;
  if (now >= end) {
    entries_.erase(found);
    return std::nullopt;
  }
  if (found->second.failures < limit_) return std::nullopt;
  return end - now;
}

void FailureThrottle::fail(std::string_view address, AccessClock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(std::string(address));
  // An ended window is dropped, so the failure now counted opens a new one instead of adding to
  // old ones.
  if (found != entries_.end() && now >= found->second.start + window_) {
    entries_.erase(found);
    found = entries_.end();
  }
  if (found == entries_.end()) {
    if (entries_.size() >= capacity_) makeRoom(now);
    // Starts at 0 because the increment below counts this failure too, for new and known addresses
    // alike.
    found = entries_.emplace(std::string(address), Entry{now, 0}).first;
  }
  ++found->second.failures;
}

// Requires: mutex_ held and the table full.
void FailureThrottle::makeRoom(AccessClock::time_point now) {
  // Walks the whole table, which fail() asks for only when a new address meets a full one.
  std::erase_if(entries_, [&](const auto& entry) { return now >= entry.second.start + window_; });
  if (entries_.size() < capacity_) return;
  // The address with the fewest failures, the oldest of those: the one least likely to be guessing.
  auto least = entries_.begin();
  // The table is still full here and holds at least one entry, so begin() is valid. Given A with 3
  // failures and B and C with 1 each, C's window having started before B's, C goes.
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.failures < least->second.failures ||
        (it->second.failures == least->second.failures && it->second.start < least->second.start)) {
      least = it;
    }
  }
  entries_.erase(least);
}

std::size_t FailureThrottle::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// ---- AccessControl ----

namespace {

// One of the password checks that may run at once, for as long as it lives: waits for a turn
// while `limit` run.
class HashTurn {
 public:
  // Needs a limit of at least 1, or the wait would never end; the constructor of AccessControl
  // sees to that. The mutex is held only while counting, not while the password is checked.
  HashTurn(std::mutex& mutex, std::condition_variable& ended, unsigned& running, unsigned limit)
      : mutex_(mutex), ended_(ended), running_(running) {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return running_ < limit; });
    ++running_;
  }
  ~HashTurn() {
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    // Notified after the mutex is released, so the woken thread need not wait for it. One ended
    // check frees one turn, so waking one waiter is enough.
    ended_.notify_one();
  }
  HashTurn(const HashTurn&) = delete;
  HashTurn& operator=(const HashTurn&) = delete;

 private:
  std::mutex& mutex_;
  std::condition_variable& ended_;
  unsigned& running_;
};

}  // namespace

// The cache and the throttle are built from settings_, not from the parameter, which has been
// moved from by then. This relies on settings_ being declared before them.
AccessControl::AccessControl(AccessSettings settings, Log log)
    : settings_(std::move(settings)),
      log_(std::move(log)),
      cache_(1024, settings_.cacheLifetime),
      throttle_(settings_.failureLimit, settings_.failureWindow) {
  // Done before any file is read, because decide() later looks at a single rule and expects the
  // inherited values to be in it.
  inheritRules(settings_.rules);
  settings_.hashesAtOnce = std::max(1u, settings_.hashesAtOnce);
  std::string faults;
  bool anyUsers = false;
  for (const AccessRule& rule : settings_.rules) {
    for (const auto& [given, kind] : {std::pair{rule.users, CredentialKind::Users},
                                      std::pair{rule.tokens, CredentialKind::Tokens}}) {
      if (!given) continue;
      anyUsers = anyUsers || kind == CredentialKind::Users;
      // The map gives an empty slot for a new file, and rules naming the same file share one
      // CredentialFile.
      auto& slot = files_[{kind, *given}];
      if (slot) continue;
      try {
        slot = std::make_unique<CredentialFile>(kind, *given, log_);
      } catch (const std::runtime_error& e) {
        // Collected instead of thrown at once, so that one failed start can list the faults of
        // several files.
        faults += (faults.empty() ? "" : "\n") + std::string(e.what());
      }
    }
  }
  // A file that could not be read has left an empty pointer in files_. Stopping here keeps the
  // loops below and every later request from meeting one.
  if (!faults.empty()) throw std::runtime_error(faults);
  // A user and a token of one name would be the same AUTH_USER to every page.
  for (const auto& [key, users] : files_) {
    if (key.first != CredentialKind::Users) continue;
    for (const auto& [other, tokens] : files_) {
      if (other.first != CredentialKind::Tokens) continue;
      for (const auto& entry : *tokens->current().entries) {
        if (users->current().entries->contains(entry.first)) {
          faults += (faults.empty() ? "" : "\n") + tokens->path().string() + ": the token " +
                    entry.first + " has the name of a user of " + users->path().string() +
                    ": AUTH_USER could not tell them apart";
        }
      }
    }
  }
  if (!faults.empty()) throw std::runtime_error(faults);
  // A hash of a random secret nobody knows, made with the cost a user's hash has.
  if (anyUsers) unknownUserHash_ = hashPassword(newToken());
}

// When this is false, decide() allows the request: it has no rule, or a rule without any of the
// three things that can refuse it.
bool AccessControl::checks(std::string_view path) const noexcept {
  const AccessRule* rule = findRule(settings_.rules, path);
  return rule && (!rule->from.empty() || rule->needsCredentials() || rule->tls);
}

bool AccessControl::compresses(std::string_view path) const noexcept {
  const AccessRule* rule = findRule(settings_.rules, path);
  return !rule || rule->compress;
}

// Needs a file that some rule names with this kind; at() throws for another. The map does not
// change after construction, so looking it up takes no lock.
CredentialFile& AccessControl::file(const std::filesystem::path& path, CredentialKind kind) {
  return *files_.at({kind, path});
}

std::optional<std::string> AccessControl::basicUser(const AccessRule& rule,
                                                    const Credentials& credentials,
                                                    AccessClock::time_point now) {
  CredentialFile& users = file(*rule.users, CredentialKind::Users);
  // Taken once for the whole check. The hash compared and the generation remembered must belong
  // together; otherwise a password verified against the old file could be stored as good for the
  // new one.
  const CredentialFile::Version version = users.current();
  const std::string& key = users.path().native();
  // Keyed on what the header says, not how it is written: another spacing is no new hash.
  std::string said = credentials.name;
  // The zero byte keeps name and password apart: "ab" with "c" must not match "a" with "bc".
  said += '\0';
  said += credentials.secret;
  if (auto cached = cache_.find(key, said, version.generation, now)) {
    // `said` holds the password in plain text, so it is wiped on a cache hit as well as after a
    // full check.
    OPENSSL_cleanse(said.data(), said.size());
    return cached;
  }
  const auto found = version.entries->find(credentials.name);
  const bool known = found != version.entries->end();
  bool right = false;
  {
    // The inner block ends the turn as soon as the hash is done, so the next waiting check need
    // not wait for the cache.
    const HashTurn turn(hashMutex_, hashEnded_, hashesRunning_, settings_.hashesAtOnce);
    right = verifyPassword(credentials.secret, known ? found->second : unknownUserHash_);
  }
  // Only successes are remembered; a wrong password costs a full hash each time, until the
  // throttle steps in.
  if (right && known) cache_.remember(key, said, version.generation, credentials.name, now);
  OPENSSL_cleanse(said.data(), said.size());
  if (!known || !right) return std::nullopt;
  return credentials.name;
}

bool AccessControl::sharedByTheOtherKind(CredentialKind other, const std::string& name) {
  for (const auto& [key, file] : files_) {
    if (key.first == other && file->current().entries->contains(name)) return true;
  }
  return false;
}

// Needs no turn and no cache: the cost is one SHA-256 and a comparison for each entry, not a slow
// password hash.
std::optional<std::string> AccessControl::bearerUser(const AccessRule& rule,
                                                     const Credentials& credentials) {
  const CredentialFile::Version version = file(*rule.tokens, CredentialKind::Tokens).current();
  const std::string digest = sha256Hex(credentials.secret);
  // Every entry is compared, so that the time taken tells nothing of which came close.
  const std::string* match = nullptr;
  for (const auto& [name, hash] : *version.entries) {
    if (constantTimeEquals(digest, hash)) match = &name;
  }
  if (!match) return std::nullopt;
  // Returned as a copy, because `match` points into `version`, which goes away with this function.
  return *match;
}

std::string throttledAs(const AccessRequest& request) {
  // Without a parsed address the client's text is the name, so such requests are counted too,
  // those with equal text together.
  if (!request.client || request.client->v4) return std::string(request.clientText);
  // One IPv6 client holds a /64 at least: its addresses fail together.
  IpAddress network = *request.client;
  // Keeps the first 8 of the 16 bytes, the 64 bits of the network.
  std::fill(network.bytes.begin() + 8, network.bytes.end(), 0);
  return network.text() + "/64";
}

// The outcome starts as Allow, so a plain early return lets the request pass and each refusal must
// set it. The cheap checks come first; a password hash is reached only by a client that passed
// them all.
AccessDecision AccessControl::decide(const AccessRequest& request, AccessClock::time_point now) {
  AccessDecision out;
  const AccessRule* rule = findRule(settings_.rules, request.path);
  if (!rule) return out;
  if (rule->tls && !request.tls) {
    out.outcome = AccessDecision::Outcome::TlsRequired;
    return out;
  }
  // A client whose address is unknown cannot be shown to lie in `from`, so it is refused.
  if (!rule->from.empty() && (!request.client || !inAnyOf(rule->from, *request.client))) {
    out.outcome = AccessDecision::Outcome::Forbidden;
    return out;
  }
  if (!rule->needsCredentials()) return out;

  const std::string failing = throttledAs(request);
  // Asked before the header is parsed, so right credentials are turned away as well until the
  // window ends.
  if (const auto wait = throttle_.blocked(failing, now)) {
    out.outcome = AccessDecision::Outcome::TooManyFailures;
    // Rounded up so that the client is not told to come back too early: 12.3 seconds left give 13,
    // and 0.2 give 1 rather than 0.
    out.retryAfter = std::chrono::ceil<std::chrono::seconds>(*wait);
    return out;
  }
  const Credentials credentials = parseAuthorization(request.authorization);
  std::optional<std::string> user;
  // Credentials of a scheme the rule has no file for leave `user` empty. They end as a 401 and
  // count as a failure, like wrong ones.
  if (credentials.scheme == Credentials::Scheme::Basic && rule->users) {
    user = basicUser(*rule, credentials, now);
    out.authType = "Basic";
  } else if (credentials.scheme == Credentials::Scheme::Bearer && rule->tokens) {
    user = bearerUser(*rule, credentials);
    out.authType = "Bearer";
  }
  if (user &&
      sharedByTheOtherKind(credentials.scheme == Credentials::Scheme::Basic ? CredentialKind::Tokens
                                                                            : CredentialKind::Users,
                           *user)) {
    user.reset();  // a clash made while serving: neither is taken
  }
  if (user) {
    // A list that is present but empty refuses everyone. The credentials were right, so this
    // refusal does not count as a failure.
    if (rule->allowUsers && std::find(rule->allowUsers->begin(), rule->allowUsers->end(), *user) ==
                                rule->allowUsers->end()) {
      out.outcome = AccessDecision::Outcome::Forbidden;
      out.authType.clear();
      return out;
    }
    out.user = std::move(*user);
    return out;
  }
  // A request without credentials is no failure: browsers usually ask once without them and send
  // them after the challenge.
  if (credentials.scheme != Credentials::Scheme::None) throttle_.fail(failing, now);
  out.outcome = AccessDecision::Outcome::Unauthorized;
  // Set above as soon as a scheme was tried, so it must be cleared when nobody was authenticated.
  out.authType.clear();
  if (rule->users) {
    std::string realm;
    for (const char c : settings_.realm) {
      // Control characters, line breaks among them, have no place in a header value and are
      // dropped. The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be
      // negative and be dropped too.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) continue;
      // The realm stands in a quoted string, so a quote or backslash needs a backslash before it;
      // an unescaped quote would end the realm early.
      if (c == '"' || c == '\\') realm += '\\';
      realm += c;
    }
    out.challenges.push_back("Basic realm=\"" + realm + "\", charset=\"UTF-8\"");
  }
  if (rule->tokens) out.challenges.push_back("Bearer");
  return out;
}

}  // namespace asp::web
