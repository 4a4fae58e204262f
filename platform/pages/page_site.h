// PageSite: the declarative pages of one site folder, checked and kept in memory for the host.
//
// `check()` reads every page file (`*.page`) below the site folder when the host starts; the
// serve command refuses to start when any has a fault. `loader()` is the PageLoader of the
// ".page" kind: it gives the page of a file from the cache while the file's inode, modification
// time and size (as the host's lookup saw them, or a stat of its own when the host passes none)
// are those it was read with, and reads it again when any changes. A changed file with a fault is
// logged once and the last good version keeps serving; a file with a fault that has no good
// version fails its requests (the host answers 500).
//
// Thread safety: after construction any thread may call every member; the cache is under a lock,
// pages are shared immutable values.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pages/page_file.h"
#include "platform/web/page_kinds.h"

namespace asp::pages {

inline constexpr std::string_view kPageExtension = ".page";

// The page files below `site`, sorted; a folder that cannot be read is left out.
std::vector<std::filesystem::path> pageFilesBelow(const std::filesystem::path& site);

// A page file's request path: "data/items.asp.page" below `site` is "/data/items.asp".
std::string pagePathOf(const std::filesystem::path& site, const std::filesystem::path& file);

class PageSite {
 public:
  using Log = std::function<void(const std::string& line)>;

  // `log` receives the faults of changed files and what pages tell the host's log alone, such as
  // the full path of a database file that cannot be opened (standard error when not given). Pages
  // call it from their own threads, several at once.
  // Requires: `siteFolder` exists.
  PageSite(std::filesystem::path siteFolder, Connections connections, Log log = {});
  PageSite(const PageSite&) = delete;
  PageSite& operator=(const PageSite&) = delete;

  // Reads every page file of the site (and caches the good ones); the faults of all of them, by
  // file name.
  std::vector<PageError> check();

  // The page of `file`, as described above; `found` is the file's stamp when the caller has just
  // looked at it, or null, and then the file is looked at here. Raises AutomationError listing the
  // faults when the file has no good version.
  web::Page load(const std::filesystem::path& file, const FileStamp* found);
  // `load` as a PageLoader; the loader keeps this site alive.
  static web::PageLoader loader(std::shared_ptr<PageSite> site);

  const std::filesystem::path& siteFolder() const noexcept { return *siteFolder_; }
  // How many times a request found its page file changed and faulty (each version once).
  std::uint64_t reloadFaults() const noexcept {
    return reloadFaults_.load(std::memory_order_relaxed);
  }

 private:
  struct Entry {
    std::shared_ptr<const PageSpec> good;  // may be empty
    FileStamp read;                        // the version last read, good or not
    std::vector<PageError> faults;         // of that version
  };
  // What refresh gives its caller of an entry.
  struct Version {
    std::shared_ptr<const PageSpec> good;  // may be empty
    // Of the version last read: for check() always, for a request only when there is no good
    // version, so that serving a good page copies no list.
    std::vector<PageError> faults;
  };

  // The cached entry of `file`, read again first when its stamp (`found`, or a stat of the file
  // when null) differs from the cached one. A request (`forRequest`) logs the faults of a version
  // it reads. Takes mutex_ itself, and only around the cache.
  Version refresh(const std::filesystem::path& file, const FileStamp* found, bool forRequest);
  web::Page pageOf(std::shared_ptr<const PageSpec> spec) const;

  // Shared with the pages handed out, which may run after the call that made them returns; a copy
  // of the pointer allocates nothing, a copy of the path would.
  std::shared_ptr<const std::filesystem::path> siteFolder_;
  Connections connections_;
  // Shared with the pages handed out, as the folder is.
  std::shared_ptr<const Log> log_;
  std::mutex mutex_;
  // By the file's name as text: comparing paths element by element costs more than the lookup.
  std::map<std::string, Entry, std::less<>> cache_;
  std::atomic<std::uint64_t> reloadFaults_{0};
};

}  // namespace asp::pages
