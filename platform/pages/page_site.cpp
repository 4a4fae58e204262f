/*
 * Keeps checked page specs in a cache keyed by file path and turns them into callables for the
 * host. Both `check()` and `load()` go through `refresh()`, which compares file stamps, reads a
 * changed file and updates its entry. `check()` collects the faults for its caller, while `load()`
 * wraps the good spec in a closure that calls `runPage`, or throws the faults when there is none.
 * The mutex guards the cache alone, so no file is read while it is held.
 */
#include "platform/pages/page_site.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <system_error>

#include "platform/pages/detail/page_runner.h"
#include "platform/web/host_log.h"
#include "src/automation/status.h"

namespace asp::pages {

namespace fs = std::filesystem;

namespace {

// A path that cannot be resolved, such as a file removed since it was listed, is kept as given, so
// the later read reports it.
fs::path canonicalOrAsGiven(const fs::path& file) {
  std::error_code ec;
  fs::path real = fs::canonical(file, ec);
  return ec ? file : real;
}

}  // namespace

PageSite::PageSite(fs::path siteFolder, Connections connections, Log log)
    : siteFolder_(std::make_shared<const fs::path>(canonicalOrAsGiven(siteFolder))),
      connections_(std::move(connections)),
      log_(std::make_shared<const Log>(std::move(log))) {
  // Calling an empty std::function throws, so a default is put in here and later code calls the
  // log without testing it.
  if (!*log_) {
    log_ = std::make_shared<const Log>(
        [](const std::string& line) { web::logMessage(web::LogLevel::Warning, line); });
  }
}

PageSite::Version PageSite::refresh(const fs::path& file, const FileStamp* found, bool forRequest) {
  // The cache is consulted and filled under the lock; the file is looked at and read outside it,
  // so that pages of a busy site do not load one at a time.
  const std::optional<FileStamp> seen = found ? *found : stampOfFile(file.c_str());
  const FileStamp stamp = seen.value_or(FileStamp{});
  const auto current = [&](const Entry& entry) {
    // A file without a stamp is never current and is read each time. An entry just created by
    // `cache_[...]` has neither spec nor faults, so it is not taken for one already read.
    return seen && (entry.good || !entry.faults.empty()) && entry.read == stamp;
  };
  const auto versionOf = [&](const Entry& entry) {
    if (entry.good && forRequest) return Version{entry.good, {}};
    return Version{entry.good, entry.faults};
  };
  {
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(file.native()); it != cache_.end() && current(it->second))
      return versionOf(it->second);
  }

  PageReading reading = readPageFile(file, connections_);
  std::lock_guard lock(mutex_);
  Entry& entry = cache_[file.native()];
  // Another request may have read this same version meanwhile: it has stored and logged it.
  if (current(entry)) return versionOf(entry);
  // The stamp was taken before the read: if the file changes in between, the next lookup sees a
  // different stamp and reads it again.
  entry.read = stamp;
  entry.faults = std::move(reading.errors);
  if (entry.faults.empty()) {
    // Only a faultless reading replaces `good`; pages already handed out hold their own pointer to
    // the earlier spec.
    entry.good = std::make_shared<const PageSpec>(std::move(reading.spec));
  } else if (forRequest) {
    reloadFaults_.fetch_add(1, std::memory_order_relaxed);
    for (const PageError& fault : entry.faults) {
      std::string line = fault.text();
      if (entry.good) line += " (the page keeps its last good version)";
      (*log_)(line);
    }
  }
  return versionOf(entry);
}

std::vector<fs::path> pageFilesBelow(const fs::path& site) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(site, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == kPageExtension && it->is_regular_file(ec)) {
      files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string pagePathOf(const fs::path& site, const fs::path& file) {
  const std::string relative = file.lexically_relative(site).generic_string();
  // Requires `file` to end in kPageExtension: its five characters are cut off without a test.
  return "/" + relative.substr(0, relative.size() - kPageExtension.size());
}

std::vector<PageError> PageSite::check() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator
           it(*siteFolder_, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == kPageExtension && it->is_regular_file(ec)) {
      files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<PageError> faults;
  if (ec) faults.push_back({*siteFolder_, 0, 0, "", "cannot be read: " + ec.message()});
  for (const fs::path& file : files) {
    Version version = refresh(canonicalOrAsGiven(file), nullptr, false);
    std::move(version.faults.begin(), version.faults.end(), std::back_inserter(faults));
  }
  return faults;
}

web::Page PageSite::pageOf(std::shared_ptr<const PageSpec> spec) const {
  // Captures shared pointers rather than `this`, so a page can still run after the PageSite is
  // gone.
  return [spec = std::move(spec), site = siteFolder_, log = log_](web::PageObjects& objects) {
    runPage(*spec, objects.context(), *site, *log);
  };
}

web::Page PageSite::load(const fs::path& file, const FileStamp* found) {
  // The host hands over the canonical path it has checked; check() keys the cache the same way.
  Version version = refresh(file, found, true);
  if (!version.good) {
    std::string message = "The page file has faults:";
    for (const PageError& fault : version.faults) {
      message += '\n';
      message += fault.text();
    }
    throw AutomationError(kFail, message, "Page file");
  }
  return pageOf(std::move(version.good));
}

web::PageLoader PageSite::loader(std::shared_ptr<PageSite> site) {
  return [site = std::move(site)](const fs::path& file, const FileStamp* found) {
    return site->load(file, found);
  };
}

}  // namespace asp::pages
