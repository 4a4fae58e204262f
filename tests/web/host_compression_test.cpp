// Compressed responses over real loopback requests: what Accept-Encoding gets, HEAD as GET, the
// host's own answers, min_size, and cut streams as real decoders (Python's gzip and zlib, zstd,
// curl) see them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>

#include "platform/web/host.h"
#include "src/automation/operations.h"
#include "tests/support/resident_memory.h"
#include "tests/web/decoder.h"
#include "tests/web/host_fixture.h"
#include "tests/web/http_client.h"

namespace asp::web {
namespace {

using test::Client;
using test::fetch;
using test::getRequest;
using test::Reply;

// `bytes` of a document's text: rows that differ from each other, as a result's do.
std::string documentText(std::size_t bytes) {
  std::string text;
  // The spare 100 bytes hold the overshoot of the last row, about 70 to 80 bytes long here, so the
  // text is built without reallocating.
  text.reserve(bytes + 100);
  for (long i = 0; text.size() < bytes; ++i) {
    text += "<item><id type='int'>" + std::to_string(i) + "</id><score type='float'>" +
            std::to_string(i * 0.731) + "</score></item>";
  }
  // The cut may fall inside a row, so the text is exact in length but not well-formed. For 100
  // bytes, rows 0 and 1 make 140 and the last 40 are dropped; for 0 bytes no row is made at all.
  text.resize(bytes);
  return text;
}

// The three sizes lead to three kinds of answer under the settings used here: kSmall stays below
// min_size and goes plain, kWhole is compressed and sent with a Content-Length, and kStreamed
// outgrows what the host holds back and goes out chunked.
constexpr std::size_t kSmall = 100;
constexpr std::size_t kWhole = 20'000;
constexpr std::size_t kStreamed = 300'000;

void write(PageObjects& page, std::string_view text) {
  check(page.Response->Write(Variant::string(text)));
}

// The pages and settings the tests share. A test calls start() before port(), since port() reads
// the host that start() creates.
class HostCompressionTest : public test::HostFixture {
 protected:
  HostCompressionTest() : HostFixture("web-gzip") {}

  HostSettings settings() const {
    // The base's settings() and start() are hidden by the ones declared here, so they are called
    // by their qualified names.
    HostSettings s = HostFixture::settings(4);
    // Every request comes from the test's one address, and a HEAD's page may still be running
    // when the next request comes.
    s.limits.pagesPerClient = 4;
    return s;
  }
  void start(HostSettings s) { HostFixture::start(addPages, std::move(s)); }
  void start() { start(settings()); }

  static void addPages(Host& host) {
    host.addPage("/small.asp", [](PageObjects& page) { write(page, documentText(kSmall)); });
    host.addPage("/whole.asp", [](PageObjects& page) { write(page, documentText(kWhole)); });
    host.addPage("/streamed.asp", [](PageObjects& page) {
      const std::string text = documentText(kStreamed);
      // 300 writes of 1000 bytes, as a page that builds its answer piece by piece. The header has
      // to leave before the last write, so no Content-Length can be given.
      for (std::size_t at = 0; at < text.size(); at += 1000) write(page, text.substr(at, 1000));
    });
    host.addPage("/empty.asp", [](PageObjects&) {});
    // Nothing has been written when this throws, so the host can still answer 500 in place of the
    // page.
    host.addPage("/failed.asp", [](PageObjects&) { throw AutomationError(13, "Type mismatch"); });
    // The opposite of /failed.asp: by the time it throws, the 200 and part of the body are already
    // sent, and all the host can do is break off.
    host.addPage("/cut.asp", [](PageObjects& page) {
      write(page, documentText(kStreamed));
      throw AutomationError(13, "Type mismatch");
    });
  }

  std::filesystem::path file(const std::string& name, std::string_view bytes = {}) const {
    const std::filesystem::path path = root() / name;
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before a decoder started by the caller opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // A file that was not written reads as an empty string, so a comparison with the expected text
  // fails instead of throwing.
  static std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

// Gives -1 for a command ended by a signal or never started. A tool that is not installed gives
// the shell's 127, nonzero like a refusal; the runs that must give 0 tell the two apart.
int exitStatus(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// nullptr leaves the header out, while "" sends it with an empty value. These are different
// requests, and the table below has a case for each.
std::string acceptLine(const char* acceptEncoding) {
  return acceptEncoding ? "Accept-Encoding: " + std::string(acceptEncoding) + "\r\n" : "";
}

// The body as the client reads it: decoded by its Content-Encoding.
std::string decodedBody(const Reply& reply) {
  // An answer without Content-Encoding is returned as it came.
  const std::string encoding = reply.header("content-encoding");
  if (encoding.empty()) return reply.body;
  const std::optional<ContentCoding> coding = codingOfToken(encoding);
  EXPECT_TRUE(coding) << encoding;
  // EXPECT_TRUE records the failure but goes on, so this return keeps the empty optional from
  // being dereferenced below.
  if (!coding) return {};
  const test::Decoded decoded = test::decode(*coding, reply.body);
  EXPECT_TRUE(decoded.valid);
  // A stream cut short can be valid as far as it goes; only its end marker shows that all of it
  // arrived.
  EXPECT_TRUE(decoded.ended);
  return decoded.text;
}

TEST_F(HostCompressionTest, AcceptEncodingChoosesTheCodingAndHeadGetsTheSameHeaders) {
  start();
  struct Case {
    const char* target;
    const char* accept;  // nullptr: no Accept-Encoding
    unsigned status;
    const char* encoding;
    bool chunked;
    std::size_t bytes;  // of the decoded body, for a 200
  };
  // A small page goes plain for "gzip", but "identity;q=0" rules plain out and it is compressed
  // whatever its size. With equal q-values zstd wins over gzip; "gzip;q=1, zstd;q=0.5" turns that
  // round. An unknown coding such as br falls back to plain, and 406 is left for a client that
  // refuses plain and names nothing the host has. An empty body stays uncoded even then. Error
  // answers follow the same rules, as the compressed 404 shows.
  const Case cases[] = {
      {"/small.asp", nullptr, 200, "", false, kSmall},
      {"/small.asp", "gzip", 200, "", false, kSmall},
      {"/small.asp", "identity;q=0, gzip", 200, "gzip", false, kSmall},
      {"/whole.asp", nullptr, 200, "", false, kWhole},
      {"/whole.asp", "gzip", 200, "gzip", false, kWhole},
      {"/whole.asp", "zstd", 200, "zstd", false, kWhole},
      {"/whole.asp", "gzip, zstd", 200, "zstd", false, kWhole},
      {"/whole.asp", "gzip;q=1, zstd;q=0.5", 200, "gzip", false, kWhole},
      {"/whole.asp", "br", 200, "", false, kWhole},
      {"/whole.asp", "", 200, "", false, kWhole},
      {"/streamed.asp", nullptr, 200, "", true, kStreamed},
      {"/streamed.asp", "gzip", 200, "gzip", true, kStreamed},
      {"/streamed.asp", "zstd, gzip", 200, "zstd", true, kStreamed},
      {"/empty.asp", "zstd", 200, "", false, 0},
      {"/empty.asp", "identity;q=0, zstd", 200, "", false, 0},
      {"/failed.asp", "gzip", 500, "", false, 0},
      {"/missing.asp", "gzip", 404, "", false, 0},
      {"/missing.asp", "*;q=0, zstd", 404, "zstd", false, 0},
      {"/whole.asp", "identity;q=0", 406, "", false, 0},
      {"/whole.asp", "*;q=0", 406, "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + (c.accept ? c.accept : "(none)"));
    const Reply get = fetch(port(), getRequest(c.target, acceptLine(c.accept)));
    EXPECT_EQ(get.status, c.status);
    EXPECT_TRUE(get.complete);
    // Expected on plain answers and errors too: a cache must know that another Accept-Encoding
    // could have brought other bytes.
    EXPECT_EQ(get.header("vary"), "Accept-Encoding");
    EXPECT_EQ(get.header("content-encoding"), c.encoding);
    EXPECT_EQ(get.chunked, c.chunked);
    if (!c.chunked) {
      // Content-Length counts the bytes sent, so it is compared with the body before decoding.
      EXPECT_EQ(get.header("content-length"), std::to_string(get.body.size()));
    }
    // A host's own answer is a line of text; a page's, its document.
    const std::string body = decodedBody(get);
    // For an answer other than 200 the body is compared with its own first line, which holds only
    // if its one newline is the last character. Without a newline, find() gives npos, npos + 1
    // wraps to 0 and the expected text is empty, so only an empty body could pass; the next check
    // rules that out.
    EXPECT_EQ(body, c.status == 200 ? documentText(c.bytes) : body.substr(0, body.find('\n') + 1));
    if (c.status != 200) {
      EXPECT_FALSE(body.empty());
    }

    // Written out by hand because getRequest() builds a GET. The header lines must match the
    // GET's, down to the length of a compressed body that is not sent.
    const Reply head =
        fetch(port(), "HEAD " + std::string(c.target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          acceptLine(c.accept) + "\r\n");
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.body, "");
    for (const char* name :
         {"vary", "content-encoding", "content-length", "transfer-encoding", "content-type"}) {
      // A header missing from both answers compares as empty on both sides, as content-length does
      // for a chunked one.
      EXPECT_EQ(head.header(name), get.header(name)) << name;
    }
  }
}

// min_size decides only for a response whose length is known; a streamed one is compressed.
// compress = false beside secrets (BREACH): a rule's paths, and those below it, are never
// compressed, whatever the client accepts; other paths are as before.
TEST_F(HostCompressionTest, ARuleWithCompressFalseIsNeverCompressed) {
  HostSettings s = settings();
  AccessRule secret;
  secret.path = "/streamed.asp";
  secret.compress = false;
  s.access.rules = {secret};
  start(s);
  // The last value refuses plain outright, and the answer is still a plain 200: the rule outranks
  // the client's header and does not turn into a 406.
  for (const char* accept : {"gzip", "zstd", "gzip, identity;q=0"}) {
    SCOPED_TRACE(accept);
    const Reply kept = fetch(port(), getRequest("/streamed.asp", acceptLine(accept)));
    EXPECT_EQ(kept.status, 200);
    EXPECT_EQ(kept.header("content-encoding"), "");
    EXPECT_EQ(kept.body, documentText(kStreamed));
    // Shows that the rule stops at its own path and has not switched compression off for the host.
    const Reply other = fetch(port(), getRequest("/whole.asp", acceptLine(accept)));
    EXPECT_NE(other.header("content-encoding"), "");
  }
}

TEST_F(HostCompressionTest, MinSizeDecidesForResponsesOfKnownLength) {
  struct Case {
    std::size_t minSize;
    const char* target;
    const char* encoding;
  };
  // The limit is inclusive: 100 bytes are compressed at a min_size of 100 and not at 101. With 1
  // << 20 the 20,000-byte page stays plain, yet the streamed one, also shorter than that, is
  // compressed because its length is not known when the header is sent.
  const Case cases[] = {
      {0, "/small.asp", "gzip"},          {kSmall, "/small.asp", "gzip"},
      {kSmall + 1, "/small.asp", ""},     {1 << 20, "/whole.asp", ""},
      {1 << 20, "/streamed.asp", "gzip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.minSize) + " " + c.target);
    HostSettings s = settings();
    s.compression.minSize = c.minSize;
    start(s);
    const Reply reply = fetch(port(), getRequest(c.target, "Accept-Encoding: gzip\r\n"));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-encoding"), c.encoding);
    EXPECT_EQ(decodedBody(reply).size(), std::string_view(c.target) == "/small.asp"   ? kSmall
                                         : std::string_view(c.target) == "/whole.asp" ? kWhole
                                                                                      : kStreamed);
    // start() constructs the new host before it lets go of the old one, so without this two hosts
    // would be up at once on the same site folder.
    host_.reset();
  }
}

TEST_F(HostCompressionTest, WithoutEncodingsResponsesAreAsBefore) {
  HostSettings s = settings();
  // With no encodings there is nothing to negotiate: "identity;q=0" and "*;q=0", which bring 406
  // under the usual settings, get the plain page, and Vary is gone because the answer no longer
  // depends on the header.
  s.compression.encodings.clear();
  start(s);
  for (const char* accept : {"gzip", "zstd", "identity;q=0", "*;q=0"}) {
    SCOPED_TRACE(accept);
    const Reply reply = fetch(port(), getRequest("/whole.asp", acceptLine(accept)));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-encoding"), "");
    EXPECT_EQ(reply.header("vary"), "");
    EXPECT_EQ(reply.body, documentText(kWhole));
  }
}

// A page that fails after its response started streaming leaves both the chunked framing and the
// compressed stream unfinished: every real decoder refuses what arrived, and takes a whole one.
TEST_F(HostCompressionTest, ACutCompressedStreamFailsInRealDecoders) {
  start();
  const std::string expected = documentText(kStreamed);
  struct Decoder {
    ContentCoding coding;
    const char* name;
    const char* command;  // IN and OUT are files
  };
  // Each command must report a cut stream by its exit status. gzip.decompress raises by itself; a
  // decompressobj returns what it has without complaint, so that script exits by d.eof. The 31 is
  // 15, the largest window, plus 16 for a gzip wrapper. zstd needs -f because whole.out may be
  // left from an earlier round.
  const Decoder decoders[] = {
      {ContentCoding::Gzip, "python gzip",
       "python3 -c 'import gzip, sys; open(sys.argv[2], \"wb\").write(gzip.decompress(open("
       "sys.argv[1], \"rb\").read()))' IN OUT"},
      {ContentCoding::Gzip, "python zlib",
       "python3 -c 'import zlib, sys; d = zlib.decompressobj(31); data = d.decompress(open("
       "sys.argv[1], \"rb\").read()); open(sys.argv[2], \"wb\").write(data); sys.exit(0 if d.eof "
       "else 1)' IN OUT"},
      {ContentCoding::Zstd, "zstd -d", "zstd -d -q -f -o OUT IN"},
  };
  const auto replace = [](std::string command, const std::filesystem::path& in,
                          const std::filesystem::path& out) {
    // Replaces the first match only, so a command must not contain a capital IN or OUT ahead of
    // its marker. The quotes keep a path with spaces in one argument.
    command.replace(command.find("IN"), 2, "'" + in.string() + "'");
    command.replace(command.find("OUT"), 3, "'" + out.string() + "'");
    return command + " 2>/dev/null";
  };
  for (const Decoder& d : decoders) {
    SCOPED_TRACE(d.name);
    const std::string accept = "Accept-Encoding: " + std::string(codingToken(d.coding)) + "\r\n";
    // A Client of its own instead of fetch(), so that the same connection can be asked afterwards
    // whether the host closed it.
    Client cutClient(port());
    cutClient.send(getRequest("/cut.asp", accept));
    const Reply cut = cutClient.read();
    EXPECT_EQ(cut.status, 200u);
    EXPECT_EQ(cut.header("content-encoding"), codingToken(d.coding));
    EXPECT_FALSE(cut.complete);
    EXPECT_TRUE(cutClient.closedByHost());
    // With no bytes at all, a refusal by the decoder would say nothing about a cut stream.
    ASSERT_GT(cut.body.size(), 0u);
    EXPECT_NE(exitStatus(replace(d.command, file("cut.in", cut.body), root() / "cut.out")), 0);

    // The counterpart to the cut: the same command has to accept a complete stream and give back
    // the page's text.
    const Reply whole = fetch(port(), getRequest("/streamed.asp", accept));
    EXPECT_TRUE(whole.complete);
    EXPECT_TRUE(whole.chunked);
    EXPECT_EQ(exitStatus(replace(d.command, file("whole.in", whole.body), root() / "whole.out")),
              0);
    EXPECT_EQ(contents(root() / "whole.out"), expected);
  }
  for (const char* coding : {"gzip", "zstd"}) {
    SCOPED_TRACE(std::string("curl --compressed, ") + coding);
    // The -H line replaces the Accept-Encoding that --compressed would send, which pins the
    // coding, while --compressed still makes curl decode. The command ends with the port, so a
    // path can be appended.
    const std::string curl =
        "curl -s --compressed --max-time 20 -H 'Accept-Encoding: " + std::string(coding) +
        "' -o '" + (root() / "curl.out").string() + "' http://127.0.0.1:" + std::to_string(port());
    EXPECT_EQ(exitStatus(curl + "/streamed.asp"), 0);
    EXPECT_EQ(contents(root() / "curl.out"), expected);
    // curl reports the transfer that ended early by a nonzero status, though it came with a 200.
    EXPECT_NE(exitStatus(curl + "/cut.asp"), 0);
  }
}

using asp::test::residentKiB;

// 100 MB through each compressor, decoded as it arrives: the host's memory does not follow the
// length of the response.
TEST_F(HostCompressionTest, ALargeCompressedResponseStreamsInConstantMemory) {
  // Built by hand because this class's start() adds the shared pages and takes no others.
  host_ = std::make_unique<Host>(settings());
  host_->addPage("/big.asp", [](PageObjects& page) {
    ComPtr<Dispatch> item;
    check(page.Request->get_Item(Text("pieces"), item.put()));
    Variant value;
    // The query item is an object; its text is read through its default property.
    check(item->Invoke(kDispIdValue, InvokeKind::PropertyGet, {}, &value));
    const long pieces = toLong(value);
    // 64 different pieces of 1000 bytes, used in turn, so i % 64 keeps the offset at 63,000 or
    // less. A piece comes back after 64,000 bytes, beyond the 32 KiB window of gzip's deflate.
    const std::string rows = documentText(64 * 1000);
    for (long i = 0; i < pieces; ++i)
      write(page, std::string_view(rows).substr(static_cast<std::size_t>(i % 64) * 1000, 1000));
  });
  host_->start();
  for (const ContentCoding coding : {ContentCoding::Gzip, ContentCoding::Zstd}) {
    SCOPED_TRACE(codingToken(coding));
    const auto transfer = [&](long pieces, long* peakKiB) {
      Client client(port());
      client.send(getRequest("/big.asp?pieces=" + std::to_string(pieces),
                             "Accept-Encoding: " + std::string(codingToken(coding)) + "\r\n"));
      test::Decoder decoder(coding);
      std::string decoded;
      std::size_t received = 0;
      bool valid = true;
      // Client and host share this process, so the resident size counts both. Reading in pieces
      // and clearing the decoded text after each keeps the client's share from growing.
      const Reply reply = client.readStreaming([&](std::string_view piece) {
        valid = valid && decoder.feed(piece, decoded);
        received += decoded.size();
        decoded.clear();
        // Samples only while the count is in the first 64 KiB of a MiB: at 1,100,000 bytes the
        // remainder is 51,424 and memory is read, at 1,200,000 it is 151,424 and it is not.
        if (peakKiB && (received & 0xFFFFF) < 64 * 1024)
          *peakKiB = std::max(*peakKiB, residentKiB());
      });
      EXPECT_TRUE(reply.complete);
      EXPECT_EQ(reply.header("content-encoding"), codingToken(coding));
      EXPECT_TRUE(valid);
      EXPECT_TRUE(decoder.ended());
      EXPECT_EQ(received, static_cast<std::size_t>(pieces) * 1000);
    };
    transfer(2000, nullptr);  // the worker's compressor and the buffers come into being
    const long idleKiB = residentKiB();
    // Starting from the idle size keeps the difference from going below zero.
    long peakKiB = idleKiB;
    transfer(100'000, &peakKiB);
#if defined(__SANITIZE_ADDRESS__)
    const long allowedKiB = 256 * 1024;
#else
    // 8 MiB against 100 MB of text: a host that kept even a tenth of the response would go over.
    const long allowedKiB = 8 * 1024;
#endif
    EXPECT_LT(peakKiB - idleKiB, allowedKiB)
        << "idle " << idleKiB << " KiB, peak " << peakKiB << " KiB";
  }
}

}  // namespace
}  // namespace asp::web
