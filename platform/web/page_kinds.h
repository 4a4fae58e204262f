// Pages and page kinds: what the host runs for a request.
//
// A `Page` is a function run on a worker thread with the page's objects. Native pages are
// registered on the Host under their virtual path. Page files are found through the page-kind
// registry: a kind is a file extension (".page") and a loader that turns such a file into a Page;
// `/a/b.asp` runs `SITE/a/b.asp` + extension. A page signals failure by raising (AutomationError or
// any other exception). A loader runs on the worker thread too and may raise; it is given what the
// host's lookup saw of the file, so that a loader keeping pages by file version need not look at
// the file again.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/web/page_objects.h"
#include "src/com/file_stamp.h"

namespace asp::web {

using Page = std::function<void(PageObjects&)>;
// `file` is the page file's canonical path, inside the site folder. `found` is the file's stamp as
// the lookup saw it, valid for the call; null when unknown, and then the loader looks itself.
using PageLoader = std::function<Page(const std::filesystem::path& file, const FileStamp* found)>;

// Filled before the host starts, then only read (by any thread).
class PageKinds {
 public:
  // Adds or replaces the kind for `extension` (with its dot).
  void add(std::string extension, PageLoader loader) {
    if (!loaders_.contains(extension)) extensions_.push_back(extension);
    loaders_[std::move(extension)] = std::move(loader);
  }
  // In the order they were added.
  const std::vector<std::string>& extensions() const noexcept { return extensions_; }
  // Requires: `extension` one of extensions().
  const PageLoader& loader(const std::string& extension) const { return loaders_.at(extension); }

 private:
  std::vector<std::string> extensions_;
  std::map<std::string, PageLoader> loaders_;
};

}  // namespace asp::web
