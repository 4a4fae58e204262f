// TempFolder: a fresh folder under the system's temporary folder for one test, removed with
// everything in it when the object goes, even when the test failed half-way or took the rights to
// a file away.
//
// Usage:
//
//   test::TempFolder folder("site-config");      // /tmp/site-config-XXXXXX
//   std::ofstream(folder / "site.toml") << "...";
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace asp::test {

class TempFolder {
 public:
  // `prefix` starts the folder's name, so that one left behind by a crashed test says whose it is.
  explicit TempFolder(std::string_view prefix = "aspservice-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category());
    path_ = pattern;
  }
  ~TempFolder() {
    namespace fs = std::filesystem;
    std::error_code ignored;
    // A test may have taken the rights away; give them back so that removal works.
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace asp::test
