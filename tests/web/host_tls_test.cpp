// The host over TLS: which certificates and keys it takes, the protocols it speaks, and the
// plain listener's behaviours (keep-alive, pipelining, streaming, compression, the cut-stream
// rule, time-outs) over TLS, seen by curl, openssl s_client and a small client of our own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

// clang-format off
// Asio's headers of this Boost version use std::exchange without including it.
#include <utility>
// clang-format on
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/web/host.h"
#include "platform/web/tls_context.h"
#include "src/automation/operations.h"
#include "tests/support/shell.h"
#include "tests/web/host_fixture.h"
#include "tests/web/tls_files.h"

namespace asp::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asp::test::quoted;
using asp::test::runShell;
using test::makeTlsChain;
using test::makeTlsPair;
using test::TlsChain;
using test::TlsPair;

// Both /streamed.asp and /cut.asp write this many characters, and the tests compare whole bodies
// with rows(kStreamed), so page and expectation have to share the constant.
constexpr std::size_t kStreamed = 300'000;

// Numbered elements make a lost, repeated or reordered piece show up in a comparison. The last
// element is cut to reach the exact size: rows(20) builds two elements of 13 characters, 26 in
// all, and keeps "<row id='0'/><row id".
std::string rows(std::size_t bytes) {
  std::string text;
  for (long i = 0; text.size() < bytes; ++i) text += "<row id='" + std::to_string(i) + "'/>";
  text.resize(bytes);
  return text;
}

void write(PageObjects& page, std::string_view text) {
  check(page.Response->Write(Variant::string(text)));
}

// A blocking client over TLS that checks the host's certificate against `authority`.
class TlsClient {
 public:
  // A failed connect or an unreadable authority file throws, while a failed handshake is only
  // recorded in handshakeError, so that a test can expect the failure. Check that field before
  // trusting anything read later.
  TlsClient(std::uint16_t port, const std::filesystem::path& authority)
      : context_(ssl::context::tls_client), stream_(ioc_, context_) {
    // Loading the authority after the stream was made still counts, because OpenSSL looks up the
    // trusted certificates through the context when it verifies.
    context_.load_verify_file(authority.string());
    // The stream was made from the context before this: it takes the mode itself.
    stream_.set_verify_mode(ssl::verify_peer);
    asio::ip::tcp::socket& socket = stream_.next_layer();
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{10, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    stream_.handshake(ssl::stream_base::client, handshakeError);
  }
  // Empty once the host's certificate has been verified against `authority` and the handshake is
  // complete.
  beast::error_code handshakeError;

  // A write error is dropped here, so a lost request shows only in the read that follows.
  void send(std::string_view bytes) {
    beast::error_code ec;
    asio::write(stream_, asio::buffer(bytes.data(), bytes.size()), ec);
  }
  // One response; `ended` tells why the reading stopped when it is not whole.
  http::response<http::string_body> read(beast::error_code& ended) {
    // A fresh parser serves each response, while buffer_ outlives it. On an error the parser still
    // releases what it has, so a caller that cares whether the message is whole must look at
    // `ended`.
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read(stream_, buffer_, parser, ended);
    return parser.release();
  }
  // What the stream ends with after the last response: eof after the host's close_notify,
  // stream_truncated without it.
  beast::error_code end() {
    // Reads and discards byte by byte until the stream reports an error, which is the answer. It
    // bypasses buffer_, so call it only after the last expected response has been read.
    beast::error_code ec;
    char byte;
    while (!ec) stream_.read_some(asio::buffer(&byte, 1), ec);
    return ec;
  }

 private:
  // The order of these members matters: the stream is built from ioc_ and context_, so they must
  // be constructed before it and destroyed after it.
  asio::io_context ioc_;
  ssl::context context_;
  ssl::stream<asio::ip::tcp::socket> stream_;
  // A read may take in bytes beyond the end of one response. They stay here for the next read,
  // without which pipelined responses would be lost.
  beast::flat_buffer buffer_;
};

// `extra` is placed before the blank line that ends the header, so each header line in it must
// bring its own "\r\n". HTTP/1.1 without a Connection header leaves the connection open for
// further requests.
std::string get(std::string_view target, std::string_view extra = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra) +
         "\r\n";
}

// GoogleTest builds a new fixture for each test, so each gets its own certificate pair. A test
// adjusts the result of settings(), passes it to start(), and only then uses url() or sClient(),
// which ask the running host for its port.
class HostTlsTest : public test::HostFixture {
 protected:
  HostTlsTest() : HostFixture("web-tls") {}
  HostSettings settings() const {
    HostSettings s = HostFixture::settings(2);
    s.limits.pagesPerClient = 2;
    // Port 0 lets the system choose a free port, which is why the tests ask for tlsPort() after
    // the start and never assume a number.
    s.tls = TlsSettings{"127.0.0.1", 0, pair_.certificate, pair_.key};
    return s;
  }
  void start(HostSettings s) { HostFixture::start(addPages, std::move(s)); }
  static void addPages(Host& host) {
    host.addPage("/hello.asp", [](PageObjects& page) { write(page, "hello"); });
    host.addPage("/rows.asp", [](PageObjects& page) { write(page, rows(20'000)); });
    // Written in 300 pieces of 1000 characters, so the body reaches the response through many
    // writes instead of one.
    host.addPage("/streamed.asp", [](PageObjects& page) {
      const std::string text = rows(kStreamed);
      for (std::size_t at = 0; at < text.size(); at += 1000) write(page, text.substr(at, 1000));
    });
    host.addPage("/cut.asp", [](PageObjects& page) {
      write(page, rows(kStreamed));
      // Thrown only after the full text has been written, so the failure meets a response already
      // under way. The tests expect clients to see it as cut.
      throw AutomationError(13, "Type mismatch");
    });
  }
  // Uses the name localhost, not the address, because curl also checks the URL's host name against
  // the certificate.
  std::string url(std::string_view target) const {
    return "https://localhost:" + std::to_string(host_->tlsPort()) + std::string(target);
  }
  // The pair's own certificate serves as the trusted authority. With -sS curl hides its progress
  // but still reports errors, and -m 20 ends a transfer that hangs.
  std::string curl(const std::string& arguments) const {
    return "curl -sS -m 20 --cacert " + quoted(pair_.certificate.string()) + " " + arguments;
  }
  // The echo supplies one line and then the end of input, so s_client finishes after the handshake
  // instead of waiting for more. Its error output is merged into the returned text, because tests
  // search both.
  std::pair<int, std::string> sClient(const std::string& arguments) const {
    return runShell("echo | timeout 10 openssl s_client -connect 127.0.0.1:" +
                    std::to_string(host_->tlsPort()) + " " + arguments + " 2>&1");
  }

  // Must stay above pair_, whose initializer writes its files into this directory.
  const std::filesystem::path root_ = root();
  const TlsPair pair_ = makeTlsPair(root_, "site");
};

TEST_F(HostTlsTest, CertificatesAndKeysAreCheckedBeforeTheyServe) {
  const TlsPair other = makeTlsPair(root_, "other");
  // The two numbers bound the validity relative to now: -1 to 10 is running but near its end, -30
  // to -1 is over, and 2 to 30 has not begun.
  const TlsPair soon = makeTlsPair(root_, "soon", -1, 10);
  const TlsPair expired = makeTlsPair(root_, "expired", -30, -1);
  const TlsPair future = makeTlsPair(root_, "future", 2, 30);
  // The mode is changed after the files are made: 0644 lets everyone read the key, 0640 only its
  // group. Both are expected to serve with the same warning.
  const TlsPair shared = makeTlsPair(root_, "shared");
  ::chmod(shared.key.c_str(), 0644);
  const TlsPair group = makeTlsPair(root_, "group");
  ::chmod(group.key.c_str(), 0640);
  // The opening line looks like PEM, so the file gets past a mere search for the marker and fails
  // on its contents.
  asp::test::writeFile(root_ / "garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n");
  struct Case {
    const char* name;
    std::filesystem::path certificate;
    std::filesystem::path key;
    const char* error;    // the one line start fails with; null: it serves
    const char* warning;  // a warning it serves with; null: none
  };
  // The cases that expect an error pair one bad element with a good one where they can, so that
  // the message tells which check refused. The mismatched key is good in itself and fails only
  // when compared with the certificate.
  const Case cases[] = {
      {"good", pair_.certificate, pair_.key, nullptr, nullptr},
      {"expires soon", soon.certificate, soon.key, nullptr, "expires on"},
      {"key readable by others", shared.certificate, shared.key, nullptr, "read by others"},
      {"key readable by its group", group.certificate, group.key, nullptr, "read by others"},
      {"expired", expired.certificate, expired.key, "expired on", nullptr},
      {"not valid yet", future.certificate, future.key, "is not valid before", nullptr},
      {"missing certificate", root_ / "none.crt", pair_.key, "cannot read the TLS certificate",
       nullptr},
      {"missing key", pair_.certificate, root_ / "none.key", "cannot read the TLS key", nullptr},
      {"malformed certificate", root_ / "garbage.pem", pair_.key, "is not a PEM certificate",
       nullptr},
      {"key is a certificate", pair_.certificate, pair_.certificate,
       "is not an unencrypted PEM private key", nullptr},
      {"mismatched key", pair_.certificate, other.key, "does not match the certificate", nullptr},
  };
  // Calls loadTlsContext directly, so no host or port is involved until the last check of the
  // test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> warnings;
    const TlsSettings tls{"127.0.0.1", 0, c.certificate, c.key};
    if (c.error) {
      try {
        loadTlsContext(tls, warnings);
        ADD_FAILURE() << "loaded";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        // The message has to stay on a single line, whatever detail the TLS library adds to it.
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
      }
      continue;
    }
    EXPECT_NO_THROW(loadTlsContext(tls, warnings));
    if (c.warning) {
      // ASSERT leaves the test here if the count is wrong, which protects the access to
      // warnings[0] below.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    } else {
      // The streamed part is evaluated only when the expectation fails, that is, when there is a
      // warning, so front() is never called on an empty vector.
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    }
  }
  // The host refuses to start on a bad pair, before it listens.
  HostSettings s = settings();
  s.tls->key = other.key;
  // A temporary host is used, so the fixture's host_ is not involved.
  EXPECT_THROW(Host(s).start(), std::runtime_error);
}

TEST_F(HostTlsTest, TheWholeChainIsSentSoAClientTrustingOnlyTheRootVerifiesIt) {
  const TlsChain chain = makeTlsChain(root_, "chained");
  struct Case {
    const char* name;
    std::filesystem::path certificate;
    int sent;       // certificates the host sends
    bool verifies;  // by a client that trusts the root alone
  };
  const Case cases[] = {
      {"leaf and intermediate", chain.served.certificate, 2, true},
      {"the leaf alone", chain.leafAlone, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostSettings s = settings();
    // Both cases use the same key, since the leaf certificate is the same. Only the presence of
    // the intermediate differs.
    s.tls = TlsSettings{"127.0.0.1", 0, c.certificate, chain.served.key};
    start(s);
    // The client knows the root alone, so it can build the chain only if the host sends the
    // intermediate in the handshake.
    TlsClient client(host_->tlsPort(), chain.rootAuthority);
    EXPECT_EQ(!client.handshakeError, c.verifies) << client.handshakeError.message();
    if (!client.handshakeError) {
      beast::error_code ec;
      client.send(get("/hello.asp"));
      EXPECT_EQ(client.read(ec).body(), "hello");
    }
    const auto [code, out] =
        runShell("curl -sS -m 20 --cacert " + quoted(chain.rootAuthority.string()) + " " +
                 quoted(url("/hello.asp")) + " 2>&1");
    // curl repeats the check with its own verification: success needs both a zero exit code and
    // the page's text.
    EXPECT_EQ(code == 0 && out == "hello", c.verifies) << out;
    // With -showcerts s_client prints each certificate the host sent, not just the leaf, so
    // counting the opening markers counts the certificates.
    const std::string shown =
        sClient("-showcerts -CAfile " + quoted(chain.rootAuthority.string())).second;
    int sent = 0;
    for (std::size_t at = shown.find("BEGIN CERTIFICATE"); at != std::string::npos;
         at = shown.find("BEGIN CERTIFICATE", at + 1)) {
      ++sent;
    }
    EXPECT_EQ(sent, c.sent) << shown;
    // Ends this round's host before the next round starts one with the other certificate.
    host_.reset();
  }
}

TEST_F(HostTlsTest, CurlFetchesKeepAliveStreamedAndCompressed) {
  start(settings());
  // Two requests on one connection: the second one makes no new connection.
  auto [code, out] = runShell(curl("-w '|%{http_code} %{num_connects}\\n' " +
                                   quoted(url("/hello.asp")) + " " + quoted(url("/hello.asp"))));
  EXPECT_EQ(code, 0);
  // num_connects is the number of new connections a transfer made: 1 for the first request and 0
  // for the second, which reused it.
  EXPECT_EQ(out, "hello|200 1\nhello|200 0\n");
  std::tie(code, out) = runShell(curl(quoted(url("/streamed.asp"))));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, rows(kStreamed));
  for (const char* coding : {"gzip", "zstd"}) {
    SCOPED_TRACE(coding);
    // -D - prints the response headers to standard output while the body goes to /dev/null, so
    // `out` holds headers only.
    std::tie(code, out) =
        runShell(curl("-D - -o /dev/null -H 'Accept-Encoding: " + std::string(coding) + "' " +
                      quoted(url("/streamed.asp"))));
    EXPECT_NE(out.find("Content-Encoding: " + std::string(coding)), std::string::npos) << out;
  }
  // --compressed makes curl ask for a coding and decode the answer, so the result must equal the
  // original text.
  std::tie(code, out) = runShell(curl("--compressed " + quoted(url("/streamed.asp"))));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, rows(kStreamed));
  // A cut stream is an error to curl, compressed or not.
  for (const char* options : {"", "--compressed"}) {
    SCOPED_TRACE(options);
    std::tie(code, out) =
        runShell(curl(std::string(options) + " -o /dev/null " + quoted(url("/cut.asp"))));
    EXPECT_NE(code, 0);
  }
}

// tls = true: a plain-HTTP request is refused and told to use https, with or without
// credentials, on the path and every path below it; over TLS the rule's other checks apply.
TEST_F(HostTlsTest, ARuleWithTlsRefusesPlainHttp) {
  HostSettings s = settings();
  AccessRule secure;
  secure.path = "/hello.asp";
  secure.tls = true;
  s.access.rules = {secure};
  start(s);
  const std::string plain =
      "curl -sS -m 20 -w '|%{http_code}' http://127.0.0.1:" + std::to_string(host_->port());
  auto [code, out] = runShell(plain + "/hello.asp");
  EXPECT_EQ(out, "Forbidden: this path is served over https:// only.\n|403");
  // /rows.asp lies outside the rule's path and is still served in the clear.
  std::tie(code, out) = runShell(plain + "/rows.asp -o /dev/null");
  EXPECT_EQ(out, "|200");
  std::tie(code, out) = runShell(curl("-w '|%{http_code}' " + quoted(url("/hello.asp"))));
  EXPECT_EQ(out, "hello|200");
}

TEST_F(HostTlsTest, SpeaksTls12And13WithHttp11AndResumesSessions) {
  start(settings());
  struct Case {
    const char* options;
    bool connects;
  };
  // Security level 0 lets the openssl client itself offer the old protocols. Otherwise the
  // client's own policy could refuse them, and the failure would say nothing about the host.
  const Case cases[] = {
      {"-tls1 -cipher DEFAULT@SECLEVEL=0", false},
      {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", false},
      {"-tls1_2", true},
      {"-tls1_3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const auto [code, out] = sClient(c.options);
    EXPECT_EQ(code == 0, c.connects) << out;
    EXPECT_EQ(out.find("BEGIN CERTIFICATE") != std::string::npos ||
                  out.find("Cipher is ECDHE") != std::string::npos ||
                  out.find("Cipher is TLS_") != std::string::npos,
              c.connects)
        << out;
  }
  // The client prefers h2, so the answer http/1.1 shows the host choosing from the offer.
  EXPECT_NE(sClient("-alpn h2,http/1.1").second.find("ALPN protocol: http/1.1"), std::string::npos);
  const std::string session = (root_ / "session.pem").string();
  // The first run saves its session and the second offers it back. TLS 1.2 settles the session
  // within the handshake, whereas TLS 1.3 sends its tickets afterwards, when a client this brief
  // may already be leaving.
  sClient("-tls1_2 -sess_out " + quoted(session));
  EXPECT_NE(sClient("-tls1_2 -sess_in " + quoted(session)).second.find("Reused, TLSv1.2"),
            std::string::npos);
}

TEST_F(HostTlsTest, PlainHttpIsAnsweredInTheClearAndSilentClientsDroppedWithoutAWorker) {
  HostSettings s = settings();
  // With a single worker, one silent connection that occupied it would be enough to hold up the
  // page requested below.
  s.workers = 1;
  s.limits.headerTimeout = std::chrono::milliseconds(500);
  start(s);
  // Plain HTTP on the TLS port is answered in the clear.
  const auto [code, out] =
      runShell("curl -s -m 10 http://127.0.0.1:" + std::to_string(host_->tlsPort()) +
               "/hello.asp -w '|%{http_code}'");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "This port speaks HTTPS: ask for https://.\n|400");

  // More silent connections than workers: each is closed at the header time-out while pages
  // are served.
  asio::io_context ioc;
  // Declared after ioc, so the sockets are destroyed before the context they belong to.
  std::vector<asio::ip::tcp::socket> silent;
  for (int i = 0; i < 3; ++i) {
    silent.emplace_back(ioc).connect({asio::ip::make_address("127.0.0.1"), host_->tlsPort()});
  }
  TlsClient client(host_->tlsPort(), pair_.certificate);
  ASSERT_FALSE(client.handshakeError) << client.handshakeError.message();
  client.send(get("/hello.asp"));
  beast::error_code ec;
  EXPECT_EQ(client.read(ec).body(), "hello");
  const auto began = std::chrono::steady_clock::now();
  for (auto& socket : silent) {
    timeval tv{5, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte;
    beast::error_code closed;
    socket.read_some(asio::buffer(&byte, 1), closed);
    // End of file, not a byte or another error, shows that the host closed the connection without
    // sending anything.
    EXPECT_EQ(closed, asio::error::eof);
  }
  // The 500 ms header time-out is far below this bound, which leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
}

TEST_F(HostTlsTest, PipelinedRequestsAndTheEndsOfResponses) {
  start(settings());
  TlsClient client(host_->tlsPort(), pair_.certificate);
  ASSERT_FALSE(client.handshakeError) << client.handshakeError.message();
  // All three requests go out in one write, before any answer is read. The answers must come back
  // in the order of the requests, and the 404 must not break the stream.
  client.send(get("/hello.asp") + get("/rows.asp") + get("/missing.asp"));
  beast::error_code ec;
  EXPECT_EQ(client.read(ec).body(), "hello");
  EXPECT_EQ(client.read(ec).body(), rows(20'000));
  EXPECT_EQ(client.read(ec).result_int(), 404u);
  EXPECT_FALSE(ec);

  // A response that ends with the connection ends with close_notify; a cut one without it, so
  // that no client can take the cut for the end.
  client.send("GET /streamed.asp HTTP/1.0\r\n\r\n");
  EXPECT_EQ(client.read(ec).body(), rows(kStreamed));
  EXPECT_EQ(client.end(), asio::error::eof);
  TlsClient cut(host_->tlsPort(), pair_.certificate);
  cut.send(get("/cut.asp"));
  // The partial response is ignored; what matters is the error that stopped the reading.
  cut.read(ec);
  EXPECT_EQ(ec, ssl::error::stream_truncated) << ec.message();
}

TEST_F(HostTlsTest, AReloadServesNewConnectionsWithTheNewPair) {
  start(settings());
  TlsClient before(host_->tlsPort(), pair_.certificate);
  ASSERT_FALSE(before.handshakeError);

  const TlsPair renewed = makeTlsPair(root_, "renewed");
  // The files are overwritten at the paths the host was started with. Both are replaced before the
  // reload, since a certificate and key that do not match are refused.
  std::filesystem::copy_file(renewed.certificate, pair_.certificate,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(renewed.key, pair_.key,
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_TRUE(host_->reloadTls().empty());
  // The open connection goes on.
  beast::error_code ec;
  before.send(get("/hello.asp"));
  EXPECT_EQ(before.read(ec).body(), "hello");
  // A new client trusts only the renewed certificate, so its handshake succeeds only if the host
  // now presents that one.
  EXPECT_TRUE(TlsClient(host_->tlsPort(), renewed.certificate).handshakeError ==
              beast::error_code());

  // A bad pair is refused and the last good one serves on.
  asp::test::writeFile(pair_.key, "not a key");
  EXPECT_THROW(host_->reloadTls(), std::runtime_error);
  // The key file is still bad at this point, so a successful handshake shows that the host serves
  // from the pair it loaded earlier.
  TlsClient after(host_->tlsPort(), renewed.certificate);
  ASSERT_FALSE(after.handshakeError) << after.handshakeError.message();
  after.send(get("/hello.asp"));
  EXPECT_EQ(after.read(ec).body(), "hello");
}

TEST_F(HostTlsTest, AConnectionBeyondTheLimitIsAnswered503AndLoggedWithItsRequest) {
  HostSettings s = settings();
  s.limits.connections = 1;
  s.accessLog = (root_ / "access.log").string();
  start(s);
  TlsClient first(host_->tlsPort(), pair_.certificate);
  ASSERT_FALSE(first.handshakeError);
  // Busy, its body still to come: no connection waits that the new one could take the place of.
  first.send("POST /hello.asp HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n\r\n");
  // Gives the host time to read the first request's header, so that the connection counts as busy
  // when the second one arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  TlsClient second(host_->tlsPort(), pair_.certificate);
  // Even the connection over the limit completes its handshake, because the 503 has to reach the
  // client over TLS.
  ASSERT_FALSE(second.handshakeError);
  second.send(get("/hello.asp?second"));
  beast::error_code ec;
  EXPECT_EQ(second.read(ec).result_int(), 503u);
  EXPECT_EQ(second.end(), asio::error::eof);
  // The host is destroyed before its log is read, so the entry for the refused request is not
  // looked for while the host is still running.
  host_.reset();
  const std::string log = asp::test::readFile(root_ / "access.log");
  EXPECT_NE(log.find("\"GET /hello.asp?second HTTP/1.1\" 503"), std::string::npos) << log;
}

TEST_F(HostTlsTest, TheTlsListenerCanBeTheOnlyOne) {
  HostSettings s = settings();
  s.listenPlain = false;
  start(s);
  // Port 0 here means that there is no plain listener, whereas in the settings it asks for a free
  // port.
  EXPECT_EQ(host_->port(), 0u);
  const auto [code, out] = runShell(curl(quoted(url("/hello.asp"))));
  EXPECT_EQ(out, "hello");
}

}  // namespace
}  // namespace asp::web
