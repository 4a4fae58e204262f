// Request targets to site paths, and Server.MapPath, never leaving the site folder.
#include "platform/web/detail/site_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/support/temp_folder.h"

namespace asp::web {
namespace {

// Checks the way from a request's target to a page file on disk. parseRequestTarget splits and
// decodes the target, findPageFile adds an extension and follows links as long as they end inside
// the site, and PageLookupCache remembers such answers. mapVirtualPath is tested apart, on plain
// path text. The cache tests hold each answer against freshLookup, which asks a cache with no room
// to remember, so a change made on disk between two lookups has to show at once. The site root is
// made canonical before it is passed to a lookup.
TEST(SitePathTest, RequestTargets) {
  struct Case {
    const char* target;
    PathCheck check;
    const char* path;
    const char* query;
  };
  // Refused is for targets that can be read but lead where they may not; Malformed is for a broken
  // escape or a target that does not start with a slash. The path is judged after decoding, so
  // %2e%2e counts as "..", and an encoded slash is refused rather than taken as a separator. The
  // query is handed on undecoded: y=%2F stays as it is.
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
    // An accepted target without a question mark has "" here, so its query is checked to be empty;
    // nullptr skips the check.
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
  // A relative path starts in the page's folder, one with a leading slash or backslash at the site
  // root, and both signs separate. From /data/list.asp, "..\log.txt" climbs from /data to the root
  // and gives /srv/site/log.txt, while "..\..\etc" needs one step more than there is and is
  // refused. Climbing is fine within the site: "sub/../z" ends in /srv/site/data/z.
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
    // A mismatch ends the test here, so the comparison below is not reached with a null c.mapped.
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
  // A page's file is the request path plus one of the kinds: /a/b.asp is served from a/b.asp.page.
  std::ofstream(site / "a" / "b.asp.page") << "page";
  std::ofstream(root / "secret.asp.page") << "secret";
  std::ofstream(root / "outside" / "b.asp.page") << "secret";
  // Two links are pages and two are folders, one of each leading outside. The folder links matter
  // because the last part of /away/b.asp is an ordinary file: checking that part alone for a link
  // would miss the way out.
  std::filesystem::create_symlink(root / "secret.asp.page", site / "out.asp.page");
  std::filesystem::create_symlink(site / "a" / "b.asp.page", site / "in.asp.page");
  std::filesystem::create_symlink(site / "a", site / "inside");
  std::filesystem::create_symlink(root / "outside", site / "away");
  // A folder with a page's name exists on disk but must not count as a page.
  std::filesystem::create_directory(site / "dir.asp.page");
  const std::vector<std::string> kinds{".page"};
  // Canonical, because the temporary folder may itself be reached through a link, and the answer
  // holds the resolved path.
  const std::filesystem::path real = std::filesystem::canonical(site) / "a" / "b.asp.page";
  struct Case {
    const char* path;
    bool found;
  };
  // /a/b.asp.page finds nothing because the kind is added once more, and the last case treats a
  // file as a folder. Both must give an empty answer, not an exception.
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
  // Both trees get the same pages, so the link put in later leads to a page that does exist.
  // Without the twin, a page not found would prove nothing.
  for (const auto& tree : {site, root / "outside"}) {
    std::ofstream(tree / "p.asp.page") << "page";
    std::ofstream(tree / "a" / "q.asp.page") << "page";
  }
  const std::filesystem::path siteRoot = std::filesystem::canonical(site);
  const std::vector<std::string> kinds{".page"};
  // Shows that both pages are found before the swap, so the refusals below come from the link.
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
    // The folder is moved away first, since a link cannot be made under a name still in use.
    std::filesystem::rename(c.swapped, root / "put-aside");
    std::filesystem::create_symlink(c.twin, c.swapped);
    EXPECT_FALSE(findPageFile(siteRoot, c.page, kinds));
    // remove() on a link deletes the link and not its target, so the twin stays whole and the name
    // is free for the real folder to come back.
    std::filesystem::remove(c.swapped);
    std::filesystem::rename(root / "put-aside", c.swapped);
    // Found again once the folder is back, which also shows the tree is restored for the next
    // case.
    EXPECT_TRUE(findPageFile(siteRoot, c.page, kinds));
  }
}

// The answer a lookup of the file system gives now, which a remembered one must equal.
std::optional<PageFile> freshLookup(const std::filesystem::path& siteRoot, std::string_view path,
                                    std::span<const std::string> extensions) {
  // Capacity 0 leaves no room for an answer, and the cache is new at each call, so nothing can
  // come from an earlier lookup.
  PageLookupCache none(0);
  return none.find(siteRoot, path, extensions);
}

void expectSameAnswer(const std::optional<PageFile>& got, const std::optional<PageFile>& fresh) {
  // An ASSERT in a helper leaves the helper, not the test: the caller goes on to its next check.
  ASSERT_EQ(got.has_value(), fresh.has_value());
  if (!got) return;
  EXPECT_EQ(got->file, fresh->file);
  EXPECT_EQ(got->extension, fresh->extension);
  EXPECT_EQ(got->stamp, fresh->stamp);
  struct stat info {};
  ASSERT_EQ(::stat(got->file.c_str(), &info), 0);
  // The stamp is held against the file itself as well, so a mistake shared by the cache and the
  // fresh lookup does not go unseen.
  EXPECT_EQ(got->stamp, stampOf(info));
}

// Where the temporary folder is one the watch cannot follow, nothing is remembered and these
// tests would pass without telling anything.
bool watchable(const std::filesystem::path& file) {
  return FileWatch().arm(file.native()).has_value();
}

// The page's folder tree: SITE/a/b.asp.page, and a twin of the folder outside the site.
struct SiteTree {
  // The order counts: each path is built from the member above it, and the folder must exist
  // before the first.
  asp::test::TempFolder folder{"page-lookup"};
  std::filesystem::path root = folder.path();
  std::filesystem::path site = root / "site";
  std::filesystem::path page = site / "a" / "b.asp.page";
  // The twin has the same relative path as the page, so a link to either outside folder still
  // leads to a file named b.asp.page, and a lookup has to refuse it for its place.
  SiteTree() {
    std::filesystem::create_directories(site / "a");
    std::filesystem::create_directories(root / "outside" / "a");
    std::ofstream(page) << "version 1";
    std::ofstream(root / "outside" / "a" / "b.asp.page") << "outside";
  }
};

TEST(PageLookupCacheTest, AChangedPageIsSeenAtTheNextLookup) {
  struct Case {
    const char* name;
    std::function<void(const SiteTree&)> change;
  };
  const Case cases[] = {
      {"edited, same size", [](const SiteTree& t) { std::ofstream(t.page) << "version 2"; }},
      {"appended to",
       [](const SiteTree& t) { std::ofstream(t.page, std::ios::app) << " and more"; }},
      {"its time set back",
       [](const SiteTree& t) {
         // Access and modification time both go back to 1000 seconds after the epoch. A check that
         // merely asked whether the file is newer would miss this.
         const timespec times[2] = {{1000, 0}, {1000, 0}};
         // Leaves only the lambda when it fails; the lookups after the change still run.
         ASSERT_EQ(::utimensat(AT_FDCWD, t.page.c_str(), times, 0), 0);
       }},
      {"replaced by rename",
       [](const SiteTree& t) {
         // The same text and size under a new file: what changes is which file bears the name.
         std::ofstream(t.site / "a" / "new.tmp") << "version 1";
         std::filesystem::rename(t.site / "a" / "new.tmp", t.page);
       }},
      {"deleted", [](const SiteTree& t) { std::filesystem::remove(t.page); }},
      {"renamed away",
       [](const SiteTree& t) { std::filesystem::rename(t.page, t.site / "a" / "c.asp.page"); }},
      {"its folder renamed",
       [](const SiteTree& t) { std::filesystem::rename(t.site / "a", t.site / "moved"); }},
      {"its folder swapped for a link outside",
       [](const SiteTree& t) {
         std::filesystem::rename(t.site / "a", t.root / "aside");
         std::filesystem::create_symlink(t.root / "outside" / "a", t.site / "a");
       }},
      {"its folder swapped for a link inside",
       [](const SiteTree& t) {
         // The page can still be reached as /a/b.asp, but its real place is now real/b.asp.page,
         // so a remembered location would be out of date.
         std::filesystem::rename(t.site / "a", t.site / "real");
         std::filesystem::create_symlink(t.site / "real", t.site / "a");
       }},
      {"the page swapped for a link outside",
       [](const SiteTree& t) {
         std::filesystem::remove(t.page);
         std::filesystem::create_symlink(t.root / "outside" / "a" / "b.asp.page", t.page);
       }},
      {"the site folder swapped for a link",
       [](const SiteTree& t) {
         // siteRoot keeps the old path, which is now a link, and the twin behind it must not be
         // served.
         std::filesystem::rename(t.site, t.root / "aside");
         std::filesystem::create_symlink(t.root / "outside", t.site);
       }},
  };
  const std::vector<std::string> kinds{".page"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, as the changes move or delete parts of it.
    const SiteTree tree;
    if (!watchable(tree.page)) GTEST_SKIP() << "the temporary folder cannot be watched";
    const std::filesystem::path siteRoot = std::filesystem::canonical(tree.site);
    PageLookupCache cache;
    // The first look can at most store the answer; the second is the one that may be served from
    // memory.
    for (int look = 0; look < 2; ++look) {
      expectSameAnswer(cache.find(siteRoot, "/a/b.asp", kinds),
                       freshLookup(siteRoot, "/a/b.asp", kinds));
    }
    // Nothing waits between the change and the next lookup: it must show at once.
    c.change(tree);
    expectSameAnswer(cache.find(siteRoot, "/a/b.asp", kinds),
                     freshLookup(siteRoot, "/a/b.asp", kinds));
    // And again, once the answer after the change may have been remembered in turn.
    expectSameAnswer(cache.find(siteRoot, "/a/b.asp", kinds),
                     freshLookup(siteRoot, "/a/b.asp", kinds));
  }
}

// Each thread that asks has answers of its own: a change is seen by every one of them.
TEST(PageLookupCacheTest, AChangeIsSeenByEveryThreadThatRememberedThePage) {
  const SiteTree tree;
  if (!watchable(tree.page)) GTEST_SKIP() << "the temporary folder cannot be watched";
  const std::filesystem::path siteRoot = std::filesystem::canonical(tree.site);
  const std::vector<std::string> kinds{".page"};
  PageLookupCache cache;
  constexpr int kThreads = 4;
  // One place more than there are threads, for the test's own thread. It changes the page after
  // all have remembered it, and none looks again before the change is complete.
  std::barrier remembered(kThreads + 1);
  std::barrier changed(kThreads + 1);
  // Sized before the threads start, so each writes to an element of its own and needs no lock.
  std::vector<std::optional<PageFile>> after(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value, because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      for (int look = 0; look < 2; ++look) cache.find(siteRoot, "/a/b.asp", kinds);
      remembered.arrive_and_wait();
      changed.arrive_and_wait();
      after[static_cast<std::size_t>(i)] = cache.find(siteRoot, "/a/b.asp", kinds);
    });
  }
  remembered.arrive_and_wait();
  std::filesystem::remove(tree.page);
  std::ofstream(tree.page) << "version 2, longer";
  changed.arrive_and_wait();
  // The answers are read after the joins, which make the threads' writes visible here.
  for (std::thread& thread : threads) thread.join();
  // One path was asked for, so a single shared store would hold one entry. Two or more show that
  // threads keep their own.
  EXPECT_GE(cache.size(), 2u) << "the threads' answers were not kept apart";
  for (const std::optional<PageFile>& got : after) {
    expectSameAnswer(got, freshLookup(siteRoot, "/a/b.asp", kinds));
  }
}

// The watch sees no file appear, so what a new file would change is never remembered.
TEST(PageLookupCacheTest, AnAppearingPageIsSeenAtTheNextLookup) {
  struct Case {
    const char* name;
    const char* before;  // the page file there at first; nullptr: none
    const char* added;
    const char* found;  // the file found afterwards
  };
  // The order of kinds is the order of preference. In the second case p.asp.two is found at first
  // and does not change, yet it must give way once p.asp.one appears, so watching the found file
  // alone would not be enough.
  const Case cases[] = {
      {"a missing page made", nullptr, "p.asp.one", "p.asp.one"},
      {"the first kind's file made beside the second's", "p.asp.two", "p.asp.one", "p.asp.one"},
  };
  const std::vector<std::string> kinds{".one", ".two"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const asp::test::TempFolder folder("page-lookup");
    const std::filesystem::path siteRoot = std::filesystem::canonical(folder.path());
    // Without a first file, both looks below must agree that there is no page, and that answer
    // must not outlive the making of one.
    if (c.before) std::ofstream(siteRoot / c.before) << "before";
    PageLookupCache cache;
    for (int look = 0; look < 2; ++look) {
      expectSameAnswer(cache.find(siteRoot, "/p.asp", kinds),
                       freshLookup(siteRoot, "/p.asp", kinds));
    }
    std::ofstream(siteRoot / c.added) << "added";
    const auto after = cache.find(siteRoot, "/p.asp", kinds);
    ASSERT_TRUE(after);
    // Checked by name too, so the test says which kind wins and not just that both lookups agree.
    EXPECT_EQ(after->file, siteRoot / c.found);
    expectSameAnswer(after, freshLookup(siteRoot, "/p.asp", kinds));
  }
}

// More paths than the cache keeps, and more than its watch is armed for before it is replaced:
// the memory stays bounded and every answer stays right.
TEST(PageLookupCacheTest, ManyPathsKeepTheMemoryBoundedAndTheAnswersRight) {
  const asp::test::TempFolder folder("page-lookup");
  const std::filesystem::path siteRoot = std::filesystem::canonical(folder.path());
  const std::vector<std::string> kinds{".page"};
  constexpr std::size_t kCapacity = 3;
  // With a capacity of 3 the bound is 12, and 20 pages go past it in the first round.
  constexpr int kPages = 20;  // beyond kCapacity * 4 new paths: the watch is replaced
  for (int i = 0; i < kPages; ++i)
    std::ofstream(siteRoot / ("p" + std::to_string(i) + ".asp.page")) << i;
  if (!watchable(siteRoot / "p0.asp.page"))
    GTEST_SKIP() << "the temporary folder cannot be watched";
  PageLookupCache cache(kCapacity);
  // Before a page comes round again, 19 others have been asked for, far more than the 3 that are
  // kept, so later rounds also cover pages that had to make room.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kPages; ++i) {
      const std::string path = "/p" + std::to_string(i) + ".asp";
      SCOPED_TRACE(path);
      expectSameAnswer(cache.find(siteRoot, path, kinds), freshLookup(siteRoot, path, kinds));
      expectSameAnswer(cache.find(siteRoot, path, kinds), freshLookup(siteRoot, path, kinds));
      EXPECT_LE(cache.size(), kCapacity);
      // The append makes the file a byte longer, so the third lookup must bring a new stamp: p0
      // starts as "0" and ends as "0012" after three rounds.
      std::ofstream(siteRoot / ("p" + std::to_string(i) + ".asp.page"), std::ios::app) << round;
      expectSameAnswer(cache.find(siteRoot, path, kinds), freshLookup(siteRoot, path, kinds));
    }
  }
  // Requests for a hundred different missing pages must not make the cache grow either.
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(cache.find(siteRoot, "/missing" + std::to_string(i) + ".asp", kinds));
  }
  EXPECT_LE(cache.size(), kCapacity);
}

}  // namespace
}  // namespace asp::web
