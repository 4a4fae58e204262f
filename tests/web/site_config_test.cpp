// site.toml: every key optional, relative paths from the site folder, unknown keys refused.
#include "platform/web/site_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace asp::web {
namespace {

// Checks how site.toml is turned into settings, by writing a small file into a temporary folder
// and passing that folder to loadSiteConfig. Accepted texts are compared field by field with the
// SiteConfig that comes back; refused ones must throw std::runtime_error, and most of those tests
// check the message for the key, the place or the allowed values. GoogleTest builds a new fixture
// for each test, so the folder starts without a site.toml, and a test that looks at defaults has
// to load before its first writeConfig. The last test needs no file and calls parseListenAddress
// directly.
class SiteConfigTest : public ::testing::Test {
 protected:
  // Opening the stream truncates the file, so a second call replaces the earlier text instead of
  // adding to it; the loops below depend on that. The stream is a temporary, closed at the end of
  // the statement, so the text is on disk before the next loadSiteConfig reads it.
  void writeConfig(std::string_view text) { std::ofstream(site_ / "site.toml") << text; }

  // Has to stay declared before site_: members are initialised in declaration order, and site_
  // takes its value from folder_.path().
  asp::test::TempFolder folder_{"site-config"};
  const std::filesystem::path site_ = folder_.path();
};

// No writeConfig here: a missing site.toml is not an error, and the values below are what a site
// gets without one.
TEST_F(SiteConfigTest, MissingFileGivesTheDefaults) {
  const SiteConfig config = loadSiteConfig(site_);
  EXPECT_EQ(config.host.listenHost, "127.0.0.1");
  EXPECT_EQ(config.host.listenPort, 8080);
  EXPECT_EQ(config.host.limits.body, 1024u * 1024u);
  EXPECT_FALSE(config.registry);
  EXPECT_EQ(config.host.admin.path, "/_aspservice/");
  EXPECT_TRUE(config.host.admin.from.empty());
  EXPECT_FALSE(config.explorer);
  EXPECT_EQ(config.databaseIdle, std::chrono::seconds(60));
  EXPECT_EQ(config.databaseTimeout, std::chrono::seconds(10));
  EXPECT_EQ(config.databaseLifetime, std::chrono::seconds(300));
}

TEST_F(SiteConfigTest, ReadsEverySetting) {
  // Values differ from the defaults checked in the test above, such as port 0 against 8080 or body
  // 3000 against 1048576, so a key that was read but not stored would show.
  writeConfig(R"(listen = "127.0.0.2:0"
registry = "registry"
workers = 3
queue = 7
response_buffer = 4096
access_log = "logs/access.log"
[limits]
request_line = 1000
headers = 2000
body = 3000
read_timeout = 1.5
page_timeout = 60
connections = 9
database_sessions = 40
database_idle = 2.5
database_timeout = 3.5
database_lifetime = 20
[connections]
main = "sqlite:demo.db"
[admin]
path = "/ops/admin/"
from = ["10.0.0.0/8", "2001:db8::1"]
[explorer]
enabled = true
)");
  const SiteConfig config = loadSiteConfig(site_);
  EXPECT_EQ(config.host.listenHost, "127.0.0.2");
  EXPECT_EQ(config.host.listenPort, 0);
  // A relative path is joined to the site folder, not to the working directory of the process; the
  // access log below follows the same rule.
  EXPECT_EQ(*config.registry, site_ / "registry");
  EXPECT_EQ(config.host.workers, 3u);
  EXPECT_EQ(config.host.queue, 7u);
  EXPECT_EQ(config.host.responseBuffer, 4096u);
  EXPECT_EQ(config.host.accessLog, (site_ / "logs/access.log").string());
  EXPECT_EQ(config.host.limits.requestLine, 1000u);
  EXPECT_EQ(config.host.limits.headers, 2000u);
  EXPECT_EQ(config.host.limits.body, 3000u);
  // Time-outs are given in seconds and may have a fraction: 1.5 becomes 1500 ms.
  EXPECT_EQ(config.host.limits.readTimeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(config.host.limits.pageTimeout, std::chrono::seconds(60));
  EXPECT_EQ(config.host.limits.connections, 9u);
  EXPECT_EQ(config.databaseSessions, 40u);
  EXPECT_EQ(config.databaseIdle, std::chrono::milliseconds(2500));
  EXPECT_EQ(config.databaseTimeout, std::chrono::milliseconds(3500));
  EXPECT_EQ(config.databaseLifetime, std::chrono::seconds(20));
  EXPECT_EQ(config.connections.at("main"), "sqlite:demo.db");
  EXPECT_EQ(config.host.admin.path, "/ops/admin/");
  EXPECT_EQ(config.host.admin.from, (std::vector<std::string>{"10.0.0.0/8", "2001:db8::1"}));
  EXPECT_TRUE(config.explorer);
}

TEST_F(SiteConfigTest, RefusesWhatItDoesNotKnow) {
  struct Case {
    const char* text;
    // The dotted path expected in the message: table, then key, then a zero-based index when one
    // array element is at fault.
    const char* key;
  };
  // Several rows sit just past a limit that another test accepts: gzip_level 10 against 9,
  // zstd_level 20 against 19, min_size -1 against 0. An empty listen is refused here because no
  // [tls] table replaces it. In admin.from the index names the bad element, so "everyone" in
  // second place gives admin.from[1], while cors.origins and compression.encodings are reported as
  // a whole.
  const Case cases[] = {
      {"listn = \"127.0.0.1:80\"\n", "listn"},
      {"[limits]\nbodysize = 5\n", "limits.bodysize"},
      {"workers = \"four\"\n", "workers"},
      {"workers = 0\n", "workers"},
      {"listen = \"localhost\"\n", "listen"},
      {"[limits]\nread_timeout = -1\n", "limits.read_timeout"},
      {"[connections]\nmain = 5\n", "connections.main"},
      {"limits = 3\n", "limits"},
      {"[limits]\ndatabase_sessions = 0\n", "limits.database_sessions"},
      {"[admin]\npath = \"_aspservice\"\n", "admin.path"},
      {"[admin]\npath = \"/\"\n", "admin.path"},
      {"[admin]\npath = \"/a/../b/\"\n", "admin.path"},
      {"[admin]\nfrom = \"10.0.0.0/8\"\n", "admin.from"},
      {"[admin]\nfrom = [\"10.0.0.0/8\", \"everyone\"]\n", "admin.from[1]"},
      {"[admin]\nfrom = [\"10.0.0.0/33\"]\n", "admin.from[0]"},
      {"[admin]\nfrom = [\"::1/\"]\n", "admin.from[0]"},
      {"[admin]\nfrom = [7]\n", "admin.from[0]"},
      {"[admin]\nopen = true\n", "admin.open"},
      {"[explorer]\nenabled = \"yes\"\n", "explorer.enabled"},
      {"[explorer]\nenable = true\n", "explorer.enable"},
      {"[cors]\norigins = \"*\"\n", "cors.origins"},
      {"[cors]\norigins = [\"app.example\"]\n", "cors.origins"},
      {"[cors]\norigins = [\"https://app.example/\"]\n", "cors.origins"},
      {"[cors]\norigins = [\"https://App.example\"]\n", "cors.origins"},
      {"[cors]\norigins = [\"ftp://app.example\"]\n", "cors.origins"},
      {"[cors]\nheaders = []\n", "cors.headers"},
      {"[compression]\nencodings = [\"gzip\", \"br\"]\n", "compression.encodings"},
      {"[compression]\nencodings = [\"identity\"]\n", "compression.encodings"},
      {"[compression]\nencodings = [\"x-gzip\"]\n", "compression.encodings"},
      {"[compression]\nencodings = [\"gzip\", \"gzip\"]\n", "compression.encodings"},
      {"[compression]\nencodings = \"gzip\"\n", "compression.encodings"},
      {"[compression]\nencodings = [1]\n", "compression.encodings"},
      {"[compression]\ngzip_level = 10\n", "compression.gzip_level"},
      {"[compression]\ngzip_level = 0\n", "compression.gzip_level"},
      {"[compression]\nzstd_level = 20\n", "compression.zstd_level"},
      {"[compression]\nmin_size = -1\n", "compression.min_size"},
      {"[compression]\nlevel = 3\n", "compression.level"},
      {"compression = true\n", "compression"},
      {"[limits]\ndatabase_idle = 0\n", "limits.database_idle"},
      {"[limits]\ndatabase_idle = \"1m\"\n", "limits.database_idle"},
      {"[limits]\ndatabase_timeout = 0.5\n", "limits.database_timeout"},
      {"[limits]\ndatabase_timeout = 0\n", "limits.database_timeout"},
      {"[limits]\ndatabase_lifetime = 0\n", "limits.database_lifetime"},
      {"listen = \"\"\n", "listen"},
      {"[tls]\nlisten = \"h:1\"\nkey = \"k.pem\"\n", "tls.certificate"},
      {"[tls]\nlisten = \"h:1\"\ncertificate = \"c.pem\"\n", "tls.key"},
      {"[tls]\ncertificate = \"c.pem\"\nkey = \"k.pem\"\n", "tls.listen"},
      {"[tls]\nlisten = \"h\"\ncertificate = \"c.pem\"\nkey = \"k.pem\"\n", "tls.listen"},
      {"[tls]\nlisten = \"h:1\"\ncertificate = \"c\"\nkey = \"k\"\nciphers = \"x\"\n",
       "tls.ciphers"},
      {"tls = \"on\"\n", "tls"},
      {"access_log_format = \"common\"\n", "access_log_format"},
      {"access_log_format = 1\n", "access_log_format"},
      {"log_level = \"verbose\"\n", "log_level"},
      {"log_level = \"INFO\"\n", "log_level"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeConfig(c.text);
    try {
      loadSiteConfig(site_);
      // Records a failure without throwing or returning, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("site.toml"), std::string::npos) << message;
      // The quotes and the colon make the match exact: a message about 'limits.body' does not
      // satisfy a case that expects 'limits'.
      EXPECT_NE(message.find("key '" + std::string(c.key) + "': "), std::string::npos) << message;
    }
  }
}

// The codings a site may offer are told in the host's order of preference, from the codings' table.
TEST_F(SiteConfigTest, AnUnknownEncodingIsToldWithTheKnownOnes) {
  writeConfig("[compression]\nencodings = [\"br\"]\n");
  try {
    loadSiteConfig(site_);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    // The known names come in the same order as the default encodings, zstd before gzip, so
    // reordering them changes this text.
    EXPECT_NE(message.find("unknown encoding \"br\" (known: \"zstd\", \"gzip\")"),
              std::string::npos)
        << message;
  }
}

// drain_delay may be 0 (stop at once on SIGTERM), unlike the time-outs.
TEST_F(SiteConfigTest, DrainDelay) {
  // Nothing has been written yet, so this is the default of two seconds.
  EXPECT_EQ(loadSiteConfig(site_).drainDelay, std::chrono::seconds(2));
  struct Case {
    const char* text;
    std::chrono::milliseconds delay;
  };
  // The delay is held in milliseconds, so 0.25 is compared as 250 without rounding, and whole
  // seconds convert implicitly.
  for (const Case& c : {Case{"[limits]\ndrain_delay = 0\n", std::chrono::milliseconds(0)},
                        Case{"[limits]\ndrain_delay = 0.25\n", std::chrono::milliseconds(250)},
                        Case{"[limits]\ndrain_delay = 5\n", std::chrono::seconds(5)}}) {
    SCOPED_TRACE(c.text);
    writeConfig(c.text);
    EXPECT_EQ(loadSiteConfig(site_).drainDelay, c.delay);
  }
  // The last text has a valid value but stands outside [limits], where the key is not known.
  for (const char* text :
       {"[limits]\ndrain_delay = -1\n", "[limits]\ndrain_delay = \"2s\"\n", "drain_delay = 2\n"}) {
    SCOPED_TRACE(text);
    writeConfig(text);
    EXPECT_THROW(loadSiteConfig(site_), std::runtime_error);
  }
}

// The form of a page file's faults: every one, in the order of the file, with its line and column.
TEST_F(SiteConfigTest, ReportsEveryFaultWithItsPlace) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> faults;  // each after the site folder
  };
  // Columns count from 1. A bad value is placed at the value, an unknown key at the key: in
  // "workers = 0" the value is the 11th character, hence 1:11, while "listn" is reported at 2:1.
  // In the invalid TOML the string opens at column 10 and its 12 characters end at 22, so the line
  // break inside it is found at 23. That case expects the syntax error alone.
  const Case cases[] = {
      {"every fault, not only the first",
       "workers = 0\nlistn = 1\n[limits]\nbody = \"big\"\n[connections]\nmain = \"sqlite:a.db\"\n",
       {"site.toml:1:11: key 'workers': must be at least 1",
        "site.toml:2:1: key 'listn': unknown key: did you mean 'listen'?",
        "site.toml:4:8: key 'limits.body': must be an integer"}},
      {"a typo answered with the key it most likely meant, a far name with none",
       "workerz = 2\nwrokers = 2\ncolour = 1\n[limits]\ndrain_dlay = 0\n[tsl]\n",
       {"site.toml:1:1: key 'workerz': unknown key: did you mean 'workers'?",
        "site.toml:2:1: key 'wrokers': unknown key: did you mean 'workers'?",
        "site.toml:3:1: key 'colour': unknown key",
        "site.toml:5:1: key 'limits.drain_dlay': unknown key: did you mean 'drain_delay'?",
        "site.toml:6:2: key 'tsl': unknown key: did you mean 'tls'?"}},
      {"invalid TOML",
       "workers = 2\nlisten = \"127.0.0.1:80\n",
       {"site.toml:2:23: invalid TOML: Error while parsing string: unescaped control characters "
        "other than TAB (U+0009) are explicitly prohibited"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.text);
    std::string expected;
    for (const std::string& fault : c.faults) {
      // Faults are separated by a line break with none after the last, and each one repeats the
      // site folder in front of site.toml.
      if (!expected.empty()) expected += '\n';
      expected += (site_ / fault).string();
    }
    try {
      loadSiteConfig(site_);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      // Compares the whole message, so an extra fault, a missing one or a different order fails
      // the case.
      EXPECT_EQ(e.what(), expected);
    }
  }
}

TEST_F(SiteConfigTest, ReadsTheLogSettings) {
  const SiteConfig defaults = loadSiteConfig(site_);
  EXPECT_EQ(defaults.host.accessLogFormat, AccessLogFormat::Combined);
  EXPECT_EQ(defaults.logLevel, LogLevel::Info);
  writeConfig("access_log_format = \"json\"\nlog_level = \"warning\"\n");
  const SiteConfig config = loadSiteConfig(site_);
  EXPECT_EQ(config.host.accessLogFormat, AccessLogFormat::Json);
  EXPECT_EQ(config.logLevel, LogLevel::Warning);
  writeConfig("log_level = \"loud\"\n");
  try {
    loadSiteConfig(site_);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    // The value starts at column 13: nine characters of key, a space, the equals sign and another
    // space come before it.
    EXPECT_EQ(e.what(), (site_ / "site.toml:1:13: key 'log_level': must be one of \"debug\" "
                                 "\"info\" \"warning\" \"error\"")
                            .string());
  }
}

TEST_F(SiteConfigTest, ReadsTheCompressionSettings) {
  const SiteConfig defaults = loadSiteConfig(site_);
  EXPECT_EQ(defaults.host.compression.encodings,
            (std::vector<ContentCoding>{ContentCoding::Zstd, ContentCoding::Gzip}));
  EXPECT_EQ(defaults.host.compression.gzipLevel, 1);
  EXPECT_EQ(defaults.host.compression.zstdLevel, 1);
  EXPECT_EQ(defaults.host.compression.minSize, 1024u);

  // Lists gzip first, the reverse of the default, to show that the site's own order is kept.
  writeConfig(
      "[compression]\nencodings = [\"gzip\", \"zstd\"]\ngzip_level = 9\nzstd_level = 19\n"
      "min_size = 0\n");
  const SiteConfig config = loadSiteConfig(site_);
  EXPECT_EQ(config.host.compression.encodings,
            (std::vector<ContentCoding>{ContentCoding::Gzip, ContentCoding::Zstd}));
  EXPECT_EQ(config.host.compression.gzipLevel, 9);
  EXPECT_EQ(config.host.compression.zstdLevel, 19);
  EXPECT_EQ(config.host.compression.minSize, 0u);

  // An empty list is accepted and leaves no encodings, unlike a missing key, which gives both.
  writeConfig("[compression]\nencodings = []\n");
  EXPECT_TRUE(loadSiteConfig(site_).host.compression.encodings.empty());
}

TEST_F(SiteConfigTest, ReadsTheCorsOrigins) {
  EXPECT_TRUE(loadSiteConfig(site_).host.cors.origins.empty());
  // "*" is accepted as an array element, though the bare string is refused above; origins are kept
  // as written, including the brackets and port of an IPv6 one.
  writeConfig("[cors]\norigins = [\"https://app.example\", \"http://[::1]:5173\", \"*\"]\n");
  EXPECT_EQ(loadSiteConfig(site_).host.cors.origins,
            (std::vector<std::string>{"https://app.example", "http://[::1]:5173", "*"}));
}

TEST_F(SiteConfigTest, ReadsTheTlsSettings) {
  EXPECT_FALSE(loadSiteConfig(site_).host.tls);
  EXPECT_TRUE(loadSiteConfig(site_).host.listenPlain);

  // The empty listen turns the plain listener off, which is accepted here because [tls] supplies
  // an address.
  writeConfig(
      "listen = \"\"\n[tls]\nlisten = \"[::1]:8443\"\ncertificate = \"tls/site.crt\"\n"
      "key = \"/etc/site.key\"\n");
  const SiteConfig config = loadSiteConfig(site_);
  EXPECT_FALSE(config.host.listenPlain);
  // ASSERT rather than EXPECT, since the lines below dereference tls and must not run when it is
  // unset.
  ASSERT_TRUE(config.host.tls);
  // The brackets only separate an IPv6 address from its port and are not part of the stored host.
  EXPECT_EQ(config.host.tls->listenHost, "::1");
  EXPECT_EQ(config.host.tls->listenPort, 8443);
  EXPECT_EQ(config.host.tls->certificate, site_ / "tls/site.crt");
  // An absolute path is kept as it is, while the relative certificate path above is joined to the
  // site folder.
  EXPECT_EQ(config.host.tls->key, "/etc/site.key");
}

TEST_F(SiteConfigTest, ListenAddresses) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    std::uint16_t port;
  };
  // 65536 is one more than a 16-bit port can hold. The other refused rows lack a port, lack a
  // host, or have a letter after the digits.
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080},
      {"[::1]:0", "::1", 0},
      {"localhost:1", "localhost", 1},
      {"127.0.0.1", nullptr, 0},
      {":80", nullptr, 0},
      {"h:65536", nullptr, 0},
      {"h:8x", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Made anew for each case, so a host or port from the previous one cannot make a check pass.
    HostSettings settings;
    if (!c.host) {
      EXPECT_THROW(parseListenAddress(c.text, settings), std::runtime_error);
      // Skips the comparisons below, because a std::string must not be compared with a null
      // pointer; the port in a refused row is not looked at.
      continue;
    }
    parseListenAddress(c.text, settings);
    EXPECT_EQ(settings.listenHost, c.host);
    EXPECT_EQ(settings.listenPort, c.port);
  }
}

}  // namespace
}  // namespace asp::web
