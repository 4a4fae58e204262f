// Site paths: how a request target becomes a page file of the site folder, and how Server.MapPath
// turns a virtual path into a physical one, without either ever leaving the site folder.
//
// Safe from any thread. Only `findPageFile` touches the file system; it remembers what it found in
// a process-wide PageLookupCache, which answers exactly as a fresh lookup would.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "src/com/file_stamp.h"
#include "src/com/file_watch.h"

namespace asp::web {

enum class PathCheck {
  Ok,
  Malformed,  // not a path at all: 400
  Refused,    // an attempt to reach outside the site, or a name that can never be a page: 404
};

struct RequestPath {
  PathCheck check = PathCheck::Ok;
  std::string path;   // decoded, beginning with '/': the page's virtual path (SCRIPT_NAME)
  std::string query;  // the raw text after '?', undecoded (QUERY_STRING)
};

// Splits and checks the target of a request line. Refused: an encoded '/' or '\' or NUL, a
// backslash, a NUL or control byte after decoding, a "." or ".." segment, an empty segment, or a
// target that is not an absolute path.
RequestPath parseRequestTarget(std::string_view target);

struct PageFile {
  std::filesystem::path file;  // its real location
  std::string extension;       // the one of `extensions` that matched
  // What the lookup saw of the file, so that its loader need not look again; empty when the
  // lookup did not learn it.
  std::optional<FileStamp> stamp;
};

// The page file for virtual `path` (checked by parseRequestTarget) with the first of `extensions`
// appended that names a regular file whose real location (symbolic links followed) lies inside
// `siteRoot`. Requires: `siteRoot` canonical.
std::optional<PageFile> findPageFile(const std::filesystem::path& siteRoot, std::string_view path,
                                     std::span<const std::string> extensions);

// The answers of page-file lookups, each kept with a FileWatch mark armed for its file, so that a
// request for an unchanged page walks no path in the kernel. While the watch has seen no event
// since the mark, the answer (file and stamp) is the one a lookup would give now; any event, on any
// watched file, sends every lookup back to the file system once, and arms again.
//
// Only a page found under the first extension, by its name with no symbolic link on the way, is
// watched: the watch sees such a file change, go, or its folders move, but not a file appearing, so
// a miss, or a page found under a later extension (an earlier one might appear), is looked up every
// time. So is a page whose path the watch cannot follow; its answer is kept only to spare arming
// again while the file stays the same.
//
// The answers sit in shards, one per thread that asks (threads beyond kShards share them), each
// behind a lock of its own, so that threads serving requests at once never wait for each other.
// A shard keeps at most `capacity` answers, the least recently asked for dropped first. The watch
// is replaced once it has been armed for `capacity` * 4 new paths, so that the kernel's watches
// for files no longer remembered do not pile up; an answer armed on a replaced watch counts as
// not remembered.
//
// Thread safety: every member may be called from any thread at once.
class PageLookupCache {
 public:
  static constexpr std::size_t kShards = 64;

  explicit PageLookupCache(std::size_t capacity = 256);
  PageLookupCache(const PageLookupCache&) = delete;
  PageLookupCache& operator=(const PageLookupCache&) = delete;

  // What findPageFile(siteRoot, path, extensions) gives. Requires: `siteRoot` canonical.
  std::optional<PageFile> find(const std::filesystem::path& siteRoot, std::string_view path,
                               std::span<const std::string> extensions);

  // How many answers are kept, in all shards.
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    PageFile page;
    std::shared_ptr<FileWatch> watch;  // null: the page's path could not be watched
    FileWatch::Mark mark = 0;
  };
  // Aligned apart, so that two threads' locks never share a cache line.
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    std::list<Entry> entries;  // the most recently asked for first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index;  // by Entry::key
  };

  // The calling thread's shard.
  Shard& shard() noexcept;
  // Keeps `page` as the answer for `key` in `shard`, watched with `mark` of `watch` when set.
  void remember(Shard& shard, const std::string& key, const PageFile& page,
                std::shared_ptr<FileWatch> watch, FileWatch::Mark mark);
  static void forget(Shard& shard, const std::string& key);
  // The watch to arm now, replaced when it has been armed for too many new paths.
  std::shared_ptr<FileWatch> watchToArm();

  const std::size_t capacity_;
  std::unique_ptr<Shard[]> shards_;
  std::mutex watchMutex_;  // for watch_ and newPathsArmed_, taken only when a page is armed
  std::shared_ptr<FileWatch> watch_;
  std::atomic<const FileWatch*> current_;  // watch_, read without the lock
  std::size_t newPathsArmed_ = 0;
};

// Server.MapPath: `virtualPath` read with '\' as '/', relative to the folder of the page `pagePath`
// (a virtual path such as "/a/b.asp"), or to the site root when it begins with a separator; "."
// and ".." resolved by name. The physical path under `siteRoot`, with no trailing separator, or
// nullopt when it would leave the site folder.
std::optional<std::filesystem::path> mapVirtualPath(const std::filesystem::path& siteRoot,
                                                    std::string_view pagePath,
                                                    std::string_view virtualPath);

}  // namespace asp::web
