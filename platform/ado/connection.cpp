#include "platform/ado/connection.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/ado/detail/backends.h"
#include "platform/ado/detail/prefetch_cursor.h"
#include "platform/ado/detail/session.h"
#include "platform/ado/recordset.h"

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
      while (end < text.size() && text[end] != '\'') end += text[end] == '\\' ? std::size_t{2} : std::size_t{1};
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

// The sessions of one URL: those waiting idle, and a count of all alive (idle or leased).
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // What a leased session carries beside itself: the pool it goes back to, and the cursors open
  // on it, which every recordset of the lease shares.
  struct Lease {
    std::shared_ptr<Pool> pool;
    std::shared_ptr<CursorGroup> cursors = std::make_shared<CursorGroup>();
    void operator()(Session* session) const noexcept {
      pool->giveBack(std::unique_ptr<Session>(session));
    }
  };

  explicit Pool(PoolKey key) : key_(std::move(key)) {}

  std::shared_ptr<Session> lease() {
    std::unique_ptr<Session> session;
    {
      std::unique_lock lock(mutex_);
      if (!available_.wait_for(lock, kLeaseWait,
                               [&] { return !idle_.empty() || alive_ < poolLimit(); })) {
        throw databaseError("no database session came free within 30 seconds (all " +
                            std::to_string(alive_) + " of this URL are in use)");
      }
      if (!idle_.empty()) {
        session = std::move(idle_.back());
        idle_.pop_back();
      } else {
        ++alive_;  // reserved now, opened outside the lock
      }
    }
    if (!session) {
      try {
        session = open();
      } catch (...) {
        forget();
        throw;
      }
    }
    return std::shared_ptr<Session>(session.release(), Lease{shared_from_this()});
  }

 private:
  std::unique_ptr<Session> open() { return key_.backend->open(key_.target); }

  void forget() {
    std::lock_guard lock(mutex_);
    --alive_;
    available_.notify_one();
  }

  void giveBack(std::unique_ptr<Session> session) noexcept {
    const bool keep = session->healthy() && session->idle();
    if (!keep) session.reset();  // closed outside the lock
    std::lock_guard lock(mutex_);
    if (keep && alive_ <= poolLimit()) {
      idle_.push_back(std::move(session));
    } else {
      --alive_;
    }
    available_.notify_one();
  }

  const PoolKey key_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Session>> idle_;
  std::size_t alive_ = 0;
};

std::atomic<std::size_t> gPoolLimit{16};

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

std::shared_ptr<Pool> poolOf(const PoolKey& key) {
  const std::string id = std::string(key.backend->name) + ':' + key.target.location +
                         (key.target.readOnly ? "?ro" : "");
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
  // Every URL in the text, not only the first: a key=value string may carry one as its dbname.
  std::string out(url);
  for (std::size_t scheme = out.find("://"); scheme != std::string::npos;
       scheme = out.find("://", scheme + 3)) {
    const std::size_t authorityStart = scheme + 3;
    const std::size_t authorityEnd = std::min(out.find_first_of("/?#", authorityStart), out.size());
    const std::size_t at = out.rfind('@', authorityEnd);
    if (at == std::string::npos || at < authorityStart) continue;
    const std::size_t colon = out.find(':', authorityStart);
    if (colon < at) {
      out.replace(colon + 1, at - colon - 1, "***");
      scheme = colon + 1;  // the search goes on after the mask
    }
  }
  maskPasswordKeys(out);
  return out;
}

bool isDatabaseUrl(std::string_view url) noexcept { return backendOf(url) != nullptr; }

void setPoolLimit(std::size_t limit) { gPoolLimit.store(limit == 0 ? 1 : limit); }

std::size_t poolLimit() { return gPoolLimit.load(); }

Connection Connection::open(std::string_view url, const std::filesystem::path& siteFolder) {
  thread_local std::string id;  // keeps its room, so a known URL costs no allocation
  id.assign(url);
  id += '\0';
  id += siteFolder.native();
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
  return Connection(known.pool->lease(), std::move(known.displayUrl));
}

Connection::Connection(std::shared_ptr<Session> session,
                       std::shared_ptr<const std::string> displayUrl)
    : session_(std::move(session)), displayUrl_(std::move(displayUrl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

ComPtr<Recordset> Connection::execute(std::string_view sql, const Parameters& params,
                                      CursorKind kind) {
  // Every kind is wrapped: a result read ahead needs only the session to itself, which the group
  // gives it, and a short one passes straight through. A connection's session is always a pool's
  // lease (open() is the only maker), so the lease's deleter is there.
  const std::shared_ptr<CursorGroup>& cursors = std::get_deleter<Pool::Lease>(session_)->cursors;
  // This thread is about to use the session: a cursor reading ahead on it hands it back first.
  cursors->pauseReadAhead();
  CursorResult result = session_->execute(sql, params, kind);
  auto cursor = std::make_unique<PrefetchCursor>(std::move(result.cursor), cursors);
  return makeObject<Recordset>(session_, std::move(cursor), result.recordCount);
}

}  // namespace asp::ado
