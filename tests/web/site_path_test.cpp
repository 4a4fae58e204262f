// Request targets to site paths, and Server.MapPath, never leaving the site folder.
#include "platform/web/detail/site_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/temp_folder.h"

namespace asp::web {
namespace {

TEST(SitePathTest, RequestTargets) {
  struct Case {
    const char* target;
    PathCheck check;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"/a/b.asp", PathCheck::Ok, "/a/b.asp", ""},
      {"/a/b.asp?x=1&y=%2F", PathCheck::Ok, "/a/b.asp", "x=1&y=%2F"},
      {"/a%20b/c%2Easp", PathCheck::Ok, "/a b/c.asp", ""},
      {"/../x.asp", PathCheck::Refused, nullptr, nullptr},
      {"/a/%2e%2e/%2E%2E/x.asp", PathCheck::Refused, nullptr, nullptr},
      {"/a/./b.asp", PathCheck::Refused, nullptr, nullptr},
      {"/a%2fb.asp", PathCheck::Refused, nullptr, nullptr},
      {"/a%5C..%5Cb.asp", PathCheck::Refused, nullptr, nullptr},
      {"/a\\b.asp", PathCheck::Refused, nullptr, nullptr},
      {"/a.asp%00.page", PathCheck::Refused, nullptr, nullptr},
      {"/a%0Ab.asp", PathCheck::Refused, nullptr, nullptr},
      {"//a.asp", PathCheck::Refused, nullptr, nullptr},
      {"/a/", PathCheck::Refused, nullptr, nullptr},
      {"/a%zz.asp", PathCheck::Malformed, nullptr, nullptr},
      {"/a%4", PathCheck::Malformed, nullptr, nullptr},
      {"a.asp", PathCheck::Malformed, nullptr, nullptr},
      {"http://host/a.asp", PathCheck::Malformed, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const RequestPath parsed = parseRequestTarget(c.target);
    EXPECT_EQ(parsed.check, c.check);
    if (c.path) {
      EXPECT_EQ(parsed.path, c.path);
    }
    if (c.query) {
      EXPECT_EQ(parsed.query, c.query);
    }
  }
}

TEST(SitePathTest, MapPathStaysInTheSite) {
  const std::filesystem::path site = "/srv/site";
  struct Case {
    const char* page;
    const char* virtualPath;
    const char* mapped;  // nullptr: refused
  };
  const Case cases[] = {
      {"/data/list.asp", "", "/srv/site/data"},
      {"/data/list.asp", ".", "/srv/site/data"},
      {"/data/list.asp", "x.txt", "/srv/site/data/x.txt"},
      {"/data/list.asp", "../", "/srv/site"},
      {"/data/list.asp", "..\\log.txt", "/srv/site/log.txt"},
      {"/data/list.asp", "/", "/srv/site"},
      {"/data/list.asp", "\\other\\y\\", "/srv/site/other/y"},
      {"/data/list.asp", "sub/../z", "/srv/site/data/z"},
      {"/data/list.asp", "../../", nullptr},
      {"/data/list.asp", "/../etc/passwd", nullptr},
      {"/data/list.asp", "..\\..\\etc", nullptr},
      {"/top.asp", "../", nullptr},
      {"/top.asp", "", "/srv/site"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " " + c.virtualPath);
    const auto mapped = mapVirtualPath(site, c.page, c.virtualPath);
    ASSERT_EQ(mapped.has_value(), c.mapped != nullptr);
    if (mapped) {
      EXPECT_EQ(mapped->string(), c.mapped);
    }
  }
}

TEST(SitePathTest, PageFilesFollowOnlyLinksThatStayInside) {
  const asp::test::TempFolder folder("site-path");
  const std::filesystem::path& root = folder.path();
  const std::filesystem::path site = root / "site";
  std::filesystem::create_directories(site / "a");
  std::filesystem::create_directories(root / "outside");
  std::ofstream(site / "a" / "b.asp.page") << "page";
  std::ofstream(root / "secret.asp.page") << "secret";
  std::ofstream(root / "outside" / "b.asp.page") << "secret";
  std::filesystem::create_symlink(root / "secret.asp.page", site / "out.asp.page");
  std::filesystem::create_symlink(site / "a" / "b.asp.page", site / "in.asp.page");
  std::filesystem::create_symlink(site / "a", site / "inside");
  std::filesystem::create_symlink(root / "outside", site / "away");
  std::filesystem::create_directory(site / "dir.asp.page");
  const std::vector<std::string> kinds{".page"};
  const std::filesystem::path real = std::filesystem::canonical(site) / "a" / "b.asp.page";
  struct Case {
    const char* path;
    bool found;
  };
  const Case cases[] = {
      {"/a/b.asp", true},      {"/in.asp", true},      {"/out.asp", false},
      {"/dir.asp", false},     {"/a/c.asp", false},    {"/a/b.asp.page", false},
      {"/inside/b.asp", true}, {"/away/b.asp", false}, {"/a/b.asp.page/x.asp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto file = findPageFile(std::filesystem::canonical(site), c.path, kinds);
    ASSERT_EQ(file.has_value(), c.found);
    // What the host hands on is the file's real location and the stamp of that file, not of a
    // link to it, whichever way it was reached.
    if (file) {
      EXPECT_EQ(file->file, real);
      struct stat info {};
      ASSERT_EQ(::stat(real.c_str(), &info), 0);
      EXPECT_EQ(file->stamp, stampOf(info));
    }
  }
}

// A site folder, or a folder in it, swapped for a link while the host runs: the host keeps the
// site's path it checked at start, and a page reached through the new link lies outside it.
TEST(SitePathTest, AFolderSwappedForALinkLeadsNowhereOutside) {
  const asp::test::TempFolder folder("site-path");
  const std::filesystem::path& root = folder.path();
  const std::filesystem::path site = root / "site";
  std::filesystem::create_directories(site / "a");
  std::filesystem::create_directories(root / "outside" / "a");
  for (const auto& tree : {site, root / "outside"}) {
    std::ofstream(tree / "p.asp.page") << "page";
    std::ofstream(tree / "a" / "q.asp.page") << "page";
  }
  const std::filesystem::path siteRoot = std::filesystem::canonical(site);
  const std::vector<std::string> kinds{".page"};
  ASSERT_TRUE(findPageFile(siteRoot, "/p.asp", kinds));
  ASSERT_TRUE(findPageFile(siteRoot, "/a/q.asp", kinds));

  struct Case {
    const char* name;
    std::filesystem::path swapped;  // replaced by a link to its twin outside the site
    std::filesystem::path twin;
    const char* page;
  };
  const Case cases[] = {
      {"a folder of the site", site / "a", root / "outside" / "a", "/a/q.asp"},
      {"the site folder itself", site, root / "outside", "/p.asp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::rename(c.swapped, root / "put-aside");
    std::filesystem::create_symlink(c.twin, c.swapped);
    EXPECT_FALSE(findPageFile(siteRoot, c.page, kinds));
    std::filesystem::remove(c.swapped);
    std::filesystem::rename(root / "put-aside", c.swapped);
    EXPECT_TRUE(findPageFile(siteRoot, c.page, kinds));
  }
}

}  // namespace
}  // namespace asp::web
