#include "platform/ado/connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/ado/detail/backends.h"
#include "platform/ado/detail/prefetch_cursor.h"
#include "platform/ado/detail/session.h"
#include "platform/ado/recordset.h"
#include "src/automation/ascii.h"
#include "src/com/file_watch.h"

namespace asp::ado {

namespace {

constexpr auto kLeaseWait = std::chrono::seconds(30);

// Replaces the value of every `password=` key (a URI query parameter or a key=value pair, quoted
// or not) with "***".
void maskPasswordKeys(std::string& text) {
  static constexpr std::string_view kKey = "password";
  std::size_t pos = 0;
  while ((pos = text.find(kKey, pos)) != std::string::npos) {
    const bool keyStart = pos == 0 || text[pos - 1] == ' ' || text[pos - 1] == '?' ||
                          text[pos - 1] == '&' || text[pos - 1] == '\t';
    std::size_t eq = pos + kKey.size();
    while (eq < text.size() && text[eq] == ' ') ++eq;
    if (!keyStart || eq >= text.size() || text[eq] != '=') {
      pos += kKey.size();
      continue;
    }
    std::size_t start = eq + 1;
    while (start < text.size() && text[start] == ' ') ++start;
    std::size_t end = start;
    if (end < text.size() && text[end] == '\'') {
      ++end;
      while (end < text.size() && text[end] != '\'')
        end += text[end] == '\\' ? std::size_t{2} : std::size_t{1};
      end = std::min(end + 1, text.size());
    } else {
      while (end < text.size() && text[end] != ' ' && text[end] != '&' && text[end] != '#') ++end;
    }
    text.replace(start, end - start, "***");
    pos = start + 3;
  }
}

struct PoolKey {
  const Backend* backend;
  Target target;
};

PoolKey resolve(std::string_view url, const std::filesystem::path& siteFolder) {
  const Backend* backend = backendOf(url);
  if (backend == nullptr) throw databaseError("unknown kind of database URL: " + maskPassword(url));
  return {backend, backend->resolve(url, siteFolder)};
}

using Clock = std::chrono::steady_clock;

std::atomic<std::size_t> gPoolLimit{16};
std::atomic<std::int64_t> gIdleLimitMs{60000};
std::atomic<std::int64_t> gDatabaseTimeoutMs{10000};
std::atomic<std::int64_t> gLifetimeMs{300000};

Clock::duration idleLimitNow() { return std::chrono::milliseconds(gIdleLimitMs.load()); }

// How often at most a pool arms its file's watch again after an event: each write to the file
// is one, and until the watch is armed again every lease looks at the file itself.
constexpr auto kRearmInterval = std::chrono::seconds(1);

// One watch for the files of every pool: an inotify instance each would soon use up the few a
// user may have. An event on any of them sends every pool to look at its own file once.
FileWatch& databaseFileWatch() {
  static FileWatch* const watch = new FileWatch;  // pools outlive the process's static objects
  return *watch;
}

void startIdleSweeper();

// The sessions of one URL: those waiting idle, and a count of all alive (idle or leased).
//
// A session is closed instead of being handed out again when:
//   - its database file is no longer the one the URL's path names. Each session keeps which file
//     the path named when it opened (looked at before the open, so that a file replaced during it
//     only costs a needless reopen); the pool knows the file the path names from its latest look,
//     which a lease takes again unless the file watch armed before that look has seen nothing
//     since. A page running keeps its session, and the snapshot it reads, to its end; the next
//     page opens the file there now. Sessions of the file the path names stay pooled.
//   - it, or another of the URL, was found broken: the sessions opened before belong to an older
//     generation of the pool.
//   - it waited idle longer than the idle limit.
//   - it has lived longer than the lifetime limit, when it comes back: a URL naming several servers
//     then spreads its sessions again over those that serve now (a standby back after a failover).
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // What a leased session carries beside itself: the pool it goes back to, the cursors open on it,
  // which every recordset of the lease shares, what it was opened on, and whether it waited in the
  // pool before this lease (a session that sat idle may have lost its link meanwhile).
  struct Lease {
    std::shared_ptr<Pool> pool;
    std::shared_ptr<CursorGroup> cursors = std::make_shared<CursorGroup>();
    std::uint64_t generation = 0;
    FileIdentity file;
    Clock::time_point opened;
    bool reused = false;
    void operator()(Session* session) const noexcept {
      pool->giveBack(std::unique_ptr<Session>(session), generation, file, opened);
    }
  };

  explicit Pool(PoolKey key) : key_(std::move(key)) {}

  // A session: an idle one unless `fresh`, else one opened now.
  std::shared_ptr<Session> lease(bool fresh = false) {
    Idle taken;
    std::vector<std::unique_ptr<Session>> closing;  // closed outside the lock
    // Every lease knows which file the path names now, so that no page leased after a
    // replacement is handed a session of the file replaced: from the latest look while the watch
    // armed before it has seen nothing since, else from a look of its own (a stat, outside the
    // lock).
    const std::optional<FileWatch::Mark> seen = watch_ ? watch_->now() : std::nullopt;
    FileIdentity found;
    {
      std::unique_lock lock(mutex_);
      if (watch_ && !(seen && seen == lookMark_)) {
        const Clock::time_point looked = Clock::now();
        const bool arm = looked >= nextArm_;
        if (arm) nextArm_ = looked + kRearmInterval;
        lock.unlock();
        // Armed before the look, so that a change racing with it shows up after the mark.
        const std::optional<FileWatch::Mark> mark =
            arm ? watch_->arm(key_.target.location) : std::nullopt;
        found = identify();
        lock.lock();
        if (lookedAt(found, looked)) lookMark_ = mark;
      } else {
        found = file_;
      }
      take(lock, fresh, taken, closing);
    }
    closing.clear();
    const bool reused = taken.session != nullptr;
    if (!reused) {
      try {
        // Looked at before the open: a file replaced during it only costs a needless reopen.
        taken.file = found;
        taken.opened = Clock::now();
        taken.session = key_.backend->open(key_.target);
      } catch (...) {
        forget();
        throw;
      }
    }
    return std::shared_ptr<Session>(taken.session.release(), Lease{.pool = shared_from_this(),
                                                                   .generation = taken.generation,
                                                                   .file = taken.file,
                                                                   .opened = taken.opened,
                                                                   .reused = reused});
  }

  PoolStats stats() {
    std::lock_guard lock(mutex_);
    PoolStats stats = waitStats_;
    stats.idle = idle_.size();
    stats.inUse = alive_ - idle_.size();
    return stats;
  }

  // Closes the sessions idle for longer than the idle limit.
  void sweep(Clock::time_point now) {
    std::vector<std::unique_ptr<Session>> expired;
    std::lock_guard lock(mutex_);
    takeExpired(now, expired);
  }

 private:
  // Requires: mutex_ held.
  void countWait(Clock::duration waited) {
    const double seconds = std::chrono::duration<double>(waited).count();
    std::size_t bucket = 0;
    while (bucket < std::size(kLeaseWaitBounds) && seconds > kLeaseWaitBounds[bucket]) ++bucket;
    ++waitStats_.waitCounts[bucket];
    ++waitStats_.waits;
    waitStats_.waitSeconds += seconds;
  }

  struct Idle {
    std::unique_ptr<Session> session;
    Clock::time_point since;
    FileIdentity file;
    std::uint64_t generation = 0;  // every idle session is of the pool's current one
    Clock::time_point opened;
  };

  FileIdentity identify() const noexcept {
    return key_.backend->identify ? key_.backend->identify(key_.target) : FileIdentity{};
  }

  void forget() {
    std::lock_guard lock(mutex_);
    --alive_;
    available_.notify_one();
  }

  // Moves the sessions idle past the limit into `into`. Requires: mutex_ held.
  void takeExpired(Clock::time_point now, std::vector<std::unique_ptr<Session>>& into) {
    // The most recently returned are at the back, so the expired ones are at the front.
    const Clock::time_point oldest = now - idleLimitNow();
    auto end = idle_.begin();
    while (end != idle_.end() && end->since <= oldest) ++end;
    if (end == idle_.begin()) return;
    for (auto it = idle_.begin(); it != end; ++it) into.push_back(std::move(it->session));
    alive_ -= static_cast<std::size_t>(end - idle_.begin());
    idle_.erase(idle_.begin(), end);
    available_.notify_all();
  }

  // What the path names, as looked at `when`; false when a later look is kept already.
  // Requires: mutex_ held.
  bool lookedAt(const FileIdentity& file, Clock::time_point when) {
    if (when < lastLook_) return false;  // an older look than the one kept
    lastLook_ = when;
    file_ = file;
    return true;
  }

  // Takes an idle session for a lease into `taken`, or reserves room for one opened afterwards
  // (`taken` left without a session); sessions of no more use go to `closing`. Requires: `lock`
  // holds mutex_.
  void take(std::unique_lock<std::mutex>& lock, bool fresh, Idle& taken,
            std::vector<std::unique_ptr<Session>>& closing) {
    const auto free = [&] { return !idle_.empty() || alive_ < poolLimit(); };
    const bool waits = !free();
    const Clock::time_point waitStart = waits ? Clock::now() : Clock::time_point();
    const bool gotOne = available_.wait_for(lock, kLeaseWait, free);
    if (waits) countWait(Clock::now() - waitStart);
    if (!gotOne) {
      throw databaseError("no database session came free within 30 seconds (all " +
                          std::to_string(alive_) + " of this URL are in use)");
    }
    takeExpired(Clock::now(), closing);
    // Idle sessions of another file than the path names now are of no more use.
    if (std::erase_if(idle_, [&](Idle& idle) {
          if (idle.file == file_) return false;
          closing.push_back(std::move(idle.session));
          --alive_;
          return true;
        }) > 0) {
      available_.notify_all();
    }
    if (fresh && alive_ >= poolLimit() && !idle_.empty()) {
      // The room a fresh session needs is an idle one's.
      closing.push_back(std::move(idle_.front().session));
      idle_.erase(idle_.begin());
      --alive_;
    }
    if (!fresh && !idle_.empty()) {
      taken = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++alive_;  // reserved now, opened outside the lock
    }
    taken.generation = generation_;
  }

  void giveBack(std::unique_ptr<Session> session, std::uint64_t generation,
                const FileIdentity& file, Clock::time_point opened) noexcept {
    const bool healthy = session->healthy();
    bool keep = healthy && session->idle() &&
                Clock::now() - opened < std::chrono::milliseconds(gLifetimeMs.load());
    std::vector<std::unique_ptr<Session>> closing;  // closed outside the lock
    {
      std::lock_guard lock(mutex_);
      keep = keep && generation == generation_ && file == file_ && alive_ <= poolLimit();
      if (keep) {
        idle_.push_back({std::move(session), Clock::now(), file, generation, opened});
      } else {
        closing.push_back(std::move(session));
        --alive_;
      }
      // A session that lost its link most likely lost it with the server (a restart, a failover):
      // the idle ones, opened to the same server, are not handed out to find that out one by one.
      if (!healthy && generation == generation_) {
        ++generation_;
        for (Idle& idle : idle_) closing.push_back(std::move(idle.session));
        alive_ -= idle_.size();
        idle_.clear();
        available_.notify_all();
      }
      available_.notify_one();
    }
    if (keep) startIdleSweeper();
  }

  const PoolKey key_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<Idle> idle_;  // in the order they came back
  std::size_t alive_ = 0;
  PoolStats waitStats_;  // its waits; the counts of sessions are taken when asked
  std::uint64_t generation_ = 0;
  FileIdentity file_;  // what the path named at the latest look
  Clock::time_point lastLook_{};
  // Watches the path of a database that is a file; null for one that is not.
  FileWatch* const watch_ = key_.backend->identify ? &databaseFileWatch() : nullptr;
  // The watch's mark from before the latest look; none when that look was not armed (the watch
  // cannot follow the path, or had been armed within kRearmInterval).
  std::optional<FileWatch::Mark> lookMark_;
  Clock::time_point nextArm_{};
};

struct Pools {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Pool>> byUrl;
  // What a URL read against a site folder (the two joined by a NUL) resolved to: its pool and its
  // masked text. A page opens its connection per request; this spares it parsing, normalising
  // and masking the same URL every time. Bounded, as a page could name URLs without end: past the
  // bound a URL is resolved anew each time.
  struct Resolved {
    std::shared_ptr<Pool> pool;
    std::shared_ptr<const std::string> displayUrl;
  };
  static constexpr std::size_t kResolvedLimit = 256;
  std::unordered_map<std::string, Resolved> resolved;
};

Pools& pools() {
  static Pools* instance = new Pools;  // sessions may still come back while the process ends
  return *instance;
}

// One thread for the process closes the sessions idle past the limit, also of a pool no page
// uses any more. Started with the first session that goes back idle.
void startIdleSweeper() {
  static std::once_flag once;
  try {
    std::call_once(once, [] {
      std::thread([] {
        std::vector<std::shared_ptr<Pool>> all;
        for (;;) {
          const auto interval = std::clamp<Clock::duration>(
              idleLimitNow() / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
          std::this_thread::sleep_for(interval);
          {
            std::lock_guard lock(pools().mutex);
            for (const auto& [id, pool] : pools().byUrl) all.push_back(pool);
          }
          const Clock::time_point now = Clock::now();
          for (const std::shared_ptr<Pool>& pool : all) pool->sweep(now);
          all.clear();
        }
      }).detach();
    });
  } catch (const std::system_error&) {
    // No thread to be had: idle sessions are then closed as their pool is next used.
  }
}

std::shared_ptr<Pool> poolOf(const PoolKey& key) {
  const std::string id = std::string(key.backend->name) + ':' + key.target.location +
                         (key.target.readOnly ? "?ro" : "") + (key.target.create ? "?rwc" : "");
  Pools& all = pools();
  std::lock_guard lock(all.mutex);
  std::shared_ptr<Pool>& pool = all.byUrl[id];
  if (!pool) pool = std::make_shared<Pool>(key);
  return pool;
}

}  // namespace

AutomationError databaseError(std::string message) {
  return AutomationError(kFail, std::move(message), std::string(kErrorSource));
}

std::string maskPassword(std::string_view url) {
  std::string out(url);
  for (std::size_t i = 0; i < std::size(kBackends); ++i) {
    const Mask mask = kBackends[i].mask;
    // A mask two rows share runs once.
    if (mask == nullptr ||
        std::any_of(kBackends, kBackends + i, [&](const Backend& b) { return b.mask == mask; })) {
      continue;
    }
    mask(out);
  }
  return out;
}

void maskUrlPasswords(std::string& text) {
  // Every URL in the text, not only the first: a key=value string may carry one as its dbname.
  for (std::size_t scheme = text.find("://"); scheme != std::string::npos;
       scheme = text.find("://", scheme + 3)) {
    const std::size_t authorityStart = scheme + 3;
    const std::size_t authorityEnd =
        std::min(text.find_first_of("/?#", authorityStart), text.size());
    const std::size_t at = text.rfind('@', authorityEnd);
    if (at == std::string::npos || at < authorityStart) continue;
    const std::size_t colon = text.find(':', authorityStart);
    if (colon < at) {
      text.replace(colon + 1, at - colon - 1, "***");
      scheme = colon + 1;  // the search goes on after the mask
    }
  }
  maskPasswordKeys(text);
}

bool isDatabaseUrl(std::string_view url) noexcept { return backendOf(url) != nullptr; }

void setPoolLimit(std::size_t limit) { gPoolLimit.store(limit == 0 ? 1 : limit); }

std::size_t poolLimit() { return gPoolLimit.load(); }

void setIdleLimit(std::chrono::milliseconds limit) {
  gIdleLimitMs.store(std::max<std::int64_t>(limit.count(), 1));
}

std::chrono::milliseconds idleLimit() { return std::chrono::milliseconds(gIdleLimitMs.load()); }

void setDatabaseTimeout(std::chrono::milliseconds limit) {
  gDatabaseTimeoutMs.store(std::max<std::int64_t>(limit.count(), 1000));
}

void setSessionLifetime(std::chrono::milliseconds limit) {
  gLifetimeMs.store(std::max<std::int64_t>(limit.count(), 1));
}

std::chrono::milliseconds sessionLifetime() {
  return std::chrono::milliseconds(gLifetimeMs.load());
}

std::chrono::milliseconds databaseTimeout() {
  return std::chrono::milliseconds(gDatabaseTimeoutMs.load());
}

Connection Connection::open(std::string_view url, const std::filesystem::path& siteFolder) {
  thread_local std::string id;  // keeps its room, so a known URL costs no allocation
  id.assign(url);
  id += '\0';
  id += siteFolder.native();
  // A resolution is never taken back, so each thread keeps a copy of those it met: pages opening
  // connections on many threads at once then share no lock to find their pool.
  thread_local std::unordered_map<std::string, Pools::Resolved> mine;
  if (const auto it = mine.find(id); it != mine.end()) {
    return Connection(it->second.pool->lease(), it->second.displayUrl);
  }
  Pools& all = pools();
  Pools::Resolved known;
  {
    std::lock_guard lock(all.mutex);
    if (const auto it = all.resolved.find(id); it != all.resolved.end()) known = it->second;
  }
  if (!known.pool) {
    known.pool = poolOf(resolve(url, siteFolder));
    known.displayUrl = std::make_shared<const std::string>(maskPassword(url));
    std::lock_guard lock(all.mutex);
    if (all.resolved.size() < Pools::kResolvedLimit) all.resolved.emplace(id, known);
  }
  if (mine.size() < Pools::kResolvedLimit) mine.emplace(id, known);
  return Connection(known.pool->lease(), std::move(known.displayUrl));
}

Connection::Connection(std::shared_ptr<Session> session,
                       std::shared_ptr<const std::string> displayUrl)
    : session_(std::move(session)), displayUrl_(std::move(displayUrl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

PoolStats poolStats(std::string_view url, const std::filesystem::path& siteFolder) {
  return poolOf(resolve(url, siteFolder))->stats();
}

std::string Connection::memoryNote() const {
  return session_ ? session_->memoryNote() : std::string();
}

std::string Connection::server() const {
  if (!session_) throw databaseError("the connection lost its database session");
  return session_->server();
}

void Connection::checkStatement(std::string_view sql) {
  if (!session_) throw databaseError("the connection lost its database session");
  std::get_deleter<Pool::Lease>(session_)->cursors->pauseReadAhead();
  session_->checkStatement(sql);
}

std::optional<std::vector<StatementColumn>> Connection::describeStatement(std::string_view sql) {
  if (!session_) throw databaseError("the connection lost its database session");
  std::get_deleter<Pool::Lease>(session_)->cursors->pauseReadAhead();
  return session_->describeStatement(sql);
}

ComPtr<Recordset> Connection::execute(std::string_view sql, const Parameters& params,
                                      CursorKind kind) {
  // Every kind is wrapped: a result read ahead needs only the session to itself, which the group
  // gives it, and a short one passes straight through. A connection's session is always a pool's
  // lease (open() is the only maker), so the lease's deleter is there.
  if (!session_) throw databaseError("the connection lost its database session");
  const Pool::Lease* lease = std::get_deleter<Pool::Lease>(session_);
  // This thread is about to use the session: a cursor reading ahead on it hands it back first.
  lease->cursors->pauseReadAhead();
  const bool first = !used_;
  used_ = true;
  CursorResult result;
  try {
    result = session_->execute(sql, params, kind);
  } catch (const AutomationError&) {
    // A session that waited in the pool may have lost its link meanwhile (the server restarted);
    // the page's first statement then is run once more on a session opened now. Nothing of the
    // page has gone through this connection before it, and no recordset holds the lost session.
    if (!first || !lease->reused || session_->healthy() || session_.use_count() != 1) throw;
    std::shared_ptr<Pool> pool = lease->pool;
    session_.reset();  // goes back broken, and is closed
    session_ = pool->lease(true);
    lease = std::get_deleter<Pool::Lease>(session_);
    result = session_->execute(sql, params, kind);
  }
  auto cursor = std::make_unique<PrefetchCursor>(std::move(result.cursor), lease->cursors);
  return makeObject<Recordset>(session_, std::move(cursor), result.recordCount);
}

}  // namespace asp::ado
