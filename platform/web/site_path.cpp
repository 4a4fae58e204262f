// Request targets to page files, and virtual paths to physical ones, inside the site folder.
#include "platform/web/detail/site_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/web/request_variables.h"

namespace asp::web {

namespace {

bool isHex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A '%' escape whose decoded byte would let a segment carry a separator or end a C string.
bool isDangerousEscape(char hi, char lo) noexcept {
  const auto upper = [](char c) { return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 32) : c; };
  hi = upper(hi);
  lo = upper(lo);
  return (hi == '2' && lo == 'F') || (hi == '5' && lo == 'C') || (hi == '0' && lo == '0');
}

std::vector<std::string_view> segmentsOf(std::string_view path) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool isInside(const std::filesystem::path& root, const std::filesystem::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // the empty last element of a root written with a trailing '/'
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

// Segments that the kernel resolves exactly as the joined name reads: none empty, "." or "..".
bool isPlainRelative(std::string_view path) {
  for (const std::string_view segment : segmentsOf(path)) {
    if (segment.empty() || segment == "." || segment == "..") return false;
  }
  return true;
}

enum class Lookup { Regular, NotRegular, Missing, Undecided };

// Looks `file` up in one walk of the kernel that follows no symbolic link, in any component. When
// that succeeds, no link was involved, so the name as written is its real location. A link, an
// old kernel or anything else unusual is left to the caller (Undecided). A regular file's stamp
// goes to `stamp`.
Lookup lookUpWithoutLinks(const std::filesystem::path& file, FileStamp& stamp) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, file.c_str(), &how, sizeof how);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? Lookup::Missing : Lookup::Undecided;
  struct stat info {};
  const int status = ::fstat(static_cast<int>(fd), &info);
  ::close(static_cast<int>(fd));
  if (status != 0) return Lookup::Undecided;
  if (!S_ISREG(info.st_mode)) return Lookup::NotRegular;
  stamp = stampOf(info);
  return Lookup::Regular;
#else
  (void)file;
  (void)stamp;
  return Lookup::Undecided;
#endif
}

// Looks `file` up with a stat, which follows links: for a name already known to be free of them.
Lookup lookUpByStat(const std::filesystem::path& file, FileStamp& stamp) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return Lookup::NotRegular;
  stamp = stampOf(info);
  return Lookup::Regular;
}

// The lookup of the file system, whose answers PageLookupCache remembers.
std::optional<PageFile> lookUpPageFile(const std::filesystem::path& siteRoot, std::string_view path,
                                       std::span<const std::string> extensions) {
  if (path.size() < 2 || path.front() != '/') return std::nullopt;
  const std::filesystem::path relative(path.substr(1));
  const bool plain = isPlainRelative(path.substr(1));
  for (const std::string& extension : extensions) {
    std::filesystem::path file = siteRoot / relative;
    file += extension;
    // The common case costs one lookup instead of one per component; a page reached through a
    // link (the site folder swapped for one included) still takes the canonical path below.
    if (plain) {
      FileStamp stamp;
      const Lookup direct = lookUpWithoutLinks(file, stamp);
      if (direct == Lookup::Regular) return PageFile{std::move(file), extension, stamp};
      if (direct != Lookup::Undecided) continue;
    }
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(file, ec);
    if (ec || !isInside(siteRoot, real)) continue;
    FileStamp stamp;
    if (lookUpByStat(real, stamp) != Lookup::Regular) continue;
    return PageFile{std::move(real), extension, stamp};
  }
  return std::nullopt;
}

}  // namespace

RequestPath parseRequestTarget(std::string_view target) {
  RequestPath out;
  const std::size_t question = target.find('?');
  std::string_view raw = target.substr(0, question);
  if (question != std::string_view::npos) out.query = std::string(target.substr(question + 1));
  if (raw.empty() || raw.front() != '/') {
    out.check = PathCheck::Malformed;
    return out;
  }
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    if (i + 2 >= raw.size() || !isHex(raw[i + 1]) || !isHex(raw[i + 2])) {
      out.check = PathCheck::Malformed;
      return out;
    }
    if (isDangerousEscape(raw[i + 1], raw[i + 2])) {
      out.check = PathCheck::Refused;
      return out;
    }
  }
  out.path = percentDecode(raw, false);
  for (const char byte : out.path) {
    const auto c = static_cast<unsigned char>(byte);
    if (c < 0x20 || c == 0x7F || c == '\\') {
      out.check = PathCheck::Refused;
      return out;
    }
  }
  const std::vector<std::string_view> segments = segmentsOf(std::string_view(out.path).substr(1));
  for (const std::string_view segment : segments) {
    if (segment.empty() || segment == "." || segment == "..") {
      out.check = PathCheck::Refused;
      return out;
    }
  }
  return out;
}

std::optional<PageFile> findPageFile(const std::filesystem::path& siteRoot, std::string_view path,
                                     std::span<const std::string> extensions) {
  // Never destroyed: an I/O thread may still look a page up while the process exits.
  static PageLookupCache* const cache = new PageLookupCache;
  return cache->find(siteRoot, path, extensions);
}

PageLookupCache::PageLookupCache(std::size_t capacity)
    : capacity_(capacity),
      shards_(std::make_unique<Shard[]>(kShards)),
      watch_(std::make_shared<FileWatch>()),
      current_(watch_.get()) {}

std::size_t PageLookupCache::size() const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mutex);
    total += shards_[i].entries.size();
  }
  return total;
}

PageLookupCache::Shard& PageLookupCache::shard() noexcept {
  // Threads take the shards in turn as they first ask, whichever cache they ask.
  static std::atomic<std::size_t> threads{0};
  thread_local const std::size_t mine = threads.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shards_[mine];
}

std::shared_ptr<FileWatch> PageLookupCache::watchToArm() {
  std::lock_guard lock(watchMutex_);
  if (++newPathsArmed_ > capacity_ * 4) {
    watch_ = std::make_shared<FileWatch>();
    current_.store(watch_.get(), std::memory_order_release);
    newPathsArmed_ = 0;
  }
  return watch_;
}

std::optional<PageFile> PageLookupCache::find(const std::filesystem::path& siteRoot,
                                              std::string_view path,
                                              std::span<const std::string> extensions) {
  if (path.size() < 2 || path.front() != '/' || extensions.empty() || capacity_ == 0) {
    return lookUpPageFile(siteRoot, path, extensions);
  }
  // Built in a buffer of the thread's own, so that a request for a remembered page allocates no
  // key. NUL keeps the parts apart; a part holding one is not remembered, as two lookups could
  // then share a key.
  thread_local std::string key;
  key.assign(siteRoot.native());
  key += '\0';
  key += path;
  for (const std::string& extension : extensions) {
    key += '\0';
    key += extension;
  }
  if (std::count(key.begin(), key.end(), '\0') != std::ssize(extensions) + 1) {
    return lookUpPageFile(siteRoot, path, extensions);
  }

  Shard& mine = shard();
  std::optional<PageFile> remembered;
  bool watched = false;
  {
    // The watch is asked under the shard's lock, which is the thread's own: a hit then copies no
    // reference to the watch, whose count every thread would share.
    std::lock_guard lock(mine.mutex);
    if (const auto it = mine.index.find(key); it != mine.index.end()) {
      mine.entries.splice(mine.entries.begin(), mine.entries, it->second);
      const Entry& entry = *it->second;
      if (entry.watch && entry.watch.get() == current_.load(std::memory_order_acquire) &&
          entry.watch->now() == entry.mark) {
        return entry.page;
      }
      remembered = entry.page;
      watched = entry.watch != nullptr;
    }
  }

  std::optional<PageFile> found = lookUpPageFile(siteRoot, path, extensions);
  // Only an answer the watch can vouch for is kept: the first kind's file, reached by its name.
  std::filesystem::path byName = siteRoot / std::filesystem::path(path.substr(1));
  byName += extensions.front();
  if (!found || found->extension != extensions.front() || found->file != byName) {
    forget(mine, key);
    return found;
  }
  // A path the watch could not follow is not tried again while it names the same file.
  if (remembered && !watched && remembered->file == found->file &&
      remembered->stamp == found->stamp) {
    return found;
  }

  std::shared_ptr<FileWatch> watch = watchToArm();
  const std::optional<FileWatch::Mark> armed = watch->arm(found->file.native());
  if (!armed) {
    remember(mine, key, *found, nullptr, 0);
    return found;
  }
  // The look that counts comes after the mark, so that a change racing with it is an event.
  FileStamp stamp;
  Lookup after = lookUpWithoutLinks(found->file, stamp);
  // A kernel without the link-free walk: the mark itself says no link is on the path (one made
  // since is an event), so a plain stat is the same look.
  if (after == Lookup::Undecided) after = lookUpByStat(found->file, stamp);
  if (after != Lookup::Regular) {
    forget(mine, key);
    return lookUpPageFile(siteRoot, path, extensions);
  }
  found->stamp = stamp;
  remember(mine, key, *found, std::move(watch), *armed);
  return found;
}

void PageLookupCache::remember(Shard& shard, const std::string& key, const PageFile& page,
                               std::shared_ptr<FileWatch> watch, FileWatch::Mark mark) {
  std::lock_guard lock(shard.mutex);
  if (const auto it = shard.index.find(key); it != shard.index.end()) {
    it->second->page = page;
    it->second->watch = std::move(watch);
    it->second->mark = mark;
    return;
  }
  shard.entries.push_front(Entry{key, page, std::move(watch), mark});
  shard.index.emplace(shard.entries.front().key, shard.entries.begin());
  if (shard.entries.size() > capacity_) {
    shard.index.erase(shard.entries.back().key);
    shard.entries.pop_back();
  }
}

void PageLookupCache::forget(Shard& shard, const std::string& key) {
  std::lock_guard lock(shard.mutex);
  if (const auto it = shard.index.find(key); it != shard.index.end()) {
    shard.entries.erase(it->second);
    shard.index.erase(it);
  }
}

std::optional<std::filesystem::path> mapVirtualPath(const std::filesystem::path& siteRoot,
                                                    std::string_view pagePath,
                                                    std::string_view virtualPath) {
  std::string wanted(virtualPath);
  for (char& c : wanted) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string_view> folders;
  if (wanted.empty() || wanted.front() != '/') {
    // The page's own folder: its virtual path without the last segment.
    std::vector<std::string_view> pageSegments =
        segmentsOf(pagePath.empty() ? pagePath : pagePath.substr(1));
    if (!pageSegments.empty()) pageSegments.pop_back();
    folders = std::move(pageSegments);
  }
  for (const std::string_view segment : segmentsOf(wanted)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (folders.empty()) return std::nullopt;
      folders.pop_back();
      continue;
    }
    if (segment.find('\0') != std::string_view::npos) return std::nullopt;
    folders.push_back(segment);
  }
  std::filesystem::path out = siteRoot;
  for (const std::string_view segment : folders) out /= std::filesystem::path(segment);
  std::string text = out.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::filesystem::path(text);
}

}  // namespace asp::web
