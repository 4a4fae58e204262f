// The framing rules of a request's head, case by case: Host values, the heads refused before
// routing, absolute targets, host names and Accept-Encoding lists.
#include "platform/web/detail/framing.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace asp::web::detail {
namespace {

namespace http = boost::beast::http;

// Calls the functions that judge a request's head directly, without a connection, each with a
// table of inputs and expected results. validHost, absoluteTarget, hostName, foldedFraming and
// firstLine work on plain text, while framingFault and acceptEncoding read a Beast header that the
// test fills field by field. An empty optional means that there is no fault, no absolute target or
// no such header, which the tests keep apart from an empty text.
TEST(FramingTest, HostValues) {
  struct Case {
    const char* value;
    bool valid;
  };
  // An empty value and an empty port after the colon are valid. A percent sign needs two hex
  // digits, so "%41b" passes while "%4" and "%zz" do not. Brackets must hold an IPv6 address
  // without a zone, and only a port may follow them.
  const Case cases[] = {
      {"", true},
      {"localhost", true},
      {"localhost:8080", true},
      {"example.com:", true},
      {"a-b.c_d~e", true},
      {"%41b", true},
      {"127.0.0.1:80", true},
      {"[::1]", true},
      {"[::1]:8443", true},
      {"[fe80::1%25eth0]", false},
      {"[]", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::g]", false},
      {"host:port", false},
      {"host:80:80", false},
      {"ho st", false},
      {"host/path", false},
      {"user@host", false},
      {"%4", false},
      {"%zz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(validHost(c.value), c.valid);
  }
}

TEST(FramingTest, HeadsRefusedBeforeRouting) {
  using Fields = std::vector<std::pair<http::field, const char*>>;
  struct Case {
    const char* name;
    unsigned version;
    Fields fields;
    unsigned status;  // 0: nothing wrong
    // The whole text is compared, because several faults share status 400 and the status alone
    // would not show which rule was hit.
    const char* text;
  };
  // Order within Transfer-Encoding matters: "chunked, gzip" leaves the end of the body unknown and
  // gives 400, while "gzip, chunked" is framed properly but not implemented and gives 501. Empty
  // list members are skipped, and two lines count as one list. A content coding is refused only
  // when there is a body, so gzip with a length of 0 passes.
  const Case cases[] = {
      {"plain", 11, {{http::field::host, "localhost"}}, 0, nullptr},
      {"1.0 without Host", 10, {}, 0, nullptr},
      {"chunked",
       11,
       {{http::field::host, "h"}, {http::field::transfer_encoding, "chunked"}},
       0,
       nullptr},
      {"chunked in capitals",
       11,
       {{http::field::host, "h"}, {http::field::transfer_encoding, " Chunked "}},
       0,
       nullptr},
      {"empty members around chunked",
       11,
       {{http::field::host, "h"}, {http::field::transfer_encoding, ", chunked,"}},
       0,
       nullptr},
      {"1.1 without Host", 11, {}, 400, "The request has no Host header.\n"},
      {"two Hosts",
       11,
       {{http::field::host, "a"}, {http::field::host, "a"}},
       400,
       "The request has two Host headers.\n"},
      {"bad Host",
       11,
       {{http::field::host, "a b"}},
       400,
       "The request's Host header is not valid.\n"},
      {"Transfer-Encoding in 1.0",
       10,
       {{http::field::transfer_encoding, "chunked"}},
       400,
       "Transfer-Encoding is not allowed in an HTTP/1.0 request.\n"},
      {"not ending with chunked",
       11,
       {{http::field::host, "h"}, {http::field::transfer_encoding, "chunked, gzip"}},
       400,
       "The request's Transfer-Encoding does not end with chunked.\n"},
      {"empty Transfer-Encoding",
       11,
       {{http::field::host, "h"}, {http::field::transfer_encoding, ""}},
       400,
       "The request's Transfer-Encoding does not end with chunked.\n"},
      {"chunked twice on one line",
       11,
       {{http::field::host, "h"}, {http::field::transfer_encoding, "chunked, chunked"}},
       400,
       "The request is chunked twice.\n"},
      {"chunked twice on two lines",
       11,
       {{http::field::host, "h"},
        {http::field::transfer_encoding, "chunked"},
        {http::field::transfer_encoding, "chunked"}},
       400,
       "The request is chunked twice.\n"},
      {"another coding before chunked",
       11,
       {{http::field::host, "h"}, {http::field::transfer_encoding, "gzip, chunked"}},
       501,
       "Transfer codings other than chunked are not implemented.\n"},
      {"a gzip body",
       11,
       {{http::field::host, "h"},
        {http::field::content_length, "20"},
        {http::field::content_encoding, "gzip"}},
       415,
       "The request body's content coding is not supported.\n"},
      {"a chunked deflate body after identity",
       11,
       {{http::field::host, "h"},
        {http::field::transfer_encoding, "chunked"},
        {http::field::content_encoding, "identity, deflate"}},
       415,
       "The request body's content coding is not supported.\n"},
      {"an identity body",
       11,
       {{http::field::host, "h"},
        {http::field::content_length, "20"},
        {http::field::content_encoding, "Identity"}},
       0,
       nullptr},
      {"a coding without a body",
       11,
       {{http::field::host, "h"},
        {http::field::content_length, "0"},
        {http::field::content_encoding, "gzip"}},
       0,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::request_header<> request;
    // Beast writes the version as major times ten plus minor: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    request.version(c.version);
    // insert() adds a field beside an equal one, where set() would replace it; the cases with two
    // Hosts or two Transfer-Encoding lines depend on that.
    for (const auto& [name, value] : c.fields) request.insert(name, value);
    const std::optional<Refusal> fault = framingFault(request);
    if (c.status == 0) {
      EXPECT_FALSE(fault);
      continue;
    }
    // The fault is dereferenced below, so a missing one has to stop the test here.
    ASSERT_TRUE(fault);
    EXPECT_EQ(static_cast<unsigned>(fault->status), c.status);
    EXPECT_STREQ(fault->text, c.text);
  }
}

TEST(FramingTest, AbsoluteTargets) {
  struct Case {
    const char* target;
    const char* authority;  // null: not absolute
    const char* originForm;
  };
  const Case cases[] = {
      {"/a.asp", nullptr, nullptr},
      {"*", nullptr, nullptr},
      {"ftp://h/a", nullptr, nullptr},
      {"http:/h", nullptr, nullptr},
      {"http://h/a.asp?x=1", "h", "/a.asp?x=1"},
      {"HTTPS://h:8443/a", "h:8443", "/a"},
      {"http://h", "h", "/"},
      {"http://h?x=1", "h", "/?x=1"},
      {"http://", "", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::optional<AbsoluteTarget> absolute = absoluteTarget(c.target);
    if (!c.authority) {
      EXPECT_FALSE(absolute);
      continue;
    }
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute->authority, c.authority);
    EXPECT_EQ(absolute->originForm, c.originForm);
  }
}

TEST(FramingTest, HostNames) {
  // Everything up to the last @ is dropped, so "a@b@h" gives "h". A port is dropped too, but the
  // colons inside brackets belong to the address, and the brackets stay in the name.
  const std::pair<const char*, const char*> cases[] = {
      {"h", "h"},         {"h:80", "h"},           {"user@h:80", "h"},
      {"[::1]", "[::1]"}, {"[::1]:8443", "[::1]"}, {"a@b@h", "h"},
      {"", ""},
  };
  for (const auto& [authority, name] : cases) {
    SCOPED_TRACE(authority);
    EXPECT_EQ(hostName(authority), name);
  }
}

TEST(FramingTest, FoldedTransferEncodings) {
  struct Case {
    const char* head;
    bool folded;
  };
  // Only a continuation line of Transfer-Encoding itself counts, whether it starts with a space or
  // a tab. Folding in another field does not, nor does a longer name that merely begins the same
  // way. The line " body" comes after the blank line that ends the head and must not be taken for
  // a continuation.
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n chunked\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nHost: h\r\ntransfer-encoding: gzip,\r\n\tchunked\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nX-Note: a\r\n b\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n body\r\n", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding-X: a\r\n b\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(foldedFraming(c.head), c.folded);
  }
}

TEST(FramingTest, FirstLines) {
  EXPECT_EQ(firstLine("GET / HTTP/1.1\r\nHost: h\r\n"), "GET / HTTP/1.1");
  // Without a line end the whole text is the first line.
  EXPECT_EQ(firstLine("no end"), "no end");
  // The result is limited to 200 characters, so 300 of them come back as the first 200.
  EXPECT_EQ(firstLine(std::string(300, 'x')), std::string(200, 'x'));
}

TEST(FramingTest, AcceptEncodingLists) {
  struct Case {
    const char* name;
    std::vector<const char*> lines;
    // Null and "" are different outcomes: the first means that the client said nothing, the second
    // that it sent an empty list.
    const char* list;  // null: no Accept-Encoding at all
  };
  const Case cases[] = {
      {"none", {}, nullptr},
      {"one line", {"gzip, br"}, "gzip, br"},
      {"an empty line", {""}, ""},
      {"two lines", {"gzip", "zstd;q=0.5"}, "gzip, zstd;q=0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::request_header<> request;
    // Each entry becomes a field line of its own, so two entries test that the lines are joined in
    // order with a comma and a space.
    for (const char* line : c.lines) request.insert(http::field::accept_encoding, line);
    const std::optional<std::string> list = acceptEncoding(request);
    if (!c.list) {
      EXPECT_FALSE(list);
    } else {
      ASSERT_TRUE(list);
      EXPECT_EQ(*list, c.list);
    }
  }
}

}  // namespace
}  // namespace asp::web::detail
