// The page cache of a site folder: a changed page file is read again on the next load, whether the
// stamp comes from the host's lookup or the site looks at the file itself.
#include "platform/pages/page_site.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/automation/status.h"
#include "platform/web/detail/site_path.h"
#include "tests/support/shell.h"
#include "tests/support/temp_folder.h"

namespace asp::pages {
namespace {

namespace fs = std::filesystem;

// Of the same length, so that a replacement can match the old file in size.
const char* const kBroken = "result = { value = 1  \n";
const char* const kGood = "result = { value = 1 }\n";

// How a page file changes between two requests.
enum class Change {
  RenamedOverWithTheSameTimeAndSize,  // a new inode is all that tells the versions apart
  RewrittenInPlace,
};

void change(const fs::path& page, Change how, const std::string& text) {
  if (how == Change::RewrittenInPlace) {
    test::writeFile(page, text + "\n");
    return;
  }
  const fs::path replacement = page.parent_path() / "replacement.tmp";
  test::writeFile(replacement, text);
  ASSERT_EQ(fs::file_size(replacement), fs::file_size(page));
  fs::last_write_time(replacement, fs::last_write_time(page));
  fs::rename(replacement, page);
}

TEST(PageSiteTest, AChangedPageFileIsReadAgainOnTheNextLoad) {
  const test::TempFolder root("page-site");
  const std::vector<std::string> kinds{std::string(kPageExtension)};
  struct Case {
    const char* name;
    Change change;
    bool lookupStamp;  // the stamp the host's lookup saw, or none
  };
  const Case cases[] = {
      {"renamed over, the lookup's stamp", Change::RenamedOverWithTheSameTimeAndSize, true},
      {"renamed over, no stamp", Change::RenamedOverWithTheSameTimeAndSize, false},
      {"rewritten, the lookup's stamp", Change::RewrittenInPlace, true},
      {"rewritten, no stamp", Change::RewrittenInPlace, false},
  };
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path site = fs::canonical(root.path()) / std::to_string(++folder);
    const fs::path page = site / "p.asp.page";
    test::writeFile(page, kBroken);
    std::vector<std::string> logged;
    PageSite pages(site, {}, [&](const std::string& line) { logged.push_back(line); });
    const auto load = [&] {
      std::optional<FileStamp> stamp;
      if (c.lookupStamp) {
        const auto found = web::findPageFile(site, "/p.asp", kinds);
        ASSERT_TRUE(found && found->stamp);
        stamp = found->stamp;
      }
      pages.load(page, stamp ? &*stamp : nullptr);
    };
    // A file with faults and no good version fails its requests, read and logged once, until it
    // is mended.
    EXPECT_THROW(load(), AutomationError);
    EXPECT_THROW(load(), AutomationError);
    EXPECT_EQ(logged.size(), 1u);
    change(page, c.change, kGood);
    EXPECT_NO_THROW(load());
  }
}

}  // namespace
}  // namespace asp::pages
