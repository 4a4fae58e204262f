// Request targets to site paths, and Server.MapPath, never leaving the site folder.
#include "platform/web/site_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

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
  std::string pattern = (std::filesystem::temp_directory_path() / "site-path-XXXXXX").string();
  const std::filesystem::path root = mkdtemp(pattern.data());
  const std::filesystem::path site = root / "site";
  std::filesystem::create_directories(site / "a");
  std::ofstream(site / "a" / "b.asp.page") << "page";
  std::ofstream(root / "secret.asp.page") << "secret";
  std::filesystem::create_symlink(root / "secret.asp.page", site / "out.asp.page");
  std::filesystem::create_symlink(site / "a" / "b.asp.page", site / "in.asp.page");
  std::filesystem::create_directory(site / "dir.asp.page");
  const std::vector<std::string> kinds{".page"};
  struct Case {
    const char* path;
    bool found;
  };
  const Case cases[] = {
      {"/a/b.asp", true},  {"/in.asp", true},   {"/out.asp", false},
      {"/dir.asp", false}, {"/a/c.asp", false}, {"/a/b.asp.page", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(findPageFile(std::filesystem::canonical(site), c.path, kinds).has_value(), c.found);
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace asp::web
