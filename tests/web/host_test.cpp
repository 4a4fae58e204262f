// The page host over real loopback sockets: routing, the request objects, response framing and
// streaming, failures, limits and the worker queue.
#include "platform/web/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "src/automation/operations.h"
#include "src/com/late_bound.h"
#include "tests/support/resident_memory.h"
#include "tests/support/shell.h"
#include "tests/web/host_fixture.h"
#include "tests/web/http_client.h"

namespace asp::web {
namespace {

using test::Client;
using test::fetch;
using test::getRequest;
using test::Reply;

// Output goes through check, so a page using this helper does not carry on past a failing Write
// unnoticed. Tests that want to look at the failure itself call Response->Write directly and keep
// its HResult.
void write(PageObjects& page, std::string_view text) {
  check(page.Response->Write(Variant::string(text)));
}

// The default value of a request item, as a script reads `Request("name")`.
Variant itemValue(const ComPtr<Dispatch>& item) {
  // Stays Empty when no collection has the name. Callers rely on that to tell a missing item from
  // one that is present with an empty text.
  Variant value;
  check(item->Invoke(kDispIdValue, InvokeKind::PropertyGet, {}, &value));
  return value;
}

// The site has a folder `a`, and a sibling folder outside it.
class HostTest : public test::HostFixture {
 protected:
  // Both folders exist before any test body runs, so tests can write files into them before they
  // start a host. outside() lies under root() and not under site(), which lets the path tests
  // place a real file just beyond the site's edge.
  HostTest() : HostFixture("web-host") {
    std::filesystem::create_directories(site() / "a");
    std::filesystem::create_directories(outside());
  }
  std::filesystem::path outside() const { return root() / "outside"; }

  // Hides the fixture's settings, hence the qualified call. The 4 is the number of workers, on
  // which the tests about busy clients depend; tests that need a certain queue or worker count
  // override it. The five-second drain leaves room for the 200 ms page that is running during a
  // stop.
  HostSettings settings() const {
    HostSettings s = HostFixture::settings(4);
    s.limits.drainTimeout = std::chrono::milliseconds(5000);
    return s;
  }
  using HostFixture::start;
  // The using-declaration above is needed because this one-argument overload would otherwise hide
  // the fixture's two-argument start, which this one calls and many tests use with settings of
  // their own.
  void start(const std::function<void(Host&)>& setup) { start(setup, settings()); }
};

// Both files written here really exist in the site, but no page kind is registered for them. Their
// 404 therefore shows that being on disk is not enough to be served. The cases also fix that paths
// match by exact case, that a query plays no part in the match, that a trailing slash makes
// another path, and that a target without its leading slash is a malformed request (400) and not a
// missing page.
TEST_F(HostTest, RoutesNativePagesAndNothingElse) {
  asp::test::writeFile(site() / "site.toml", "listen = \"127.0.0.1:1\"\n");
  asp::test::writeFile(site() / "a" / "plain.asp", "a file that is not a page");
  start([](Host& host) {
    host.addPage("/hello.asp", [](PageObjects& page) { write(page, "hello"); });
    host.addPage("/a/b.asp", [](PageObjects& page) { write(page, "b"); });
  });
  struct Case {
    const char* target;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {"/hello.asp", 200, "hello"}, {"/hello.asp?x=1", 200, "hello"},
      {"/a/b.asp", 200, "b"},       {"/missing.asp", 404, nullptr},
      {"/site.toml", 404, nullptr}, {"/a/plain.asp", 404, nullptr},
      {"/HELLO.ASP", 404, nullptr}, {"/", 404, nullptr},
      {"hello.asp", 400, nullptr},  {"/hello.asp/", 404, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply reply = fetch(port(), getRequest(c.target));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.complete);
    // A null body means only the status and the completeness of the answer matter for that case.
    if (c.body) {
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

// Registers the same names twice, once as site pages answering "shadow" and once as admin routes
// answering "up" or "rest=", so the body tells which side answered. The same setup then runs on
// three hosts: the default prefix, a moved prefix, and one behind a trusted proxy.
TEST_F(HostTest, PathsUnderTheAdminPrefixAreTheHostsOwnNeverPages) {
  std::filesystem::create_directories(site() / "_aspservice");
  std::filesystem::create_directories(site() / "ops");
  // The page kind's extension is added to the URL path to find the file: /_aspservice/x.asp would
  // be _aspservice/x.asp.page, and /ops/status would be ops/status.page. The first must stay
  // hidden while the default prefix is in force, and the second once the prefix moves to /ops/.
  asp::test::writeFile(site() / "_aspservice" / "x.asp.page", "shadow");
  asp::test::writeFile(site() / "ops" / "status.page", "shadow");
  const auto setup = [](Host& host) {
    host.addPageKind(".page", [](const std::filesystem::path& file, const FileStamp*) {
      std::ifstream in(file);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return Page([text](PageObjects& page) { write(page, text); });
    });
    host.addPage("/_aspservice/native.asp", [](PageObjects& page) { write(page, "shadow"); });
    // A route name without a final slash matches that one path. A name ending in a slash takes
    // everything below it and passes the remainder on, without the query: files/a/b.js?x=1 gives
    // the handler "a/b.js".
    host.addAdminRoute("status", [](PageObjects& page, std::string_view) { write(page, "up"); });
    host.addAdminRoute("files/", [](PageObjects& page, std::string_view rest) {
      write(page, "rest=" + std::string(rest));
    });
  };
  struct Case {
    const char* target;
    unsigned status;
    const char* body;  // the whole body, or with a '*' in front a part of it
  };
  const auto expect = [&](const Case& c) {
    SCOPED_TRACE(c.target);
    const Reply reply = fetch(port(), getRequest(c.target));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.complete);
    // Only the request for "files" without its slash uses the '*' form: its body is a page of the
    // host's own that points to files/, and just that part of it is checked.
    if (c.body[0] == '*') {
      EXPECT_NE(reply.body.find(c.body + 1), std::string::npos) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.body);
    }
  };
  start(setup);
  // The encoded spelling /%5Faspservice/ decodes to the prefix and so is reserved as well, and the
  // absolute form is routed by its path alone. A path with ".." under the prefix is a 404 and is
  // not resolved to the status route.
  const Case byDefault[] = {
      {"/_aspservice/status", 200, "up"},
      {"/_aspservice/status?x=1", 200, "up"},
      {"/_aspservice/files/", 200, "rest="},
      {"/_aspservice/files/a/b.js?x=1", 200, "rest=a/b.js"},
      {"/_aspservice/files", 200, "*url=files/"},
      {"/_aspservice/x.asp", 404, "Not found.\n"},
      {"/%5Faspservice/x.asp", 404, "Not found.\n"},
      {"/_aspservice/native.asp", 404, "Not found.\n"},
      {"/_aspservice/", 404, "Not found.\n"},
      {"/_aspservice/files/../status", 404, "Not found.\n"},
      {"/ops/status", 200, "shadow"},
      {"http://127.0.0.1/_aspservice/status", 200, "up"},
      {"http://127.0.0.1/_aspservice/x.asp", 404, "Not found.\n"},
  };
  for (const Case& c : byDefault) expect(c);
  // The first host is gone before the next one starts with the same setup on the same site folder,
  // so nothing it answered can be mistaken for the new prefix.
  host_.reset();

  // Another prefix reserves its own paths and gives the default ones back to the site.
  HostSettings elsewhere = settings();
  elsewhere.admin.path = "/ops/";
  start(setup, elsewhere);
  // With the prefix at /ops/ the results swap: /ops/status now reaches the route instead of
  // status.page, x.asp.page becomes an ordinary page, and /_aspservice/status is neither a route
  // nor a file.
  const Case moved[] = {
      {"/ops/status", 200, "up"},
      {"/_aspservice/x.asp", 200, "shadow"},
      {"/_aspservice/status", 404, "Not found.\n"},
  };
  for (const Case& c : moved) expect(c);
  host_.reset();

  // Behind a proxy on loopback that the site trusts, the client it forwards is the one let in or
  // not: the proxy must not open the admin pages to everyone behind it.
  HostSettings proxied = settings();
  proxied.trustedProxies = {*Network::parse("127.0.0.1")};
  start(setup, proxied);
  struct Forwarded {
    const char* header;
    unsigned status;
  };
  const Forwarded forwarded[] = {
      {"X-Forwarded-For: 203.0.113.9\r\n", 403},
      {"X-Forwarded-For: 127.0.0.1, 203.0.113.9\r\n", 403},
      {"Forwarded: for=203.0.113.9\r\n", 403},
      {"X-Forwarded-For: unknown\r\n", 403},
      {"X-Forwarded-For: 127.0.0.1\r\n", 200},
      {"", 200},
  };
  for (const Forwarded& f : forwarded) {
    SCOPED_TRACE(f.header);
    EXPECT_EQ(fetch(port(), getRequest("/_aspservice/status", f.header)).status, f.status);
  }

  // An entry that is not a network must stop the host in its constructor, before anything listens,
  // so the Host is only constructed here and never started.
  HostSettings faulty = settings();
  faulty.admin.from = {"everyone"};
  EXPECT_THROW(Host{faulty}, std::runtime_error);
}

// DNS rebinding: a page on evil.example whose name resolves to 127.0.0.1 makes a local browser
// send `Host: evil.example`. A loopback host refuses that name on its pages and admin pages; one
// listening on every address still refuses it under the admin prefix.
TEST_F(HostTest, AHostOfAnotherNameIsRefusedWhereARebindingWouldReachIt) {
  const auto setup = [](Host& host) {
    host.addPage("/p.asp", [](PageObjects& page) { write(page, "page"); });
    host.addAdminRoute("status", [](PageObjects& page, std::string_view) { write(page, "up"); });
  };
  // Builds the request by hand because target and Host have to disagree in some cases, which tests
  // which of the two names counts.
  const auto request = [](const char* target, const char* host) {
    return std::string("GET ") + target + " HTTP/1.1\r\n" +
           (host ? std::string("Host: ") + host + "\r\n" : "") + "\r\n";
  };
  struct Case {
    const char* target;
    const char* host;  // null: no Host (HTTP/1.1 needs one: framing answers 400)
    unsigned loopback;
    unsigned wildcard;
  };
  const Case cases[] = {
      {"/p.asp", "evil.example", 421, 200},
      {"/missing.asp", "evil.example", 421, 404},  // not even whether a page exists is told
      {"/_aspservice/status", "evil.example", 421, 421},
      {"/_aspservice/status", "evil.example:8080", 421, 421},
      {"http://evil.example/_aspservice/status", "127.0.0.1", 421, 421},
      {"http://127.0.0.1/_aspservice/status", "evil.example", 200, 200},
      {"/p.asp", "localhost", 200, 200},
      {"/_aspservice/status", "LocalHost:1234", 200, 200},
      {"/_aspservice/status", "127.0.0.1", 200, 200},
      {"/_aspservice/status", "[::1]:80", 200, 200},
  };
  for (const char* listen : {"127.0.0.1", "0.0.0.0"}) {
    HostSettings s = settings();
    s.listenHost = listen;
    start(setup, s);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(listen) + " " + c.target + " Host: " + c.host);
      const Reply reply = fetch(port(), request(c.target, c.host));
      // Both listeners run the same table; only the expected column changes. A 421 must also carry
      // the fixed text, so that it says nothing about the page asked for.
      EXPECT_EQ(reply.status, std::string(listen) == "0.0.0.0" ? c.wildcard : c.loopback);
      if (reply.status == 421u) {
        EXPECT_EQ(reply.body, "Misdirected request.\n");
      }
    }
    host_.reset();
  }
  // A balancer of trusted_proxies checks readiness under a name of its own ("hdr Host site"): its
  // own requests pass; a browser's it forwards does not.
  HostSettings proxied = settings();
  proxied.trustedProxies = {*Network::parse("127.0.0.1")};
  start(setup, proxied);
  EXPECT_EQ(fetch(port(), request("/_aspservice/status", "site")).status, 200u);
  EXPECT_EQ(fetch(port(),
                  "GET /_aspservice/status HTTP/1.1\r\nHost: evil.example\r\n"
                  "X-Forwarded-For: 127.0.0.5\r\n\r\n")
                .status,
            421u);
  host_.reset();

  // A list written: its names pass, others do not, on pages too.
  HostSettings named = settings();
  named.listenHost = "0.0.0.0";
  named.allowedHosts = std::vector<std::string>{"app.example"};
  start(setup, named);
  EXPECT_EQ(fetch(port(), request("/p.asp", "app.example")).status, 200u);
  EXPECT_EQ(fetch(port(), request("/p.asp", "www.example")).status, 421u);
  EXPECT_EQ(fetch(port(), request("/_aspservice/status", "App.Example")).status, 200u);
}

// A page may use any idle worker, whatever its client already runs; a browser fetches the
// explorer's files several at once, and none is turned away.
TEST_F(HostTest, AClientsPagesAndTheAdminPagesUseAnyIdleWorker) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  HostSettings s = settings();
  // The share is set to one page, so the slow page below already uses up all of it. The fast page
  // and the admin pages can then only be answered if idle workers are open to a client beyond its
  // share.
  s.limits.pagesPerClient = 1;
  start(
      [&](Host& host) {
        host.addPage("/slow.asp", [&](PageObjects& page) {
          // A promise can be set once only, so /slow.asp must be requested exactly once in this
          // test; a second run of the page would throw here.
          entered.set_value();
          released.wait();
          write(page, "slow");
        });
        host.addPage("/fast.asp", [](PageObjects& page) { write(page, "fast"); });
        host.addAdminRoute("status",
                           [](PageObjects& page, std::string_view) { write(page, "up"); });
      },
      s);
  std::thread slow([&] { EXPECT_EQ(fetch(port(), getRequest("/slow.asp")).body, "slow"); });
  // Waits until the slow page holds its worker. Without this the fast request could run first and
  // the test would show nothing. The checks that follow are EXPECT and not ASSERT because an early
  // return would leave the thread joinable, and its destructor would end the process.
  entered.get_future().wait();
  EXPECT_EQ(fetch(port(), getRequest("/fast.asp")).body, "fast");  // while its slow one runs
  for (int i = 0; i < 3; ++i) {
    const Reply reply = fetch(port(), getRequest("/_aspservice/status"));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "up");
  }
  release.set_value();
  slow.join();
  EXPECT_EQ(fetch(port(), getRequest("/fast.asp")).body, "fast");
}

// Every attempt names a file that exists, either in the sibling folder or inside the site by a
// roundabout path, so a 404 cannot come merely from there being nothing to find.
TEST_F(HostTest, PageFilesNeverComeFromOutsideTheSite) {
  asp::test::writeFile(site() / "a" / "b.asp.page", "inside");
  asp::test::writeFile(outside() / "secret.asp.page", "secret");
  // One link to a file and one to a folder, both inside the site with targets outside it. Their
  // URL paths contain nothing suspicious, so only a check of where the file really lies can refuse
  // them.
  std::filesystem::create_symlink(outside() / "secret.asp.page", site() / "link.asp.page");
  std::filesystem::create_directory_symlink(outside(), site() / "out");
  start([](Host& host) {
    host.addPageKind(".page", [](const std::filesystem::path& file, const FileStamp*) {
      std::ifstream in(file);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return Page([text](PageObjects& page) { write(page, text); });
    });
  });
  EXPECT_EQ(fetch(port(), getRequest("/a/b.asp")).body, "inside");
  // The dot segments come plain and percent-encoded in either case, with slashes and backslashes
  // both plain and encoded. The NUL case tries to cut the name short before the extension is
  // added. /./a/b.asp would lead to a page that may be served, yet it is refused as well: a path
  // with dot segments is not tidied up into a valid one.
  const char* const attempts[] = {
      "/../outside/secret.asp",
      "/a/../../outside/secret.asp",
      "/%2e%2e/outside/secret.asp",
      "/a/%2E%2E/%2e%2e/outside/secret.asp",
      "/a%2f..%2f..%2foutside%2fsecret.asp",
      "/..%5coutside%5csecret.asp",
      "/a\\..\\..\\outside\\secret.asp",
      "/a/b.asp%00.page",
      "/link.asp",
      "/out/secret.asp",
      "//outside/secret.asp",
      "/./a/b.asp",
  };
  for (const char* target : attempts) {
    SCOPED_TRACE(target);
    const Reply reply = fetch(port(), getRequest(target));
    // The exact status is left open, since a malformed path may be answered differently from a
    // missing page. What counts is that it is not 200 and that neither file's text appears in the
    // body.
    EXPECT_NE(reply.status, 200u);
    EXPECT_EQ(reply.body.find("secret"), std::string::npos);
    EXPECT_EQ(reply.body.find("inside"), std::string::npos);
  }
}

TEST_F(HostTest, RefusesMethodsOtherThanGetHeadAndPost) {
  start([](Host& host) { host.addPage("/p.asp", [](PageObjects& page) { write(page, "page"); }); });
  struct Case {
    const char* method;
    unsigned status;
  };
  // Three ways of not running the page: OPTIONS is answered by the host with 204, a method it
  // knows but does not serve gets 405, and one it does not know gets 501. The first two must list
  // the methods allowed.
  const Case cases[] = {
      {"GET", 200},    {"POST", 200}, {"OPTIONS", 204}, {"TRACE", 405},
      {"DELETE", 405}, {"PUT", 405},  {"BREW", 501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const Reply reply =
        fetch(port(), std::string(c.method) +
                          " /p.asp HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 405 || c.status == 204) {
      EXPECT_EQ(reply.header("allow"), "GET, HEAD, POST, OPTIONS");
    }
  }
  // HEAD reports the length the GET body would have, the 4 bytes of "page", but sends none of
  // them.
  const Reply head = fetch(port(), "HEAD /p.asp HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), "4");
  EXPECT_EQ(head.body, "");
}

// The request puts the same names in several collections so that the winner shows the order: the
// query string, then the form, then the cookies, then the server variables. Name a is in the query
// and the form, and f in the form and the cookies.
TEST_F(HostTest, RequestItemSearchesTheCollectionsInOrder) {
  start([](Host& host) {
    host.addPage("/vars.asp", [](PageObjects& page) {
      const char* const names[] = {"amp;subName", "a", "b", "f", "c", "bad", "missing",
                                   "REQUEST_METHOD", "HTTP_X_TEST", "QUERY_STRING", "SCRIPT_NAME",
                                   "CONTENT_TYPE",
                                   // Server variables by any case, and names only like them.
                                   "request_method", "Http_X_Test", "CONTENT_LENGTH",
                                   "SERVER_PROTOCOL", "HTTP_", "REQUEST_METHODS"};
      for (const char* name : names) {
        ComPtr<Dispatch> item;
        check(page.Request->get_Item(Text(name), item.put()));
        const Variant value = itemValue(item);
        // Prints Empty as a marker of its own, since a plain "" would look the same as a variable
        // that exists but has no text.
        write(page,
              std::string(name) + "=" +
                  (value.isEmpty() ? std::string("<Empty>") : std::string(textOf(value).utf8())) +
                  "\n");
      }
      // The collections by name, as a script reaches them.
      Variant name = Variant::string("a");
      // Invoke-style arguments are pointers to Variants, so the name needs a variable that
      // outlives the call. Going to Form directly gives a=3, the value that the query's a hides
      // from a plain Request("a").
      Variant* args[] = {&name};
      write(page,
            "Form(a)=" + std::string(textOf(getByName(page.Request.get(), "Form", args)).utf8()) +
                "\n");
    });
  });
  const std::string body = "f=form&a=3";
  const Reply reply =
      fetch(port(),
            "POST /vars.asp?amp;subName=x&a=1&a=2&b=%E2%82%AC+y;z&bad=%FF HTTP/1.1\r\n"
            "Host: localhost\r\nX-Test: header value\r\nCookie: c=cookie; f=not-this\r\n"
            "Content-Type: application/x-www-form-urlencoded; charset=utf-8\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(reply.status, 200u);
  // Only & separates query pairs, so "amp;subName" is a whole name and the semicolon in "y;z"
  // stays in the value. Repeated names are joined, so a is "1, 2". The plus becomes a space,
  // %E2%82%AC a euro sign, and %FF, which is no valid UTF-8, U+FFFD. CONTENT_LENGTH is 10 because
  // "f=form&a=3" has ten bytes. HTTP_ with no header name after it and REQUEST_METHODS are Empty:
  // a similar name is not enough.
  EXPECT_EQ(reply.body,
            "amp;subName=x\n"
            "a=1, 2\n"
            "b=\xE2\x82\xAC y;z\n"
            "f=form\n"
            "c=cookie\n"
            "bad=\xEF\xBF\xBD\n"
            "missing=<Empty>\n"
            "REQUEST_METHOD=POST\n"
            "HTTP_X_TEST=header value\n"
            "QUERY_STRING=amp;subName=x&a=1&a=2&b=%E2%82%AC+y;z&bad=%FF\n"
            "SCRIPT_NAME=/vars.asp\n"
            "CONTENT_TYPE=application/x-www-form-urlencoded; charset=utf-8\n"
            "request_method=POST\n"
            "Http_X_Test=header value\n"
            "CONTENT_LENGTH=10\n"
            "SERVER_PROTOCOL=HTTP/1.1\n"
            "HTTP_=<Empty>\n"
            "REQUEST_METHODS=<Empty>\n"
            "Form(a)=3\n");
}

// A response that ends while it still fits in the buffer gets a Content-Length, even when it is
// empty. One that outgrows the buffer has to send its head before its size is known and becomes
// chunked.
TEST_F(HostTest, SmallResponsesHaveALengthLargeOnesAreChunked) {
  start([](Host& host) {
    host.addPage("/small.asp", [](PageObjects& page) {
      // The charset is set before the content type, yet the header comes out as "text/xml;
      // charset=utf-8": the two are kept apart and joined when the head is written.
      check(page.Response->put_CharSet(Text("utf-8")));
      check(page.Response->put_ContentType(Text("text/xml")));
      write(page, "<a/>");
    });
    host.addPage("/large.asp", [](PageObjects& page) {
      // A thousand pieces of 199 characters and a line break make 200,000 bytes, well past the
      // buffer although no single piece is.
      for (int i = 0; i < 1000; ++i) write(page, std::string(199, 'x') + "\n");
    });
    host.addPage("/empty.asp", [](PageObjects&) {});
    host.addPage("/end.asp", [](PageObjects& page) {
      write(page, "kept");
      // End does not leave the page function. The write after it still passes check, but its text
      // is dropped, so the length is the 4 bytes of "kept".
      check(page.Response->End());
      write(page, "discarded");
    });
    host.addPage("/status.asp", [](PageObjects& page) {
      Variant status = Variant::string("404 Nothing Here");
      // Set by name, as a script would set it. The number at the start of the text becomes the
      // status of the reply.
      putByName(page.Response.get(), "Status", status);
      write(page, "none");
    });
  });
  struct Case {
    const char* target;
    const char* contentLength;  // nullptr: chunked
    std::size_t bodySize;
  };
  const Case cases[] = {
      {"/small.asp", "4", 4},
      {"/large.asp", nullptr, 200'000},
      {"/empty.asp", "0", 0},
      {"/end.asp", "4", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply reply = fetch(port(), getRequest(c.target));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(reply.chunked, c.contentLength == nullptr);
    EXPECT_EQ(reply.header("content-length"), c.contentLength ? c.contentLength : "");
    EXPECT_EQ(reply.body.size(), c.bodySize);
  }
  EXPECT_EQ(fetch(port(), getRequest("/small.asp")).header("content-type"),
            "text/xml; charset=utf-8");
  EXPECT_EQ(fetch(port(), getRequest("/end.asp")).body, "kept");
  const Reply status = fetch(port(), getRequest("/status.asp"));
  EXPECT_EQ(status.status, 404u);
  EXPECT_EQ(status.body, "none");
}

TEST_F(HostTest, HeadersCannotChangeOnceTheyHaveGone) {
  std::promise<std::vector<HResult>> statuses;
  start([&](Host& host) {
    host.addPage("/late.asp", [&](PageObjects& page) {
      check(page.Response->put_ContentType(Text("text/plain")));
      // Larger than the buffer, so the head is on its way before the next lines try to change it.
      write(page, std::string(100'000, 'x'));
      std::vector<HResult> results{page.Response->put_ContentType(Text("text/xml")),
                                   page.Response->put_CharSet(Text("utf-8"))};
      Variant status = Variant::longInt(500);
      Variant* args[] = {&status};
      // The Status put is the third attempt, made through Invoke so that its HResult comes back
      // and can be collected with the other two.
      results.push_back(page.Response->Invoke(3, InvokeKind::PropertyPut, args, nullptr));
      statuses.set_value(results);
      // A refused header change must not spoil the response: the body goes on, and 100,000 bytes
      // plus the 5 of "after" give the total checked below.
      write(page, "after");
    });
  });
  const Reply reply = fetch(port(), getRequest("/late.asp"));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_TRUE(reply.complete);
  EXPECT_EQ(reply.header("content-type"), "text/plain");
  EXPECT_EQ(reply.body.size(), 100'005u);
  for (const HResult status : statuses.get_future().get()) EXPECT_TRUE(failed(status));
}

// What a failure looks like depends on whether the head has gone. Before that, the buffered text
// is thrown away and a whole 500 takes its place. After that the 200 cannot be taken back, so the
// chunked body is left without its end and the connection is closed, which tells the client that
// the response was cut.
TEST_F(HostTest, AFailedPageIsNeverAWholeResponse) {
  start([](Host& host) {
    host.addPage("/early.asp", [](PageObjects& page) {
      write(page, "partial");
      throw AutomationError(13, "Type mismatch");
    });
    host.addPage("/late.asp", [](PageObjects& page) {
      write(page, std::string(200'000, 'x'));
      throw AutomationError(13, "Type mismatch");
    });
    host.addPage("/ok.asp", [](PageObjects& page) { write(page, "ok"); });
  });
  const Reply early = fetch(port(), getRequest("/early.asp"));
  EXPECT_EQ(early.status, 500u);
  EXPECT_TRUE(early.complete);
  EXPECT_EQ(early.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(early.body.find("partial"), std::string::npos);

  // A Client of its own instead of fetch, because the connection has to be looked at after the
  // reply to see that the host closed it.
  Client client(port());
  client.send(getRequest("/late.asp"));
  const Reply late = client.read();
  EXPECT_EQ(late.status, 200u);
  EXPECT_TRUE(late.chunked);
  EXPECT_FALSE(late.complete);
  EXPECT_TRUE(client.closedByHost());

  // The failures must not have cost the host its workers: the next page is still served.
  EXPECT_EQ(fetch(port(), getRequest("/ok.asp")).body, "ok");
}

TEST_F(HostTest, KeepAliveAnswersPipelinedRequestsInOrder) {
  start([](Host& host) {
    for (const char* path : {"/one.asp", "/two.asp", "/three.asp"}) {
      host.addPage(path, [](PageObjects& page) {
        ComPtr<Dispatch> item;
        check(page.Request->get_Item(Text("SCRIPT_NAME"), item.put()));
        check(page.Response->Write(itemValue(item)));
      });
    }
  });
  Client client(port());
  // All four requests leave in one send. The missing page in the middle is answered by the host
  // itself, without a worker running a page, and still has to wait its turn; its 404 must not end
  // the connection. Only the last request asks for the close.
  client.send(getRequest("/one.asp") + getRequest("/two.asp") + getRequest("/missing.asp") +
              getRequest("/three.asp", "Connection: close\r\n"));
  for (const char* expected : {"/one.asp", "/two.asp", "", "/three.asp"}) {
    SCOPED_TRACE(expected);
    const Reply reply = client.read();
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, *expected ? 200u : 404u);
    if (*expected) {
      EXPECT_EQ(reply.body, expected);
    }
  }
  EXPECT_TRUE(client.closedByHost());
}

// A client that sends each request once it has the last answer is served by the worker that ran
// the last page, waiting for the next request itself; every kind of request must still get the
// answer the I/O thread would give it, in turn, and be logged.
TEST_F(HostTest, RequestsSentEachAfterTheLastAnswerAreAnsweredInTurn) {
  const std::filesystem::path log = site() / "access.log";
  HostSettings s = settings();
  s.workers = 2;
  s.accessLog = log.string();
  start(
      [](Host& host) {
        for (const char* path : {"/one.asp", "/two.asp"}) {
          host.addPage(path, [](PageObjects& page) {
            ComPtr<Dispatch> item;
            check(page.Request->get_Item(Text("SCRIPT_NAME"), item.put()));
            check(page.Response->Write(itemValue(item)));
          });
        }
      },
      s);
  struct Step {
    const char* what;
    std::string first;   // sent at once
    std::string second;  // sent after `pause`, when not empty
    std::chrono::milliseconds pause;
    unsigned status;
    const char* body;
    const char* logged;  // the request line's target in the log
  };
  using std::chrono::milliseconds;
  // The steps share one connection, so their order matters. They alternate between pages and
  // answers the host gives itself, and split or delay a request so that the wait for it has to
  // survive partial input. The unreadable request line comes last because it closes the
  // connection; it has no log target.
  const Step steps[] = {
      {"a page", getRequest("/one.asp"), "", milliseconds(0), 200, "/one.asp", "/one.asp"},
      {"another page", getRequest("/two.asp"), "", milliseconds(0), 200, "/two.asp", "/two.asp"},
      {"no such page", getRequest("/missing.asp"), "", milliseconds(0), 404, nullptr,
       "/missing.asp"},
      {"a page after the host's own answer", getRequest("/one.asp"), "", milliseconds(0), 200,
       "/one.asp", "/one.asp"},
      {"a method the host refuses", "DELETE /one.asp HTTP/1.1\r\nHost: localhost\r\n\r\n", "",
       milliseconds(0), 405, nullptr, "/one.asp"},
      {"a request in two pieces", "GET /two.asp HTTP/1.1\r\nHo", "st: localhost\r\n\r\n",
       milliseconds(30), 200, "/two.asp", "/two.asp"},
      {"a request after a pause", "", getRequest("/one.asp"), milliseconds(50), 200, "/one.asp",
       "/one.asp"},
      {"a request line that cannot be read", "GET /one.asp HTTP/1.1 extra\r\n\r\n", "",
       milliseconds(0), 400, nullptr, nullptr},
  };
  Client client(port());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    client.send(step.first);
    if (!step.second.empty()) {
      std::this_thread::sleep_for(step.pause);
      client.send(step.second);
    }
    const Reply reply = client.read();
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, step.status);
    if (step.body) {
      EXPECT_EQ(reply.body, step.body);
    }
  }
  EXPECT_TRUE(client.closedByHost());
  // The host is stopped before its log is read, so that lines still to be written are not missed.
  host_->stop();
  std::ifstream lines(log);
  std::string line;
  std::size_t at = 0;
  // Matches log lines to steps one by one, which checks their order as well as their content. The
  // loop ends at the step without a target, so at must have reached 7 of the 8 steps; a line
  // missing from the log leaves it lower.
  while (std::getline(lines, line) && at < std::size(steps)) {
    if (!steps[at].logged) break;
    SCOPED_TRACE(steps[at].what);
    EXPECT_NE(line.find(std::string(" ") + steps[at].logged + " HTTP/1.1\""), std::string::npos)
        << line;
    EXPECT_NE(line.find(std::string("\" ") + std::to_string(steps[at].status) + " "),
              std::string::npos)
        << line;
    ++at;
  }
  EXPECT_EQ(at, std::size(steps) - 1);
}

// Workers waiting on their connections for the next request must not leave the requests of
// other connections waiting for them.
TEST_F(HostTest, MoreClientsThanWorkersSendingRequestAfterRequestAreAllServed) {
  HostSettings s = settings();
  s.workers = 2;
  // All six clients connect from one address and count as one client, so its share is raised far
  // enough not to be what limits them.
  s.limits.pagesPerClient = 16;
  start([](Host& host) { host.addPage("/p.asp", [](PageObjects& page) { write(page, "p"); }); }, s);
  // Three times as many connections as workers, each kept open for all its requests. If a worker
  // stayed with its connection until that closed, four clients would get nothing meanwhile. All 6
  // * 40 = 240 answers have to arrive.
  constexpr int kClients = 6;
  constexpr int kRequests = 40;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      Client client(port());
      for (int n = 0; n < kRequests; ++n) {
        client.send(getRequest("/p.asp"));
        const Reply reply = client.read();
        if (reply.status == 200 && reply.body == "p") ++answered;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(answered, kClients * kRequests);
}

// A connection left open after its answer holds no worker past a moment, and a stop does not
// wait for its next request.
TEST_F(HostTest, StopDoesNotWaitForAnOpenConnectionsNextRequest) {
  start([](Host& host) { host.addPage("/p.asp", [](PageObjects& page) { write(page, "p"); }); });
  Client client(port());
  client.send(getRequest("/p.asp"));
  EXPECT_EQ(client.read().status, 200u);
  // stop() runs in the background so that the wait for it can be bounded. The future from
  // std::async blocks in its destructor, so even after a failed check the test does not leave
  // before stop() has ended.
  auto stopped = std::async(std::launch::async, [&] { host_->stop(); });
  // Far less than the keep-alive time-out (15 s), which an idle connection would otherwise wait.
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(client.closedByHost());
}

// HTTP/1.0 has no chunked coding, so the 100,000-byte body goes out unchunked and the close of the
// connection marks its end. The small page closes too, without the request having asked for it.
TEST_F(HostTest, AnswersHttp10AndClosesAfterwards) {
  start([](Host& host) {
    host.addPage("/p.asp", [](PageObjects& page) { write(page, "ten"); });
    host.addPage("/big.asp", [](PageObjects& page) { write(page, std::string(100'000, 'y')); });
  });
  for (const char* target : {"/p.asp", "/big.asp"}) {
    SCOPED_TRACE(target);
    Client client(port());
    client.send(std::string("GET ") + target + " HTTP/1.0\r\n\r\n");
    const Reply reply = client.read();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_TRUE(reply.complete);
    EXPECT_FALSE(reply.chunked);
    EXPECT_TRUE(client.closedByHost());
  }
}

TEST_F(HostTest, LimitsAnswerTheirStatus) {
  start([](Host& host) { host.addPage("/p.asp", [](PageObjects& page) { write(page, "p"); }); });
  const std::string bigBody(2 * 1024 * 1024, 'b');
  struct Case {
    const char* what;
    std::string request;
    unsigned status;
  };
  // The two query lengths enclose the request-line limit: 7,000 characters pass and 9,000 do not.
  // The 60,000-character line must get the same 414 and not the status for oversized headers. The
  // many headers are each short, but their values alone come to 400 * 100 = 40,000 bytes, so the
  // limit holds for the sum as well as for one long line.
  const Case cases[] = {
      {"request line", getRequest("/p.asp?" + std::string(9000, 'q')), 414},
      {"very long request line", getRequest("/p.asp?" + std::string(60'000, 'q')), 414},
      {"headers", getRequest("/p.asp", "X-Big: " + std::string(40'000, 'h') + "\r\n"), 431},
      {"many headers",
       getRequest("/p.asp",
                  [] {
                    std::string lines;
                    for (int i = 0; i < 400; ++i)
                      lines += "X-H" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
                    return lines;
                  }()),
       431},
      {"body",
       "POST /p.asp HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
           std::to_string(bigBody.size()) + "\r\n\r\n" + bigBody,
       413},
      {"within limits", getRequest("/p.asp?" + std::string(7000, 'q')), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fetch(port(), c.request).status, c.status);
  }
}

TEST_F(HostTest, AFullQueueAnswers503AtOnce) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> running{0};
  HostSettings s = settings();
  // One worker and one queue place: the first request runs, the second waits, and the third finds
  // room in neither.
  s.workers = 1;
  s.queue = 1;
  s.limits.pagesPerClient = 3;  // every request comes from the one address of the test
  start(
      [&](Host& host) {
        // The shared_future is captured by value, so each page waits on its own copy of it, as
        // concurrent waits need. Opening the gate once lets them all through.
        host.addPage("/block.asp", [&, open](PageObjects& page) {
          ++running;
          open.wait();
          write(page, "done");
        });
      },
      s);
  Client first(port());
  first.send(getRequest("/block.asp"));
  while (running == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Client second(port());
  second.send(getRequest("/block.asp"));
  // The second request has to reach the queue before the third arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // This reply has to come while the gate is still shut. Were the third request queued instead of
  // refused, fetch would be waiting for a page that only the code below releases.
  const Reply third = fetch(port(), getRequest("/block.asp"));
  EXPECT_EQ(third.status, 503u);
  EXPECT_EQ(third.body, "The server is busy.\n");
  EXPECT_EQ(third.header("retry-after"), "1");
  // Releases the first page; the queued second one then gets the worker and finds the gate already
  // open. Both being served shows that the refusal left them untouched.
  gate.set_value();
  EXPECT_EQ(first.read().body, "done");
  EXPECT_EQ(second.read().body, "done");
}

TEST_F(HostTest, AClientThatGoesAwayMakesWriteFail) {
  std::promise<HResult> outcome;
  start(
      [&](Host& host) {
        host.addPage("/endless.asp", [&](PageObjects& page) {
          // Up to 64 * 1024 pieces of 16 KiB make 1 GiB, far more than the sockets can hold, so
          // Write is bound to meet the closed connection. The count also ends the loop should the
          // failure never come.
          const Variant piece = Variant::string(std::string(16 * 1024, 'z'));
          HResult status = kOk;
          for (int i = 0; i < 64 * 1024 && succeeded(status); ++i)
            status = page.Response->Write(piece);
          outcome.set_value(status);
        });
        host.addPage("/ok.asp", [](PageObjects& page) { write(page, "ok"); });
      },
      [&] {
        // The failed page may still hold its share of the client's pages when the next one comes.
        HostSettings s = settings();
        s.limits.pagesPerClient = 2;
        return s;
      }());
  {
    Client client(port());
    client.send(getRequest("/endless.asp"));
    std::size_t received = 0;
    // Thrown out of the reading callback as the way to leave a response half read. It is a type of
    // its own so that the catch takes nothing else.
    struct Enough {};
    try {
      client.readStreaming([&](std::string_view piece) {
        received += piece.size();
        if (received > 1024 * 1024) throw Enough{};
      });
    } catch (Enough) {
    }
    EXPECT_GT(received, 1024u * 1024u);
  }  // the client goes away with the rest of the response unread
  auto future = outcome.get_future();
  // Bounded and an ASSERT, since get() on a page that never noticed the client leaving would hang
  // the test.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(failed(future.get()));
  EXPECT_EQ(fetch(port(), getRequest("/ok.asp")).body, "ok");
}

// The time-out does not interrupt the page; it shows when the page next writes. "early" is within
// 100 ms, the next Write comes after 250 ms and fails. The page then returns normally, so the
// client still sees a 200.
TEST_F(HostTest, WriteFailsAfterThePageTimeOut) {
  std::promise<HResult> outcome;
  HostSettings s = settings();
  s.limits.pageTimeout = std::chrono::milliseconds(100);
  start(
      [&](Host& host) {
        host.addPage("/slow.asp", [&](PageObjects& page) {
          write(page, "early");
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
          outcome.set_value(page.Response->Write(Variant::string("late")));
        });
      },
      s);
  EXPECT_EQ(fetch(port(), getRequest("/slow.asp")).status, 200u);
  EXPECT_TRUE(failed(outcome.get_future().get()));
}

using asp::test::residentKiB;

TEST_F(HostTest, A200MegabyteResponseStreamsInConstantMemory) {
  constexpr std::size_t kPiece = 1000;
  start([](Host& host) {
    host.addPage("/big.asp", [](PageObjects& page) {
      ComPtr<Dispatch> item;
      check(page.Request->get_Item(Text("pieces"), item.put()));
      // The page takes its size from the query, so the warm-up and the measured transfer run the
      // same code.
      const long pieces = toLong(itemValue(item));
      std::string text(kPiece, '.');
      // Puts a mark at every hundredth character, ten in each piece. Counting marks as well as
      // bytes catches content that was damaged or misplaced by kind while the length stayed right.
      for (std::size_t i = 0; i < kPiece; i += 100) text[i] = '#';
      const Variant piece = Variant::string(text);
      for (long i = 0; i < pieces; ++i) check(page.Response->Write(piece));
    });
  });
  const auto transfer = [&](long pieces, long* peakKiB) {
    Client client(port());
    client.send(getRequest("/big.asp?pieces=" + std::to_string(pieces)));
    std::size_t received = 0;
    std::size_t marks = 0;
    const Reply reply = client.readStreaming([&](std::string_view piece) {
      received += piece.size();
      for (const char c : piece) marks += c == '#';
      // True once for each mebibyte passed: the low 20 bits of the total are smaller than the
      // piece only when the piece has just crossed a multiple of 1,048,576. A total of 1,048,600
      // after a 4,096-byte piece leaves 24, so a sample is taken; the next piece leaves 4,120 and
      // is skipped. The 200 MB transfer is thus sampled about 190 times and not on every read.
      if (peakKiB && (received & 0xFFFFF) < piece.size())
        *peakKiB = std::max(*peakKiB, residentKiB());
    });
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(received, static_cast<std::size_t>(pieces) * kPiece);
    EXPECT_EQ(marks, static_cast<std::size_t>(pieces) * (kPiece / 100));
  };
  transfer(2000, nullptr);  // threads, buffers and allocator arenas come into being
  const long idleKiB = residentKiB();
  long peakKiB = idleKiB;
  // 200,000 pieces of 1,000 bytes are the 200 MB. Host and client share this process, so the peak
  // covers both ends, which is why the client counts the body and does not keep it.
  transfer(200'000, &peakKiB);
  // Under the sanitizers freed memory is held back in quarantine, so only a plain build can show
  // the bound; the transfer itself is checked either way.
#if defined(__SANITIZE_ADDRESS__)
  const long allowedKiB = 256 * 1024;
#else
  // Eight MiB against a body of 200 MB: holding even a twentieth of the response in memory would
  // fail.
  const long allowedKiB = 8 * 1024;
#endif
  EXPECT_LT(peakKiB - idleKiB, allowedKiB)
      << "idle " << idleKiB << " KiB, peak " << peakKiB << " KiB";
}

TEST_F(HostTest, StopLetsARunningPageFinish) {
  std::promise<void> started;
  start([&](Host& host) {
    host.addPage("/slow.asp", [&](PageObjects& page) {
      started.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      write(page, "finished");
    });
  });
  Client client(port());
  client.send(getRequest("/slow.asp"));
  // stop() must find the page running. Called earlier, it might refuse a request it had not yet
  // begun, and the test would be about something else.
  started.get_future().wait();
  host_->stop();
  const Reply reply = client.read();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "finished");
}

#ifndef NDEBUG
// What a host takes only before it starts, added after: a build with asserts stops there, instead
// of the I/O threads reading the tables the add changes.
TEST_F(HostTest, AnAddAfterTheStartStopsABuildWithAsserts) {
  // The started host has threads running, and a plain fork copies only the calling one. This style
  // runs the test binary anew in the child, which reaches the statement with a host and threads of
  // its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One entry for each registration call that has to be refused. A call added to Host with the
  // same rule needs an entry here to be covered.
  const struct {
    std::string_view what;
    std::function<void(Host&)> add;
  } adds[] = {
      {"addPage", [](Host& host) { host.addPage("/late.asp", [](PageObjects&) {}); }},
      {"addAdminRoute",
       [](Host& host) { host.addAdminRoute("late", [](PageObjects&, std::string_view) {}); }},
      {"addPageKind",
       [](Host& host) {
         host.addPageKind(".late",
                          [](const std::filesystem::path&, const FileStamp*) { return Page(); });
       }},
      {"addMetrics", [](Host& host) { host.addMetrics([](MetricsText&) {}); }},
      {"countRowsWith",
       [](Host& host) { host.countRowsWith([]() noexcept -> std::uint64_t { return 0; }); }},
      {"addReadinessProbe",
       [](Host& host) {
         host.addReadinessProbe("late", true, [] { return std::string("server"); });
       }},
  };
  start([](Host&) {});
  for (const auto& a : adds) {
    SCOPED_TRACE(std::string(a.what));
    // The pattern is looked for in what the dying process prints, so the text of the assert in the
    // host is part of what this test fixes.
    EXPECT_DEATH(a.add(*host_), "before the host starts");
  }
}
#endif

// WriteText is Write of a String holding the bytes: the body is the same piece for piece, with a
// lone surrogate as U+FFFD, a piece larger than the buffer sent from the caller's bytes, and
// nothing after End.
TEST_F(HostTest, WriteTextSendsWhatWriteOfTheStringSends) {
  // Built from code units because a string literal cannot hold half a surrogate pair.
  const std::u16string loneSurrogate = {u'a', char16_t(0xD800), u'b'};
  // Lone surrogates in a short piece, one past a few words, and one in a long piece.
  const std::u16string inWords = u"0123456789" + loneSurrogate + u"cdef";
  const std::u16string inLong = std::u16string(300, u'x') + loneSurrogate;
  // The pieces cover the ways text can pass: plain ASCII, valid multi-byte characters, lone
  // surrogates at several places, an empty text, and 3,000 bytes against a buffer of 1,024. Short
  // ones follow the long ones, so bytes sent out of order would show.
  const std::vector<Text> pieces = {Text("<item>"),
                                    Text("caf\xC3\xA9 \xE2\x82\xAC"),
                                    Text::fromUtf16(loneSurrogate),
                                    Text(),
                                    Text(std::string(3000, 'y')),
                                    Text::fromUtf16(inWords),
                                    Text::fromUtf16(inLong),
                                    Text("<tail/>")};
  const auto writeAll = [pieces](PageObjects& page, bool asText) {
    for (const Text& piece : pieces) {
      // The only difference between the two pages: the same Text as UTF-8 bytes, or wrapped in a
      // Variant. Any difference between the bodies therefore comes from the Write path.
      check(asText ? page.Response->WriteText(piece.utf8()) : page.Response->Write(Variant(piece)));
    }
    check(page.Response->End());
    check(asText ? page.Response->WriteText("after")
                 : page.Response->Write(Variant::string("after")));
  };
  HostSettings s = settings();
  s.responseBuffer = 1024;
  start(
      [&](Host& host) {
        host.addPage("/write.asp", [&](PageObjects& page) { writeAll(page, false); });
        host.addPage("/text.asp", [&](PageObjects& page) { writeAll(page, true); });
      },
      s);
  const Reply written = fetch(port(), getRequest("/write.asp"));
  const Reply text = fetch(port(), getRequest("/text.asp"));
  EXPECT_EQ(written.status, 200u);
  EXPECT_EQ(text.status, 200u);
  std::size_t replaced = 0;
  // The literal is split before the b because a hex escape takes in every hex digit that follows
  // it, and b is one.
  for (std::size_t at = written.body.find("a\xEF\xBF\xBD"
                                          "b");
       at != std::string::npos; at = written.body.find("a\xEF\xBF\xBD"
                                                       "b",
                                                       at + 1)) {
    ++replaced;
  }
  // One for each piece that holds the lone surrogate. Without this count, two bodies that were
  // wrong in the same way would still compare equal.
  EXPECT_EQ(replaced, 3u);
  EXPECT_EQ(text.body, written.body);
}

// A number, a date or a Boolean goes out as its text, whether it fits in the buffer's room or
// makes it flush; one that has no text fails and adds nothing.
TEST_F(HostTest, WriteOfAPlainValueSendsItsText) {
  const std::vector<Variant> values = {
      Variant::longInt(-42),
      Variant::dbl(0.1),
      Variant::dbl(1e300),
      Variant::date(36526.5),
      Variant::boolean(true),
      Variant::decimal(*Decimal::tryParse("-12.50")),
      Variant::currency(Currency{12345}),
      Variant::integer(7),
      Variant::byte(255),
      Variant::single(2.5f),
  };
  // The expected body comes from textOf, so the test asks that Write agree with the usual
  // conversion and not that it produce one particular spelling.
  std::string expected;
  for (int round = 0; round < 20; ++round) {
    for (const Variant& value : values) expected += textOf(value).utf8();
  }
  std::promise<HResult> outOfRange;
  HostSettings s = settings();
  // The 200 values are at least one character each, so they overrun 100 bytes more than once, and
  // values meet the end of the buffer with differing amounts of room left.
  s.responseBuffer = 100;
  start(
      [&](Host& host) {
        host.addPage("/values.asp", [&](PageObjects& page) {
          for (int round = 0; round < 20; ++round) {
            for (const Variant& value : values) check(page.Response->Write(value));
          }
          // A date far beyond the range that has a text. Its HResult is kept and not checked in
          // the page, so the page ends normally, and the exact body comparison then shows that the
          // failed Write left nothing behind.
          outOfRange.set_value(page.Response->Write(Variant::date(1e12)));
        });
      },
      s);
  const Reply reply = fetch(port(), getRequest("/values.asp"));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, expected);
  EXPECT_TRUE(failed(outOfRange.get_future().get()));
}

// The text of server variable `name`, as a page reads `Request("name")`.
std::string variable(PageObjects& page, const char* name) {
  ComPtr<Dispatch> item;
  check(page.Request->get_Item(Text(name), item.put()));
  const Variant value = itemValue(item);
  return value.isEmpty() ? std::string() : std::string(textOf(value).utf8());
}

// What would let a body be read as another request, or a request be taken for another host, is
// refused and the connection closed; what RFC 9112 asks a server to accept is served.
TEST_F(HostTest, FramingIsReadAsRfc9112Has) {
  // Counts the runs of a page that is only ever asked for from inside another request's body. It
  // must still be zero after all the cases.
  std::atomic<int> hidden{0};
  // Framing alone: the Host names below are not judged as allowed_hosts would judge them.
  HostSettings s = settings();
  s.allowedHosts = std::vector<std::string>{"*"};
  start(
      [&](Host& host) {
        host.addPage("/p.asp", [](PageObjects& page) {
          write(page, variable(page, "SCRIPT_NAME") + "|" + variable(page, "QUERY_STRING") + "|" +
                          variable(page, "SERVER_NAME"));
        });
        host.addPage("/hidden.asp", [&](PageObjects& page) {
          ++hidden;
          write(page, "hidden");
        });
      },
      s);
  const std::string inside = "GET /hidden.asp HTTP/1.1\r\nHost: x\r\n\r\n";
  // Uses a complete request as the body. A host that misjudged where the message ends would take
  // those bytes for the next request on the connection and run /hidden.asp.
  const auto post = [&](std::string_view version, std::string_view framing) {
    return "POST /p.asp HTTP/" + std::string(version) + "\r\nHost: x\r\n" + std::string(framing) +
           "\r\n" + inside;
  };
  struct Case {
    const char* what;
    std::string request;
    unsigned status;
    const char* body;  // nullptr: not looked at, and the host closes the connection
  };
  // Where chunked is not the last coding, or is given twice, the end of the body cannot be known:
  // 400. With "gzip, chunked" the end is known but the coding is not supported: 501. An absolute
  // target's name wins over the Host header, so SERVER_NAME is example.test and not other, and
  // without a path it means "/", which has no page. The port is left off SERVER_NAME while the
  // brackets of an IPv6 literal stay. Coding and scheme names match in any case.
  const Case cases[] = {
      {"gzip alone", post("1.1", "Transfer-Encoding: gzip\r\n"), 400, nullptr},
      {"identity", post("1.1", "Transfer-Encoding: identity\r\n"), 400, nullptr},
      {"xchunked", post("1.1", "Transfer-Encoding: xchunked\r\n"), 400, nullptr},
      {"chunked then identity", post("1.1", "Transfer-Encoding: chunked, identity\r\n"), 400,
       nullptr},
      {"chunked then identity on two lines",
       post("1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"), 400, nullptr},
      {"chunked twice", post("1.1", "Transfer-Encoding: chunked, chunked\r\n"), 400, nullptr},
      {"an unknown coding under chunked", post("1.1", "Transfer-Encoding: gzip, chunked\r\n"), 501,
       nullptr},
      {"chunked on HTTP/1.0", post("1.0", "Transfer-Encoding: chunked\r\n"), 400, nullptr},
      {"no Host on HTTP/1.1", "GET /p.asp HTTP/1.1\r\n\r\n", 400, nullptr},
      {"two Hosts", "GET /p.asp HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, nullptr},
      {"two Hosts on HTTP/1.0", "GET /p.asp HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400, nullptr},
      {"a space in Host", "GET /p.asp HTTP/1.1\r\nHost: a b\r\n\r\n", 400, nullptr},
      {"a slash in Host", "GET /p.asp HTTP/1.1\r\nHost: x/y\r\n\r\n", 400, nullptr},
      {"an open bracket in Host", "GET /p.asp HTTP/1.1\r\nHost: [::1\r\n\r\n", 400, nullptr},
      {"a port that is no number", "GET /p.asp HTTP/1.1\r\nHost: x:8o\r\n\r\n", 400, nullptr},
      {"one header line over the limit",
       getRequest("/p.asp", "X-Big: " + std::string(50'000, 'h') + "\r\n"), 431, nullptr},
      {"a chunk-size line ending in a bare LF",
       "POST /p.asp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n", 400,
       nullptr},
      {"a trailer line ending in a bare LF",
       "POST /p.asp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"
       "X-T: 1\n\n",
       400, nullptr},
      {"absolute form", "GET http://example.test:81/p.asp?q=1 HTTP/1.1\r\nHost: other\r\n\r\n", 200,
       "/p.asp|q=1|example.test"},
      {"absolute form without a path", "GET HTTP://example.test?q=2 HTTP/1.1\r\nHost: x\r\n\r\n",
       404, "Not found.\n"},
      {"empty lines before the request line", "\r\n\r\n" + getRequest("/p.asp?e=1"), 200,
       "/p.asp|e=1|127.0.0.1"},
      {"HTTP/1.0 without Host", "GET /p.asp HTTP/1.0\r\n\r\n", 200, "/p.asp||127.0.0.1"},
      {"Host with a port", "GET /p.asp HTTP/1.1\r\nHost: site.test:8080\r\n\r\n", 200,
       "/p.asp||site.test"},
      {"Host as an IPv6 literal", "GET /p.asp HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 200,
       "/p.asp||[::1]"},
      {"chunked",
       "POST /p.asp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       200, "/p.asp||x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(port(), std::chrono::milliseconds(5000));
    client.send(c.request);
    const Reply reply = client.read();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.complete);
    if (c.body) {
      EXPECT_EQ(reply.body, c.body);
    } else {
      // The refusal alone is not enough: with the connection left open, the bytes that follow
      // would be read as a new request.
      EXPECT_TRUE(client.closedByHost());
    }
  }
  EXPECT_EQ(hidden, 0);
}

// An access log line of the host, once it has been written (bounded wait).
std::string loggedLine(const std::filesystem::path& log, std::string_view containing) {
  // The line may be written after the client has its answer, so the file is opened afresh and read
  // from the start every 20 ms for up to five seconds. An empty result means the line never came.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find(containing) != std::string::npos) return line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

TEST_F(HostTest, ConnectionsBeyondTheLimitsAre503AndLoggedWithTheirRequest) {
  const std::filesystem::path log = outside() / "access.log";
  const auto seconds = std::chrono::milliseconds(5000);
  // Called twice with other limits but the same log, which lies outside the site. The lines of
  // both hosts are looked up in it at the end.
  const auto serve = [&](std::size_t connections, std::size_t perClient) {
    HostSettings s = settings();
    s.accessLog = log.string();
    s.limits.connections = connections;
    s.limits.connectionsPerClient = perClient;
    start([](Host& host) { host.addPage("/p.asp", [](PageObjects& page) { write(page, "p"); }); },
          s);
  };
  // Connects from a chosen loopback address, since the limit per client goes by address. Each call
  // uses a query of its own so that its line can be found in the log.
  const auto refused = [&](const char* from, const std::string& target, const char* why) {
    Client client(port(), seconds, from);
    client.send(getRequest(target));
    const Reply reply = client.read();
    EXPECT_EQ(reply.status, 503u);
    EXPECT_EQ(reply.header("connection"), "close");
    EXPECT_EQ(reply.body, why);
  };
  {
    // Two connections of 127.0.0.2 are its share; a third is refused, one of 127.0.0.3 is not.
    serve(100, 2);
    Client first(port(), seconds, "127.0.0.2");
    // Sends nothing at all: an open connection counts towards the share whether or not it has made
    // a request.
    Client second(port(), seconds, "127.0.0.2");
    first.send(getRequest("/p.asp"));
    EXPECT_EQ(first.read().status, 200u);
    refused("127.0.0.2", "/p.asp?third", "Too many connections from this address.\n");
    Client other(port(), seconds, "127.0.0.3");
    other.send(getRequest("/p.asp"));
    EXPECT_EQ(other.read().status, 200u);
  }
  {
    // One connection open is the host's limit, held by a request whose body is still coming: no
    // connection waits that a new one could take the place of.
    serve(1, 2);
    Client held(port(), seconds, "127.0.0.2");
    held.send("POST /p.asp HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the head is read
    refused("127.0.0.3", "/p.asp?second", "Too many connections.\n");
    // Completing the body shows that the connection holding the only place was not dropped in
    // favour of the one refused.
    held.send("body");
    EXPECT_EQ(held.read().status, 200u);
  }
  for (const char* target : {"/p.asp?third", "/p.asp?second"}) {
    SCOPED_TRACE(target);
    const std::string line = loggedLine(log, target);
    ASSERT_FALSE(line.empty());
    EXPECT_NE(line.find("\"GET " + std::string(target) + " HTTP/1.1\" 503"), std::string::npos)
        << line;
    // A year of 1970 would mean that the request was logged with a start time never set, which
    // could happen to a connection refused before its request was read.
    EXPECT_EQ(line.find("/1970:"), std::string::npos) << line;
    // The time taken, last on the line: that of the answer, not the host's age.
    const double taken = std::stod(line.substr(line.rfind(' ') + 1));
    EXPECT_LT(taken, 1000.0) << line;
  }
}

// A client whose page is blocked still has the other workers for its next ones; behind a trusted
// proxy the client is the one it forwards, and the proxy's own connections are not limited.
TEST_F(HostTest, AClientWithAPageBlockedIsStillServed) {
  std::atomic<int> running{0};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  HostSettings s = settings();  // 4 workers: one page per client at a time
  s.limits.connectionsPerClient = 2;
  s.trustedProxies = {*Network::parse("127.0.0.8/29")};
  start(
      [&](Host& host) {
        host.addPage("/block.asp", [&, open](PageObjects& page) {
          ++running;
          open.wait();
          write(page, "done");
        });
        host.addPage("/p.asp",
                     [](PageObjects& page) { write(page, variable(page, "REMOTE_ADDR")); });
      },
      s);
  const auto seconds = std::chrono::milliseconds(5000);
  Client blocked(port(), seconds, "127.0.0.2");
  blocked.send(getRequest("/block.asp"));
  while (running == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Opens a new connection for each request and closes it on return, so the blocked client never
  // has more than its page's connection and this one, which is just the limit of two.
  const auto from = [&](const char* address, std::string_view extra = {}) {
    Client client(port(), seconds, address);
    client.send(getRequest("/p.asp", extra));
    return client.read();
  };
  EXPECT_EQ(from("127.0.0.2").status, 200u);
  EXPECT_EQ(from("127.0.0.3").status, 200u);
  struct Case {
    const char* what;
    std::string headers;
    const char* client;  // REMOTE_ADDR
  };
  const Case forwarded[] = {
      {"the busy client", "X-Forwarded-For: 127.0.0.2\r\n", "127.0.0.2"},
      {"the busy client behind two proxies", "X-Forwarded-For: 127.0.0.2, 127.0.0.9\r\n",
       "127.0.0.2"},
      {"a forged first hop", "X-Forwarded-For: 127.0.0.3, 127.0.0.2\r\n", "127.0.0.2"},
      // nginx's $proxy_add_x_forwarded_for: the client's own text, ", ", the address nginx saw.
      {"the busy client's quote behind nginx", "X-Forwarded-For: \"x1, 127.0.0.2\r\n", "127.0.0.2"},
      {"Forwarded", "Forwarded: for=127.0.0.2;proto=http\r\n", "127.0.0.2"},
      {"another client", "X-Forwarded-For: 198.51.100.7\r\n", "198.51.100.7"},
      // No address to take: the proxy is the client, never the text.
      {"a hop that is no address", "X-Forwarded-For: \"x1\r\n", "127.0.0.9"},
      {"a forged last hop from an untrusted peer", "", "127.0.0.4"},
  };
  for (const Case& c : forwarded) {
    SCOPED_TRACE(c.what);
    const bool viaProxy = !c.headers.empty();
    const Reply reply = from(viaProxy ? "127.0.0.9" : "127.0.0.4",
                             viaProxy ? c.headers : "X-Forwarded-For: 127.0.0.2\r\n");
    EXPECT_EQ(reply.status, 200u);
    // REMOTE_ADDR is the client the trusted proxy forwards.
    EXPECT_EQ(reply.body, c.client);
  }
  // A proxy's connections are not limited to a client's share.
  std::vector<std::unique_ptr<Client>> proxied;
  // Four connections from one proxy address, all held open together against a limit of two. Each
  // forwards another client, so no client's share is in play either.
  for (int i = 0; i < 4; ++i) {
    proxied.push_back(std::make_unique<Client>(port(), seconds, "127.0.0.10"));
    proxied.back()->send(
        getRequest("/p.asp", "X-Forwarded-For: 203.0.113." + std::to_string(i + 1) + "\r\n"));
  }
  for (const auto& client : proxied) EXPECT_EQ(client->read().status, 200u);
  gate.set_value();
  EXPECT_EQ(blocked.read().body, "done");
  EXPECT_EQ(from("127.0.0.2").status, 200u);
}

// A stopping host runs the requests waiting for a worker while its drain lasts and answers those
// it can no longer run, instead of closing their connections without a word.
TEST_F(HostTest, RequestsWaitingAtStopAreRunOrAnswered) {
  std::atomic<int> running{0};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  HostSettings s = settings();
  s.workers = 1;
  s.queue = 4;
  s.limits.pagesPerClient = 4;
  // Short, so that the drain runs out while the only worker is still blocked and the waiting
  // request can no longer be run.
  s.limits.drainTimeout = std::chrono::milliseconds(300);
  start(
      [&](Host& host) {
        host.addPage("/block.asp", [&, open](PageObjects& page) {
          ++running;
          open.wait();
          write(page, "done");
        });
      },
      s);
  const auto seconds = std::chrono::milliseconds(10'000);
  Client first(port(), seconds);
  first.send(getRequest("/block.asp"));
  while (running == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Client waiting(port(), seconds);
  waiting.send(getRequest("/block.asp"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // On a thread of its own because the blocked page is released only further down, after the
  // refusal has been read.
  std::thread stopper([&] { host_->stop(); });
  const Reply refused = waiting.read();
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.header("connection"), "close");
  EXPECT_TRUE(refused.complete);
  // Opened only after the 503 has arrived, which proves that the waiting request was answered
  // while the page ahead of it was still running.
  gate.set_value();
  stopper.join();
  // Still one: the request that got the 503 was not also run, neither during the drain nor once
  // the worker came free.
  EXPECT_EQ(running, 1);
}

}  // namespace
}  // namespace asp::web
