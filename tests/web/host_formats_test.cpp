// The formats and CORS over real loopback requests: the document untouched without an ask, each
// conversion by Accept and by the host's parameter, 406, conversion and compression together, a
// failing page cut in every format, memory flat over a long conversion, and the CORS fields and
// preflights.
#include <gtest/gtest.h>

#include "platform/web/host.h"
#include "src/automation/operations.h"
#include "src/automation/status.h"
#include "tests/support/resident_memory.h"
#include "tests/web/decoder.h"
#include "tests/web/host_fixture.h"
#include "tests/web/http_client.h"

namespace asp::web {
namespace {

using asp::test::residentKiB;
using test::Client;
using test::fetch;
using test::getRequest;
using test::Reply;

// The two values of t test the converters: the comma in "a,b" forces quotes in CSV, and the empty
// one must come out as "" in JSON and as nothing after the comma in CSV.
const std::string kDocument =
    "<dataXML version='2004' type='Recordset' functionName='f'>"
    "<item><id type='int'>1</id><t type='nvarchar'><![CDATA[a,b]]></t></item>"
    "<item><id type='int'>2</id><t type='nvarchar'><![CDATA[]]></t></item></dataXML>";

// The number stands in both columns, so the converted line for any row can be foretold: row(7)
// becomes 7,row 7 in CSV.
std::string row(long i) {
  return "<item><id type='int'>" + std::to_string(i) + "</id><t type='nvarchar'><![CDATA[row " +
         std::to_string(i) + "]]></t></item>";
}

void write(PageObjects& page, std::string_view text) {
  check(page.Response->Write(Variant::string(text)));
}

// The pages for the format and CORS tests. Those that write a dataXML document set text/xml first;
// /text.asp leaves the type alone and is answered as text/html.
class HostFormatsTest : public test::HostFixture {
 protected:
  HostFormatsTest() : HostFixture("web-formats") {}

  void start(HostSettings s) {
    HostFixture::start(
        [](Host& host) {
          host.addPage("/doc.asp", [](PageObjects& page) {
            check(page.Response->put_ContentType(Text("text/xml")));
            write(page, kDocument);
          });
          host.addPage("/text.asp", [](PageObjects& page) { write(page, "plain words"); });
          // Rows past the response buffer, then a failure: the answer is cut part way.
          host.addPage("/fails.asp", [](PageObjects& page) {
            check(page.Response->put_ContentType(Text("text/xml")));
            write(page, "<dataXML version='2004' type='Recordset' functionName='f'>");
            // About 1.6 MB of rows. The throw comes before the closing tag is written, so the
            // document has no end that a converter could pass on.
            for (long i = 0; i < 20'000; ++i) write(page, row(i));
            throw AutomationError(kFail, "the database went away", "test");
          });
          host.addPage("/long.asp", [](PageObjects& page) {
            check(page.Response->put_ContentType(Text("text/xml")));
            ComPtr<Dispatch> item;
            // The row count comes from the query, so one page serves both a short run and a very
            // long one.
            check(page.Request->get_Item(Text("n"), item.put()));
            Variant value;
            check(item->Invoke(kDispIdValue, InvokeKind::PropertyGet, {}, &value));
            const long rows = toLong(value);
            write(page, "<dataXML version='2004' type='Recordset' functionName='f'>");
            std::string batch;
            for (long i = 0; i < rows; ++i) {
              batch += row(i);
              // Sending at about 60,000 characters keeps the page's own memory the same for any
              // number of rows, which the memory test relies on.
              if (batch.size() > 60'000) {
                write(page, batch);
                batch.clear();
              }
            }
            // The last, partly filled batch goes out with the closing tag, so n=0 still gives a
            // complete document.
            write(page, batch + "</dataXML>");
          });
        },
        std::move(s));
  }
  void start() { start(settings(4)); }
};

TEST_F(HostFormatsTest, AnswersEachFormatAskedFor) {
  start();
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    std::string contentType;
    std::string body;
  };
  // Accept and the parameter lead to the same converters. In "csv by q-values" text/csv has the
  // default q of 1 and beats text/xml at 0.1. The parameter is found behind another one, x=1. An
  // unknown name in it is refused with 406, just like an Accept that nothing satisfies, and does
  // not fall back to XML.
  const Case cases[] = {
      {"no ask", getRequest("/doc.asp"), 200, "text/xml", kDocument},
      {"*/*", getRequest("/doc.asp", "Accept: */*\r\n"), 200, "text/xml", kDocument},
      {"text/xml", getRequest("/doc.asp", "Accept: text/xml\r\n"), 200, "text/xml", kDocument},
      {"json", getRequest("/doc.asp", "Accept: application/json\r\n"), 200, "application/json",
       "{\"version\":\"2004\",\"type\":\"Recordset\",\"functionName\":\"f\",\"paging\":null,"
       "\"columns\":[{\"name\":"
       "\"id\",\"type\":\"int\"},{\"name\":\"t\",\"type\":\"nvarchar\"}],\"rows\":[\n{\"id\":1,"
       "\"t\":\"a,b\"},\n{\"id\":2,\"t\":\"\"}\n]}\n"},
      {"ndjson by the parameter", getRequest("/doc.asp?x=1&_aspservice.format=ndjson"), 200,
       "application/x-ndjson", "{\"id\":1,\"t\":\"a,b\"}\n{\"id\":2,\"t\":\"\"}\n"},
      {"csv by q-values", getRequest("/doc.asp", "Accept: text/xml;q=0.1, text/csv\r\n"), 200,
       "text/csv; charset=utf-8; header=present", "id,t\r\n1,\"a,b\"\r\n2,\r\n"},
      {"a page that is no document goes as it is",
       getRequest("/text.asp", "Accept: application/json\r\n"), 200, "text/html", "plain words"},
      {"nothing acceptable", getRequest("/doc.asp", "Accept: image/png\r\n"), 406,
       "text/plain; charset=utf-8", ""},
      {"an unknown format", getRequest("/doc.asp?_aspservice.format=yaml"), 406,
       "text/plain; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = fetch(port(), c.request);
    EXPECT_EQ(reply.status, c.status);
    // Compared by its start, since parameters such as a charset may follow the type.
    EXPECT_TRUE(reply.header("content-type").starts_with(c.contentType))
        << reply.header("content-type");
    // The text of a 406 is not pinned; the empty body in those cases is a filler that is not
    // compared.
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.body);
      EXPECT_TRUE(reply.complete);
    }
  }
}

TEST_F(HostFormatsTest, AConversionByAcceptSaysItVariesByAccept) {
  start();
  EXPECT_EQ(fetch(port(), getRequest("/doc.asp", "Accept: text/csv\r\n")).header("vary"), "Accept");
  EXPECT_EQ(fetch(port(), getRequest("/doc.asp", "Accept: */*\r\n")).header("vary"),
            "Accept-Encoding");
}

TEST_F(HostFormatsTest, ConvertsThenCompresses) {
  start();
  // Both headers in one request fix the order of the steps: the converter has to see the page's
  // XML, and the compressor the CSV. The other way round, unpacking the gzip would not give CSV.
  const Reply reply = fetch(
      port(), getRequest("/long.asp?n=5000", "Accept: text/csv\r\nAccept-Encoding: gzip\r\n"));
  EXPECT_EQ(reply.header("content-encoding"), "gzip");
  EXPECT_TRUE(reply.header("content-type").starts_with("text/csv"));
  const test::Decoded decoded = test::decode(ContentCoding::Gzip, reply.body);
  EXPECT_TRUE(decoded.valid && decoded.ended);
  // The column names come from the elements of the records. Rows count from 0, so 5000 of them end
  // with 4999; the two ends together show that neither the first nor the last record is lost
  // between the stages.
  EXPECT_TRUE(decoded.text.starts_with("id,t\r\n0,row 0\r\n"));
  EXPECT_TRUE(decoded.text.ends_with("\r\n4999,row 4999\r\n"));
}

TEST_F(HostFormatsTest, APageThatFailsPartWayLeavesEveryFormatCut) {
  start();
  struct Case {
    const char* format;
    // How a complete answer in that format ends.
    const char* wholeEnd;
  };
  // For ndjson and csv the ending is a mere line end, so the check asks that the body stop inside
  // a record. A body cut between two records would look like a shorter but complete result.
  for (const Case& c : {Case{"xml", "</dataXML>"}, Case{"json", "]}\n"}, Case{"ndjson", "\n"},
                        Case{"csv", "\r\n"}}) {
    SCOPED_TRACE(c.format);
    const Reply reply =
        fetch(port(), getRequest(std::string("/fails.asp?_aspservice.format=") + c.format));
    // The status left with the first rows, so it cannot tell of the failure; the missing last
    // chunk does, which is why complete must be false.
    EXPECT_EQ(reply.status, 200u);
    EXPECT_TRUE(reply.chunked);
    EXPECT_FALSE(reply.complete);
    // Makes sure that the failure struck well into the stream and not before anything was sent.
    EXPECT_GT(reply.body.size(), 100'000u);
    EXPECT_FALSE(reply.body.ends_with(c.wholeEnd));
  }
}

// A long conversion holds one record and one send at a time: the host's memory does not grow with
// the rows.
TEST_F(HostFormatsTest, ALongConversionKeepsMemoryFlat) {
  start();
  for (const char* format : {"ndjson", "csv"}) {
    SCOPED_TRACE(format);
    const auto transfer = [&](long rows, long* peakKiB) {
      Client client(port());
      client.send(
          getRequest("/long.asp?n=" + std::to_string(rows) + "&_aspservice.format=" + format));
      std::size_t received = 0;
      // The pieces are counted and dropped. The client runs in the measured process, so a body
      // kept here would be taken for the host's memory.
      const Reply reply = client.readStreaming([&](std::string_view piece) {
        received += piece.size();
        // Reads the resident size only when the count is within the first 64 KiB of a MiB, which
        // spares a reading for each piece.
        if (peakKiB && (received & 0xFFFFF) < 64 * 1024) {
          *peakKiB = std::max(*peakKiB, residentKiB());
        }
      });
      EXPECT_TRUE(reply.complete);
      // A loose lower bound. The shortest CSV line, 0,row 0 with its line end, has 9 bytes, but
      // with 10,000 rows most have 15, so a complete transfer is well above 10 a row.
      EXPECT_GT(received, static_cast<std::size_t>(rows) * 10);
    };
    // A warm-up: what the first transfer allocates and keeps is then part of the idle figure and
    // not counted as growth.
    transfer(10'000, nullptr);
    const long idleKiB = residentKiB();
    long peakKiB = idleKiB;
    // A hundred times the warm-up, more than 80 MB of XML from the page.
    transfer(1'000'000, &peakKiB);
    // Under the sanitizers freed memory is held back (AddressSanitizer's quarantine: hundreds of
    // MB over a long transfer; ThreadSanitizer's allocator caches per thread), so only a plain
    // build can show the bound; the transfer is checked either way.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const long allowedKiB = 1024 * 1024;
#else
    // Tight enough to show a small leftover per row: three bytes kept for each of a million rows
    // would be about 2,930 KiB, over the 2,048 allowed.
    const long allowedKiB = 2 * 1024;
#endif
    EXPECT_LT(peakKiB - idleKiB, allowedKiB)
        << "idle " << idleKiB << " KiB, peak " << peakKiB << " KiB";
  }
}

TEST_F(HostFormatsTest, CorsFieldsAndPreflights) {
  HostSettings s = settings(4);
  // One origin is listed; the requests below come from it and from one that is not.
  s.cors.origins = {"http://app.example"};
  start(std::move(s));
  const Reply listed = fetch(port(), getRequest("/doc.asp", "Origin: http://app.example\r\n"));
  // The origin is named in full and not as *, which browsers refuse for a request with
  // credentials.
  EXPECT_EQ(listed.header("access-control-allow-origin"), "http://app.example");
  EXPECT_EQ(listed.header("access-control-allow-credentials"), "true");
  // Searched for and not compared whole, because Vary can name other headers beside Origin.
  EXPECT_NE(listed.header("vary").find("Origin"), std::string::npos);
  EXPECT_EQ(listed.body, kDocument);
  const Reply other = fetch(port(), getRequest("/doc.asp", "Origin: http://evil.example\r\n"));
  EXPECT_EQ(other.header("access-control-allow-origin"), "");
  // Vary names Origin for an unlisted origin too. Otherwise a cache could store this answer
  // without the CORS fields and give it to the listed one.
  EXPECT_NE(other.header("vary").find("Origin"), std::string::npos);

  // Stops after "Origin: ", so each use adds its origin and the blank line that ends the request.
  const std::string preflight =
      "OPTIONS /doc.asp HTTP/1.1\r\nHost: x\r\nAccess-Control-Request-Method: GET\r\n"
      "Access-Control-Request-Headers: authorization\r\nOrigin: ";
  const Reply allowed = fetch(port(), preflight + "http://app.example\r\n\r\n");
  EXPECT_EQ(allowed.status, 204u);
  EXPECT_EQ(allowed.header("access-control-allow-origin"), "http://app.example");
  EXPECT_EQ(allowed.header("access-control-allow-methods"), "GET, HEAD, POST");
  // The request asks for authorization alone, and the answer names every header the host allows.
  EXPECT_EQ(allowed.header("access-control-allow-headers"), "Accept, Authorization, Content-Type");
  // An unlisted origin is refused at the preflight, so a browser does not go on to send the real
  // request.
  EXPECT_EQ(fetch(port(), preflight + "http://evil.example\r\n\r\n").status, 403u);
  // The host's own answers carry the fields too, so that a script can read a refusal.
  const Reply missing = fetch(port(), getRequest("/nothing.asp", "Origin: http://app.example\r\n"));
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.header("access-control-allow-origin"), "http://app.example");
}

TEST_F(HostFormatsTest, WithoutOriginsListedNoCorsFieldIsWritten) {
  // The settings are left without origins, so the Origin header changes nothing: no CORS field is
  // written and Vary does not name it.
  start();
  const Reply reply = fetch(port(), getRequest("/doc.asp", "Origin: http://app.example\r\n"));
  EXPECT_EQ(reply.header("access-control-allow-origin"), "");
  EXPECT_EQ(reply.header("vary"), "Accept-Encoding");
}

}  // namespace
}  // namespace asp::web
