// The pieces of access control: rule matching, the Authorization header, credential files and
// their reloading, password and token checks, the credential cache, the failure throttle, the
// decision they make together, and site.toml's [[access]] tables.
#include <crypt.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/web/access_control.h"
#include "platform/web/access_rules.h"
#include "platform/web/credential_files.h"
#include "platform/web/site_config.h"
#include "tests/support/resident_memory.h"
#include "tests/support/temp_folder.h"

namespace asp::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks access control from its small parts up to whole decisions: functions and classes are
// first called alone, then AccessControl is asked about requests through the decide() helper of a
// fixture, and site.toml texts are loaded and their faults compared word for word. Users and
// tokens files are real files in a temporary folder, and a change is often made by writing a new
// file beside the old one and renaming it over. Cache and throttle take the current time as an
// argument, so a minute passes by adding to t0 and no test sleeps through it. Tests that measure
// time or memory use the real clock.
void writeFile(const fs::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Base64 makes 4 characters of every 3 bytes begun, and EVP_EncodeBlock adds a NUL that its return
// value leaves out. For the 16 bytes of "alice:wonderland" the buffer is 4 * 6 + 1 = 25
// characters, and resize() cuts it to the 24 that count. Without the extra character the NUL would
// be written past the requested size.
std::string basic(std::string_view nameAndPassword) {
  std::string out(4 * ((nameAndPassword.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(nameAndPassword.data()),
                                static_cast<int>(nameAndPassword.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

TEST(AccessRulesTest, TheLongestPrefixOnWholeSegmentsDecides) {
  std::vector<AccessRule> rules(4);
  rules[0].path = "/";
  rules[1].path = "/private";
  rules[2].path = "/private/open";
  rules[3].path = "/api/v1";
  struct Case {
    const char* path;
    int rule;  // -1: none
  };
  const Case cases[] = {
      {"/index.asp", 0},
      {"/private", 1},
      {"/private/a.asp", 1},
      {"/privateer.asp", 0},  // a prefix of a name is not its folder
      {"/private/open", 2},
      {"/private/open/x.asp", 2},
      {"/private/opener.asp", 1},
      {"/api/v1/x.asp", 3},
      {"/api/v10/x.asp", 0},
      {"/Private/a.asp", 0},  // paths are case-sensitive, as the site folder's names are
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const AccessRule* found = findRule(rules, c.path);
    ASSERT_NE(found, nullptr);
    // Compares addresses, not paths: findRule must return a pointer into the caller's own vector,
    // which holds until that vector changes.
    EXPECT_EQ(found, &rules[static_cast<std::size_t>(c.rule)]);
  }
  // With the "/" rule gone nothing covers /index.asp, and the answer is null, meaning that no rule
  // applies.
  rules.erase(rules.begin());
  EXPECT_EQ(findRule(rules, "/index.asp"), nullptr);
  // The trailing slash is dropped so that "/private" and "/private/" are the same rule. The root
  // keeps its slash, as it would otherwise be empty.
  EXPECT_EQ(normalizedRulePath("/private/"), "/private");
  EXPECT_EQ(normalizedRulePath("/"), "/");
}

// tls = true and compress = false hold below a rule, whatever rule decides there; credentials
// pass only to a rule naming nothing but from.
TEST(AccessRulesTest, RulesInheritFromTheRulesAboveThem) {
  std::vector<AccessRule> rules(4);
  rules[0].path = "/a";
  rules[0].tls = true;
  rules[0].compress = false;
  rules[0].users = "u";
  // Names tokens of its own, so it takes tls and compress from "/a" but not the users file "u".
  rules[1].path = "/a/b";
  rules[1].tokens = "t";
  // Names nothing but from, so it takes credentials from "/a/b", the closest rule above it: tokens
  // "t", and not the users of "/a", which "/a/b" did not take either.
  rules[2].path = "/a/b/c";
  rules[2].from = {*Network::parse("10.0.0.0/8")};
  rules[3].path = "/ab";
  rules[3].from = {*Network::parse("10.0.0.0/8")};
  inheritRules(rules);
  inheritRules(rules);  // a second time changes nothing
  EXPECT_TRUE(rules[1].tls);
  EXPECT_FALSE(rules[1].compress);
  EXPECT_FALSE(rules[1].users);  // a rule with credentials of its own keeps them alone
  EXPECT_TRUE(rules[2].tls);
  EXPECT_EQ(rules[2].tokens, std::filesystem::path("t"));  // the nearest rule's
  EXPECT_FALSE(rules[2].users);
  EXPECT_FALSE(rules[3].tls);  // "/ab" is not below "/a"
  // Nothing above "/ab" has credentials to pass down, so a rule of from alone goes on asking for
  // none.
  EXPECT_FALSE(rules[3].needsCredentials());
}

// The scheme's name is matched without regard to case and spaces around the value are skipped, but
// anything else out of form makes the whole header Malformed, with name and secret left empty. A
// Bearer token has no name at this point: that comes from the tokens file once the token is found
// there. '=' may only end a token, and cannot be all of it.
TEST(AccessRulesTest, AuthorizationHeadersAreReadStrictly) {
  using Scheme = Credentials::Scheme;
  struct Case {
    const char* header;
    Scheme scheme;
    const char* name;
    const char* secret;
  };
  const Case cases[] = {
      {"Basic YWxpY2U6c2VjcmV0", Scheme::Basic, "alice", "secret"},
      {"basic   YWxpY2U6c2VjcmV0  ", Scheme::Basic, "alice", "secret"},
      {"Basic YWxpY2U6", Scheme::Basic, "alice", ""},          // "alice:"
      {"Basic YWxpY2U6YTpi", Scheme::Basic, "alice", "a:b"},   // the first ':' splits
      {"Basic YWxpY2U=", Scheme::Malformed, "", ""},           // "alice": no ':'
      {"Basic OnNlY3JldA==", Scheme::Malformed, "", ""},       // ":secret": no name
      {"Basic YWxpY2U6c2VjcmV0!", Scheme::Malformed, "", ""},  // not base64
      {"Basic YWxpY2U6c2VjcmV", Scheme::Malformed, "", ""},    // not a whole group
      {"Basic YWxp=2U6", Scheme::Malformed, "", ""},           // padding inside
      {"Basic YWxpY2U6AHg=", Scheme::Malformed, "", ""},       // a NUL in the password
      {"Basic", Scheme::Malformed, "", ""},
      {"Bearer abc-DEF_123.~+/==", Scheme::Bearer, "", "abc-DEF_123.~+/=="},
      {"Bearer a b", Scheme::Malformed, "", ""},
      {"Bearer ", Scheme::Malformed, "", ""},
      {"Bearer ===", Scheme::Malformed, "", ""},
      {"Digest username=\"alice\"", Scheme::Malformed, "", ""},
      {"", Scheme::Malformed, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const std::string header = c.header;
    // Passed by pointer so that a missing header (null, Scheme::None) can be told from one that is
    // present but empty (Malformed).
    const Credentials got = parseAuthorization(&header);
    EXPECT_EQ(got.scheme, c.scheme);
    EXPECT_EQ(got.name, c.name);
    EXPECT_EQ(got.secret, c.secret);
  }
  EXPECT_EQ(parseAuthorization(nullptr).scheme, Scheme::None);
}

TEST(CredentialFilesTest, LinesAreReadAndFaultsNameTheLineAlone) {
  // Sixty-four times 'a' is the digest of no known token, but reading a file checks the form of a
  // hash and not what it stands for.
  const std::string sha(64, 'a');
  struct Case {
    const char* what;
    CredentialKind kind;
    std::string text;
    std::vector<std::string> names;
    std::vector<std::string> faults;
  };
  const Case cases[] = {
      {"users, comments and blank lines",
       CredentialKind::Users,
       "# who\n\nalice:$y$j9T$salt$hash\r\nbob:$2b$05$abc\ncarol:$6$salt$hash\n",
       {"alice", "bob", "carol"},
       {}},
      {"a hash of another method",
       CredentialKind::Users,
       "alice:$1$salt$md5\n",
       {},
       {"f:1: the hash must be a crypt(3) hash: $y$ (yescrypt), $2b$ (bcrypt) or $6$ (SHA-512)"}},
      {"a line without a colon", CredentialKind::Users, "\nalice\n", {}, {"f:2: not NAME:HASH"}},
      {"a name with a space",
       CredentialKind::Users,
       "al ice:$y$x\n",
       {},
       {"f:1: the name must be 1 to 64 printable characters without ':' or spaces"}},
      {"a name twice",
       CredentialKind::Users,
       "a:$y$x\na:$y$z\nb:$y$b\n",
       {"b"},  // neither of a's lines: which was meant cannot be told
       {"f:2: the name is written twice"}},
      {"tokens", CredentialKind::Tokens, "ci:" + sha + "\n", {"ci"}, {}},
      {"a token digest in upper case",
       CredentialKind::Tokens,
       "ci:" + std::string(64, 'A') + "\n",
       {},
       {"f:1: the hash must be 64 lowercase hex digits (the SHA-256 of the token)"}},
      {"a token written as itself",
       CredentialKind::Tokens,
       "ci:s3cr3t-token\n",
       {},
       {"f:1: the hash must be 64 lowercase hex digits (the SHA-256 of the token)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CredentialReading reading = readCredentials(c.kind, c.text, "f");
    std::vector<std::string> names;
    for (const auto& entry : reading.entries) names.push_back(entry.first);
    EXPECT_EQ(names, c.names);
    // The whole text is compared, so a message that quoted the refused hash or token would fail
    // here.
    EXPECT_EQ(reading.faults, c.faults);
  }
}

TEST(CredentialFilesTest, PasswordsOfEveryMethodAndTokensVerify) {
  const std::string yescrypt = hashPassword("correct horse");
  EXPECT_TRUE(yescrypt.starts_with("$y$"));
  EXPECT_NE(hashPassword("correct horse"), yescrypt);  // a fresh salt each time
  // crypt_r needs its data zeroed before the first use, which the braces do.
  crypt_data data{};
  const std::string bcrypt =
      crypt_r("correct horse",
              crypt_gensalt_rn("$2b$", 4, nullptr, 0, data.setting, sizeof data.setting), &data);
  // crypt_r returns a pointer into data, which this second call overwrites. The bcrypt hash was
  // copied into a string before that. Both methods run near their lowest cost, 4 for bcrypt and
  // 1000 rounds for SHA-512, to keep the checks quick.
  const std::string sha512 =
      crypt_r("correct horse",
              crypt_gensalt_rn("$6$", 1000, nullptr, 0, data.setting, sizeof data.setting), &data);
  for (const std::string& hash : {yescrypt, bcrypt, sha512}) {
    SCOPED_TRACE(hash.substr(0, 4));
    EXPECT_TRUE(verifyPassword("correct horse", hash));
    EXPECT_FALSE(verifyPassword("correct horsE", hash));
    EXPECT_FALSE(verifyPassword("", hash));
    // The 13 characters of the password, a NUL and an 'x' make 15. crypt reads a C string and
    // would stop at the NUL, so verifyPassword has to refuse such a password itself or it would
    // pass for the right one.
    EXPECT_FALSE(verifyPassword(std::string("correct horse\0x", 15), hash));
  }
  // Something that is not a hash at all, or is empty, matches no password: the answer is false and
  // not an exception.
  EXPECT_FALSE(verifyPassword("x", "not a hash"));
  EXPECT_FALSE(verifyPassword("x", ""));

  const std::string token = newToken();
  // 43 characters is the length of 32 bytes in base64 without padding: ten groups of 3 bytes give
  // 40, the last 2 bytes give 3. The alphabet is the URL form, with '-' and '_', which
  // parseAuthorization takes in a Bearer token.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_NE(newToken(), token);
  // Pins the digest's spelling as well as its value: lowercase hex, the one form readCredentials
  // takes for a token.
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  // Strings of different length are unequal even when one begins with the other.
  EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
}

TEST(CredentialFilesTest, WeakHashesAreTold) {
  struct Case {
    std::string hash;
    bool weak;
  };
  // The edges of what counts as strong enough: SHA-512 from 50000 rounds and bcrypt from cost 10.
  // A $6$ hash without a rounds field counts as weak, since crypt then uses its low default, and
  // so do a rounds value that is no number and a method that is not among the accepted ones.
  const Case cases[] = {
      {hashPassword("x"), false},
      {"$6$salt$abc", true},
      {"$6$rounds=49999$salt$abc", true},
      {"$6$rounds=50000$salt$abc", false},
      {"$6$rounds=x$salt$abc", true},
      {"$2b$09$abcdefghijklmnopqrstuv", true},
      {"$2b$10$abcdefghijklmnopqrstuv", false},
      {"$2b$12$abcdefghijklmnopqrstuv", false},
      {"$1$salt$abc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    EXPECT_EQ(weakHashReason(c.hash).has_value(), c.weak);
  }
}

TEST(CredentialFilesTest, AChangedFileIsReadAgainAndAFaultyLineOrAGoneFileIsRefused) {
  asp::test::TempFolder folder{"credentials"};
  const fs::path file = folder.path() / "tokens";
  const std::string one = sha256Hex("one");
  writeFile(file, "ci:" + one + "\n");
  std::vector<std::string> logged;
  // The callback writes into logged, which is declared first and so outlives the CredentialFile
  // that holds the callback.
  CredentialFile tokens(CredentialKind::Tokens, file,
                        [&](const std::string& line) { logged.push_back(line); });
  const CredentialFile::Version first = tokens.current();
  EXPECT_EQ(first.entries->at("ci"), one);

  // Renamed over, as every writer does: a new inode even when the size is the same.
  const std::string two = sha256Hex("two");
  writeFile(folder.path() / "tokens.new", "ci:" + two + "\n");
  fs::rename(folder.path() / "tokens.new", file);
  const CredentialFile::Version second = tokens.current();
  EXPECT_EQ(second.entries->at("ci"), two);
  // The generation is how others notice a change: CredentialCache stores it with each entry and no
  // longer finds the entry once the number differs.
  EXPECT_GT(second.generation, first.generation);

  // A bad line is refused and named; the good lines go on. A name written twice is refused.
  const std::string three = sha256Hex("three");
  writeFile(folder.path() / "tokens.new", "ci:" + two + "\nbroken line with a secret\ncd:" + three +
                                              "\ncd:" + one + "\nops:" + three + "\n");
  fs::rename(folder.path() / "tokens.new", file);
  const CredentialFile::Version third = tokens.current();
  EXPECT_GT(third.generation, second.generation);
  EXPECT_EQ(*third.entries, (CredentialEntries{{"ci", two}, {"ops", three}}));
  EXPECT_EQ(logged, (std::vector<std::string>{
                        file.string() + ":2: not NAME:HASH (the line is refused; the other "
                                        "lines are taken)",
                        file.string() + ":4: the name is written twice (the line is refused; the "
                                        "other lines are taken)"}));
  tokens.current();
  EXPECT_EQ(logged.size(), 2u);  // logged once for the version, not per request

  // A removed file revokes every credential it held.
  fs::remove(file);
  const CredentialFile::Version removed = tokens.current();
  // entries points to an empty map here and is not null, so a caller can look a name up without a
  // special case for a missing file.
  EXPECT_TRUE(removed.entries->empty());
  EXPECT_GT(removed.generation, third.generation);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[2], file.string() +
                           ": cannot be read: No such file or directory (every credential of the "
                           "file is refused)");
  tokens.current();
  EXPECT_EQ(logged.size(), 3u);
  // The same object picks the file up again once it is back; nothing has to be restarted.
  writeFile(file, "ci:" + one + "\n");
  EXPECT_EQ(tokens.current().entries->at("ci"), one);

  // So does one that cannot be read.
  if (::geteuid() != 0) {
    writeFile(folder.path() / "tokens.new", "ci:" + two + "\n");
    ::chmod((folder.path() / "tokens.new").c_str(), 0);
    // The mode is set before the rename, so the file is unreadable from the moment it has its
    // final name. Root reads files whatever their mode, which is why this part is skipped for
    // root.
    fs::rename(folder.path() / "tokens.new", file);
    EXPECT_TRUE(tokens.current().entries->empty());
  }

  writeFile(file, "bad\n");
  EXPECT_THROW(CredentialFile(CredentialKind::Tokens, file, {}), std::runtime_error);
  // Opening is stricter than reading again: a file missing at construction throws, while one that
  // vanishes later leaves an empty set and a logged line.
  EXPECT_THROW(CredentialFile(CredentialKind::Tokens, folder.path() / "missing", {}),
               std::runtime_error);
}

TEST(CredentialFilesTest, EditsReplaceTheFileWithMode0600AndRefuseAFaultyOne) {
  asp::test::TempFolder folder{"credentials"};
  // Neither the conf folder nor the file exists yet: the first edit has to make both and starts
  // from no entries.
  const fs::path file = folder.path() / "conf" / "users";
  editCredentialFile(CredentialKind::Users, file,
                     [](CredentialEntries& entries) { entries["bob"] = "$y$b"; });
  // The second edit must read back what the first one wrote, or bob would be lost. The file is
  // written in order of name, so alice comes first though she was added last.
  editCredentialFile(CredentialKind::Users, file,
                     [](CredentialEntries& entries) { entries["alice"] = "$y$a"; });
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "alice:$y$a\nbob:$y$b\n");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // 07777 keeps the permission bits and drops the file type, so the mode must be exactly 0600,
  // with no special bit set.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Looks for a leftover working file, known by the beginning of its name; other files may stay in
  // the folder.
  for (const auto& entry : fs::directory_iterator(folder.path() / "conf")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("users.tmp")) << entry.path();
  }

  writeFile(file, "alice:$y$a\nnot a line\n");
  ::chmod(file.c_str(), 0644);
  // An edit writes the file anew from the entries it read, so going on would silently lose the
  // line it cannot read. It throws instead, even though this edit changes nothing, and the bytes
  // stay as they were.
  EXPECT_THROW(editCredentialFile(CredentialKind::Users, file, [](CredentialEntries&) {}),
               std::runtime_error);
  std::ifstream again(file);
  const std::string kept((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "alice:$y$a\nnot a line\n");
}

// `aspservice user add` in a folder others can write: a link planted under a name the edit might
// use is never written through, and the file is never readable by others while it is made.
TEST(CredentialFilesTest, AnEditNeverWritesThroughAPlantedLink) {
  struct Case {
    const char* what;
    const char* planted;  // the name beside the users file that is a link to the victim
    bool victimExists;
    bool edits;  // whether the edit goes through
  };
  // The two names behave differently. A link at users.tmp is no obstacle, and the edit goes
  // through without touching it. A link at users.lock stops the edit with an exception, and no
  // users file is made.
  const Case cases[] = {
      {"the old temporary name, to a file", "users.tmp", true, true},
      {"the old temporary name, to nothing", "users.tmp", false, true},
      {"the lock, to a file", "users.lock", true, false},
      {"the lock, to nothing", "users.lock", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asp::test::TempFolder folder{"credentials"};
    const fs::path victim = folder.path() / "victim";
    if (c.victimExists) writeFile(victim, "precious\n");
    // A symlink may point to a file that does not exist. Opening it for writing could then create
    // the victim, which the check of fs::exists(victim) below would notice.
    fs::create_symlink(victim, folder.path() / c.planted);
    const auto edit = [&] {
      editCredentialFile(CredentialKind::Users, folder.path() / "users",
                         [](CredentialEntries& entries) { entries["bob"] = "$y$b"; });
    };
    if (c.edits) {
      edit();
    } else {
      EXPECT_THROW(edit(), std::runtime_error);
    }
    EXPECT_EQ(fs::exists(victim), c.victimExists);
    if (c.victimExists) {
      std::ifstream in(victim);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious\n");
    }
    EXPECT_EQ(fs::exists(folder.path() / "users"), c.edits);
    // is_symlink looks at the link itself, so this fails if the edit removed the link or replaced
    // it with a file.
    EXPECT_TRUE(fs::is_symlink(folder.path() / c.planted));
  }
}

TEST(CredentialCacheTest, RemembersUntilExpiryOrANewUsersFileAndStaysBounded) {
  // Room for 4 entries, each good for 60 seconds.
  CredentialCache cache(4, 60s);
  const auto t0 = AccessClock::time_point{} + 1h;
  cache.remember("users", "Basic abc", 1, "alice", t0);
  // A hit needs the same users file, the same header, the same generation and an age below 60 s.
  // Each of the three lookups after this one changes just one of the first three.
  EXPECT_EQ(cache.find("users", "Basic abc", 1, t0 + 59s), "alice");
  EXPECT_FALSE(cache.find("users", "Basic abd", 1, t0));
  EXPECT_FALSE(cache.find("other", "Basic abc", 1, t0));  // another users file
  EXPECT_FALSE(cache.find("users", "Basic abc", 2, t0));  // the file changed

  // Stored again, so that the miss at 60 s comes from age alone, whether or not the lookups above
  // dropped the entry.
  cache.remember("users", "Basic abc", 1, "alice", t0);
  EXPECT_FALSE(cache.find("users", "Basic abc", 1, t0 + 60s));

  // All 100 are stored at the same moment, so none has expired and room has to be made by dropping
  // live entries. The newest must survive and the oldest must be gone.
  for (int i = 0; i < 100; ++i) cache.remember("users", "Basic " + std::to_string(i), 1, "u", t0);
  EXPECT_LE(cache.size(), 4u);
  EXPECT_EQ(cache.find("users", "Basic 99", 1, t0), "u");
  EXPECT_FALSE(cache.find("users", "Basic 0", 1, t0));
}

TEST(FailureThrottleTest, TenFailuresInAMinuteTurnAnAddressAwayUntilTheMinutePasses) {
  // Ten failures within 60 seconds, and a table of at most 8 addresses.
  FailureThrottle throttle(10, 60s, 8);
  const auto t0 = AccessClock::time_point{} + 1h;
  for (int i = 0; i < 9; ++i) throttle.fail("10.0.0.1", t0 + std::chrono::seconds(i));
  EXPECT_FALSE(throttle.blocked("10.0.0.1", t0 + 10s));
  throttle.fail("10.0.0.1", t0 + 10s);
  // An assertion that ends the test, because the next line dereferences the optional. The wait
  // counts from the first failure at t0: 60 s less the 10 s already passed leaves 50 s, and at t0
  // + 60 s the address is let in again.
  ASSERT_TRUE(throttle.blocked("10.0.0.1", t0 + 10s));
  EXPECT_EQ(*throttle.blocked("10.0.0.1", t0 + 10s), 50s);
  EXPECT_FALSE(throttle.blocked("10.0.0.2", t0 + 10s));
  EXPECT_FALSE(throttle.blocked("10.0.0.1", t0 + 60s));

  // Failures spread over more than a minute never add up to ten.
  for (int i = 0; i < 30; ++i) throttle.fail("10.0.0.3", t0 + std::chrono::seconds(7 * i));
  EXPECT_FALSE(throttle.blocked("10.0.0.3", t0 + 210s));

  // However many addresses fail, the table stays bounded and a throttled address stays throttled.
  for (int i = 0; i < 10; ++i) throttle.fail("10.9.9.9", t0 + 300s);
  for (int i = 0; i < 1000; ++i) throttle.fail("192.0.2." + std::to_string(i), t0 + 301s);
  EXPECT_LE(throttle.size(), 8u);
  EXPECT_TRUE(throttle.blocked("10.9.9.9", t0 + 302s));
}

// Gives each test its own folder with two users, alice and bob, and one token, ci. The folder
// exists by the time the constructor body runs, since members are built first, and a test may
// replace the files before or after it makes its AccessControl.
class AccessControlTest : public ::testing::Test {
 protected:
  AccessControlTest() {
    writeFile(folder_.path() / "users",
              "alice:" + hashPassword("wonderland") + "\nbob:" + hashPassword("builder") + "\n");
    writeFile(folder_.path() / "tokens", "ci:" + sha256Hex("tok-ci") + "\n");
  }

  // Returned by value, so that a test can add rules or change a limit. The rules are not sorted by
  // path: the longest matching prefix decides, not the order. The quotes in the realm are there to
  // be escaped in the challenge.
  AccessSettings settings() const {
    AccessSettings s;
    s.realm = "my \"site\"";
    AccessRule closed;
    closed.path = "/private";
    closed.users = folder_.path() / "users";
    AccessRule api;
    api.path = "/api";
    api.tokens = folder_.path() / "tokens";
    api.users = folder_.path() / "users";
    // The list holds a user and a token's name, as it limits both kinds of credentials. bob has a
    // right password but is not on it.
    api.allowUsers = std::vector<std::string>{"alice", "ci"};
    AccessRule open;
    open.path = "/private/public";
    open.open = true;
    AccessRule local;
    local.path = "/local";
    local.from = {*Network::parse("10.0.0.0/8"), *Network::parse("::1")};
    s.rules = {closed, api, open, local};
    return s;
  }

  // Asks for one request and by default uses the real clock. The header is copied into value,
  // which must live until access.decide returns because the request holds a pointer to it. A null
  // header means that the request had none. A client that is no address, such as "unknown", still
  // goes in as text beside the failed parse.
  AccessDecision decide(AccessControl& access, std::string_view path, const char* header,
                        std::string_view client = "10.1.2.3",
                        AccessClock::time_point now = AccessClock::now()) {
    const std::string value = header ? header : "";
    return access.decide({path, client, IpAddress::parse(client), header ? &value : nullptr}, now);
  }

  asp::test::TempFolder folder_{"access"};
};

TEST_F(AccessControlTest, DecidesByTheRuleOfThePath) {
  AccessControl access(settings(), {});
  using Outcome = AccessDecision::Outcome;
  const std::string alice = basic("alice:wonderland");
  const std::string bob = basic("bob:builder");
  struct Case {
    const char* what;
    const char* path;
    const char* header;
    const char* client;
    Outcome outcome;
    const char* user;
  };
  // Unauthorized means that credentials are missing or wrong and could be sent again; Forbidden
  // means that other credentials or another network would be needed. The user stays empty unless
  // the request is allowed, even for bob, whose password is right. The wrong credentials come from
  // addresses of their own, so one case's failure does not count against the next.
  const Case cases[] = {
      {"no rule", "/index.asp", nullptr, "10.1.2.3", Outcome::Allow, ""},
      {"an open sub-path", "/private/public/a.asp", nullptr, "10.1.2.3", Outcome::Allow, ""},
      {"no credentials", "/private/a.asp", nullptr, "10.1.2.3", Outcome::Unauthorized, ""},
      {"a right password", "/private/a.asp", alice.c_str(), "10.1.2.3", Outcome::Allow, "alice"},
      {"a wrong password", "/private/a.asp", "Basic YWxpY2U6d3Jvbmc=", "10.1.2.4",
       Outcome::Unauthorized, ""},
      {"an unknown user", "/private/a.asp", "Basic bWFsbG9yeTp4", "10.1.2.5", Outcome::Unauthorized,
       ""},
      {"a malformed header", "/private/a.asp", "Basic !!!", "10.1.2.6", Outcome::Unauthorized, ""},
      {"a token where only users count", "/private/a.asp", "Bearer tok-ci", "10.1.2.7",
       Outcome::Unauthorized, ""},
      {"a token", "/api/x.asp", "Bearer tok-ci", "10.1.2.3", Outcome::Allow, "ci"},
      {"a wrong token", "/api/x.asp", "Bearer tok-cj", "10.1.2.8", Outcome::Unauthorized, ""},
      {"a password where either counts", "/api/x.asp", alice.c_str(), "10.1.2.3", Outcome::Allow,
       "alice"},
      {"a user allow_users leaves out", "/api/x.asp", bob.c_str(), "10.1.2.3", Outcome::Forbidden,
       ""},
      {"from inside, IPv4", "/local/a.asp", nullptr, "10.200.0.1", Outcome::Allow, ""},
      {"from inside, IPv6", "/local/a.asp", nullptr, "::1", Outcome::Allow, ""},
      {"from outside, IPv4", "/local/a.asp", nullptr, "192.0.2.1", Outcome::Forbidden, ""},
      {"from outside, IPv6", "/local/a.asp", nullptr, "2001:db8::1", Outcome::Forbidden, ""},
      {"from an address that is none", "/local/a.asp", nullptr, "unknown", Outcome::Forbidden, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AccessDecision got = decide(access, c.path, c.header, c.client);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.user, c.user);
  }
  // /api takes passwords and tokens, so a request without credentials is offered both schemes,
  // Basic first. The quotes in the realm are escaped with a backslash inside the quoted string.
  const AccessDecision challenge = decide(access, "/api/x.asp", nullptr);
  EXPECT_EQ(
      challenge.challenges,
      (std::vector<std::string>{"Basic realm=\"my \\\"site\\\"\", charset=\"UTF-8\"", "Bearer"}));
  EXPECT_EQ(decide(access, "/private/a.asp", alice.c_str()).authType, "Basic");
  EXPECT_EQ(decide(access, "/api/a.asp", "Bearer tok-ci").authType, "Bearer");
}

TEST_F(AccessControlTest, FailuresTurnTheAddressAwayBeforeAnyHashAndAMinuteLater) {
  AccessControl access(settings(), {});
  const std::string alice = basic("alice:wonderland");
  const auto t0 = AccessClock::now();
  // A request without credentials is how every browser begins: it is no failure.
  for (int i = 0; i < 20; ++i) decide(access, "/private/a.asp", nullptr, "10.1.2.3", t0);
  EXPECT_EQ(decide(access, "/private/a.asp", alice.c_str(), "10.1.2.3", t0).outcome,
            AccessDecision::Outcome::Allow);
  for (int i = 0; i < 10; ++i) {
    // Ten failures at t0 + 1 s open a window that ends at t0 + 61 s. At t0 + 11 s that leaves 50 s
    // to wait.
    decide(access, "/private/a.asp", "Basic YWxpY2U6d3Jvbmc=", "10.1.2.3", t0 + 1s);
  }
  const AccessDecision turnedAway =
      decide(access, "/private/a.asp", alice.c_str(), "10.1.2.3", t0 + 11s);
  // The password is right and was accepted from this address at t0, yet it is turned away: the
  // throttle is asked before any credentials are looked at, remembered ones included.
  EXPECT_EQ(turnedAway.outcome, AccessDecision::Outcome::TooManyFailures);
  EXPECT_EQ(turnedAway.retryAfter, 50s);
  EXPECT_EQ(decide(access, "/private/a.asp", alice.c_str(), "10.1.2.4", t0 + 11s).outcome,
            AccessDecision::Outcome::Allow);
  EXPECT_EQ(decide(access, "/private/a.asp", alice.c_str(), "10.1.2.3", t0 + 61s).outcome,
            AccessDecision::Outcome::Allow);

  // Wrong tokens count as wrong passwords do: a token is guessed no faster than a password.
  for (int i = 0; i < 10; ++i) {
    // The tenth wrong token still gets the ordinary refusal; the block meets the request after it.
    // The address differs from the one above, so its count starts at zero.
    ASSERT_EQ(decide(access, "/api/a.asp", "Bearer guess", "10.1.2.9", t0 + 62s).outcome,
              AccessDecision::Outcome::Unauthorized);
  }
  EXPECT_EQ(decide(access, "/api/a.asp", "Bearer tok-ci", "10.1.2.9", t0 + 63s).outcome,
            AccessDecision::Outcome::TooManyFailures);
  // The count belongs to the address and not to the path or the kind of credentials: wrong tokens
  // on /api also stop a right password on /private.
  EXPECT_EQ(decide(access, "/private/a.asp", alice.c_str(), "10.1.2.9", t0 + 63s).outcome,
            AccessDecision::Outcome::TooManyFailures);
}

// Wrong passwords from many clients at once: a yescrypt check holds about 16 MB while it runs, so
// the checks run a few at a time, and memory stays bounded however many workers try.
TEST_F(AccessControlTest, PasswordChecksAtOnceAreBoundedAndSoIsTheirMemory) {
  AccessSettings s = settings();
  // Raised far above the 4 failures each client makes, so that every request gets as far as the
  // password check and none is turned away by the throttle.
  s.failureLimit = 1000;
  AccessControl access(s, {});
  const long before = asp::test::residentKiB();
  std::atomic<bool> done{false};
  // A plain long is enough: only the sampler writes it while the threads run, and the test reads
  // it after joining the sampler.
  long peak = before;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, asp::test::residentKiB());
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 16; ++w) {
    // w is captured by value because the loop changes it while the worker may still be reading it;
    // the rest is shared by reference.
    workers.emplace_back([&, w] {
      const std::string client = "10.2.0." + std::to_string(w + 1);
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(decide(access, "/private/a.asp", "Basic YWxpY2U6d3Jvbmc=", client).outcome,
                  AccessDecision::Outcome::Unauthorized);
      }
    });
  }
  // The order matters: the workers finish first, then done ends the sampler's loop, and only after
  // its join may peak be read. Joining the sampler before setting done would wait forever.
  for (std::thread& worker : workers) worker.join();
  done = true;
  sampler.join();
  // Four checks of about 16 MB at once, and room for the rest; sixteen at once took 210 MB.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const long allowedKiB = 150 * 1024;
#else
  const long allowedKiB = 100 * 1024;
#endif
  // Four checks at once need about 64 MB and fit under the 100 MB limit. Sixteen at once would
  // need about 256 MB and go over it, as they would over the larger limit for sanitizer builds.
  EXPECT_LT(peak - before, allowedKiB) << "before " << before << " KiB, peak " << peak << " KiB";
}

// Credentials are remembered by what they say: spaces added to the header cost no new hash.
TEST_F(AccessControlTest, AnotherSpellingOfTheSameHeaderIsRemembered) {
  AccessControl access(settings(), {});
  const std::string alice = basic("alice:wonderland");
  // The first request pays for a real password check and fills the cache that the loop below
  // relies on.
  ASSERT_EQ(decide(access, "/private/a.asp", alice.c_str()).user, "alice");
  // What one hash costs here, so that the bound holds on a slow machine as on a fast one.
  const std::string hash = hashPassword("x");
  const auto hashStarted = std::chrono::steady_clock::now();
  verifyPassword("y", hash);
  const auto oneHash = std::chrono::steady_clock::now() - hashStarted;
  // Drops the 6 characters of "Basic ", so that the loop can put its own number of spaces before
  // the encoded part.
  const std::string encoded = alice.substr(6);
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t spaces = 1; spaces <= 40; ++spaces) {
    const std::string header =
        "Basic" + std::string(spaces, ' ') + encoded + std::string(spaces % 3, ' ');
    ASSERT_EQ(decide(access, "/private/a.asp", header.c_str()).user, "alice");
  }
  // Forty spellings that each cost a hash would take about 40 times oneHash, well over the 10
  // allowed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10 * oneHash);
}

// An IPv6 client is given a /64 at least: guessing from each of its addresses in turn is guessing
// from one client.
TEST_F(AccessControlTest, IPv6ClientsFailByTheir64) {
  AccessControl access(settings(), {});
  const auto t0 = AccessClock::now();
  for (int i = 1; i <= 10; ++i) {
    // All ten addresses share the first 64 bits, 2001:db8:1:2, so they are counted as one client
    // and reach the limit together.
    const std::string client = "2001:db8:1:2::" + std::to_string(i);
    decide(access, "/private/a.asp", "Basic YWxpY2U6d3Jvbmc=", client, t0);
  }
  const std::string alice = basic("alice:wonderland");
  // An address that has not failed itself but lies in the same /64 is turned away too; the
  // neighbouring network 2001:db8:1:3 and an IPv4 client are not.
  EXPECT_EQ(decide(access, "/private/a.asp", alice.c_str(), "2001:db8:1:2:ffff::99", t0).outcome,
            AccessDecision::Outcome::TooManyFailures);
  EXPECT_EQ(decide(access, "/private/a.asp", alice.c_str(), "2001:db8:1:3::1", t0).outcome,
            AccessDecision::Outcome::Allow);
  EXPECT_EQ(decide(access, "/private/a.asp", alice.c_str(), "10.1.2.3", t0).outcome,
            AccessDecision::Outcome::Allow);
  // The name a client is counted under: for IPv6 the first four groups written as a network, for
  // IPv4 the whole address.
  EXPECT_EQ(
      throttledAs({"/", "2001:db8:1:2:3:4:5:6", IpAddress::parse("2001:db8:1:2:3:4:5:6"), nullptr}),
      "2001:db8:1:2::/64");
  EXPECT_EQ(throttledAs({"/", "10.1.2.3", IpAddress::parse("10.1.2.3"), nullptr}), "10.1.2.3");
}

TEST_F(AccessControlTest, ACachedPasswordIsDroppedWhenTheUsersFileChanges) {
  AccessControl access(settings(), {});
  const std::string alice = basic("alice:wonderland");
  ASSERT_EQ(decide(access, "/private/a.asp", alice.c_str()).user, "alice");
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(decide(access, "/private/a.asp", alice.c_str()).user, "alice");
  // Fifty yescrypt checks would take seconds; remembered ones take next to nothing.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  // The new file has a new generation, so alice's remembered password is no longer found and is
  // checked against the new hash, where it fails. bob is not in the new file at all.
  writeFile(folder_.path() / "users.new", "alice:" + hashPassword("changed") + "\n");
  fs::rename(folder_.path() / "users.new", folder_.path() / "users");
  EXPECT_EQ(decide(access, "/private/a.asp", alice.c_str()).outcome,
            AccessDecision::Outcome::Unauthorized);
  // The temporary string behind c_str() lives to the end of the full expression, and decide()
  // copies the header before using it.
  EXPECT_EQ(decide(access, "/private/a.asp", basic("alice:changed").c_str()).user, "alice");
}

// Deleting a users or tokens file, or breaking it, never leaves an old credential working.
TEST_F(AccessControlTest, RevocationFailsClosed) {
  std::vector<std::string> logged;
  AccessControl access(settings(), [&](const std::string& line) { logged.push_back(line); });
  const std::string alice = basic("alice:wonderland");
  using Outcome = AccessDecision::Outcome;
  // Both credentials must work first, which also puts alice's password in the cache. The refusals
  // below then show that a remembered password does not outlive its file.
  ASSERT_EQ(decide(access, "/private/a.asp", alice.c_str()).outcome, Outcome::Allow);
  ASSERT_EQ(decide(access, "/api/a.asp", "Bearer tok-ci").outcome, Outcome::Allow);

  fs::remove(folder_.path() / "users");
  fs::remove(folder_.path() / "tokens");
  // With the file gone the rule still asks for credentials and finds none that match. A missing
  // file does not open the path.
  EXPECT_EQ(decide(access, "/private/a.asp", alice.c_str()).outcome, Outcome::Unauthorized);
  EXPECT_EQ(decide(access, "/api/a.asp", "Bearer tok-ci").outcome, Outcome::Unauthorized);

  // One bad line refuses that line alone.
  writeFile(folder_.path() / "tokens",
            "ci:" + sha256Hex("tok-ci") + "\nbad line\nops:" + sha256Hex("tok-ops") + "\n");
  EXPECT_EQ(decide(access, "/api/a.asp", "Bearer tok-ci").outcome, Outcome::Allow);
  // Known (its line was taken), though allow_users leaves it out.
  EXPECT_EQ(decide(access, "/api/a.asp", "Bearer tok-ops").outcome, Outcome::Forbidden);
  EXPECT_EQ(decide(access, "/api/a.asp", "Bearer tok-cx").outcome, Outcome::Unauthorized);
  // Searched for and not taken by position, because the removal of the two files has put lines of
  // its own into the log.
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      (folder_.path() / "tokens").string() +
                          ":2: not NAME:HASH (the line is refused; the other lines are taken)"),
            logged.end());
}

// AUTH_USER is one name space: a token named as a user would be that user to every page.
TEST_F(AccessControlTest, ATokenAndAUserNeverShareAName) {
  // /api takes both files, and alice is now a name in each. At construction this throws, with a
  // message that names both files.
  writeFile(folder_.path() / "tokens", "alice:" + sha256Hex("tok-alice") + "\n");
  try {
    AccessControl access(settings(), {});
    FAIL() << "a token named as a user was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), (folder_.path() / "tokens").string() +
                                         ": the token alice has the name of a user of " +
                                         (folder_.path() / "users").string() +
                                         ": AUTH_USER could not tell them apart");
  }
  writeFile(folder_.path() / "tokens", "ci:" + sha256Hex("tok-ci") + "\n");
  AccessControl access(settings(), {});
  ASSERT_EQ(decide(access, "/api/a.asp", basic("alice:wonderland").c_str()).user, "alice");
  // Made while serving: neither side is taken.
  writeFile(folder_.path() / "tokens.new",
            "ci:" + sha256Hex("tok-ci") + "\nalice:" + sha256Hex("tok-alice") + "\n");
  // The same clash made while serving cannot stop the site, so the name is refused on both sides.
  // alice's password was accepted just before and is refused now, so a remembered password does
  // not get round the clash. The token ci, which clashes with nobody, goes on working.
  fs::rename(folder_.path() / "tokens.new", folder_.path() / "tokens");
  EXPECT_EQ(decide(access, "/api/a.asp", "Bearer tok-alice").outcome,
            AccessDecision::Outcome::Unauthorized);
  EXPECT_EQ(decide(access, "/api/a.asp", basic("alice:wonderland").c_str()).outcome,
            AccessDecision::Outcome::Unauthorized);
  EXPECT_EQ(decide(access, "/api/a.asp", "Bearer tok-ci").user, "ci");
}

TEST_F(AccessControlTest, AFaultyCredentialFileKeepsTheSiteFromStarting) {
  writeFile(folder_.path() / "tokens", "ci:plain-token\n");
  try {
    AccessControl access(settings(), {});
    FAIL() << "a faulty tokens file was taken";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find((folder_.path() / "tokens").string() + ":1:"), std::string::npos);
    // The likeliest mistake is to write the token itself where its digest belongs, so the message
    // may give the file and the line but not what stands there.
    EXPECT_EQ(message.find("plain-token"), std::string::npos) << "a secret in a message";
  }
}

// Makes the site folder itself the temporary one, with a users and a tokens file that are valid in
// form, so that a fault reported by a test comes from its site.toml.
class AccessConfigTest : public ::testing::Test {
 protected:
  AccessConfigTest() {
    writeFile(site_ / "users", "alice:$y$x\n");
    writeFile(site_ / "tokens", "ci:" + sha256Hex("t") + "\n");
  }
  void writeConfig(std::string_view text) { writeFile(site_ / "site.toml", text); }
  // Gives "" when the text loads without a fault, so a text wrongly accepted shows up as a
  // difference in the comparison.
  std::string faultsOf(std::string_view text) {
    writeConfig(text);
    try {
      loadSiteConfig(site_);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }

  asp::test::TempFolder folder_{"access-config"};
  // Built from folder_, which therefore has to be declared before it.
  const fs::path site_ = folder_.path();
};

TEST_F(AccessConfigTest, ReadsRules) {
  writeConfig(R"([[access]]
path = "/private/"
users = "users"
allow_users = ["alice"]
[[access]]
path = "/api"
tokens = "tokens"
from = ["10.0.0.0/8", "::1"]
[[access]]
path = "/private/public"
open = true
[[access]]
path = "/my%20folder/"
from = ["10.0.0.0/8"]
open = true
)");
  const SiteConfig config = loadSiteConfig(site_);
  // The rules keep the order in which they were written, so an index here is also the number that
  // faults show, as in access[3].
  const auto& rules = config.host.access.rules;
  ASSERT_EQ(rules.size(), 4u);
  // Decoded as a request's path is, so that it matches the requests for that folder.
  EXPECT_EQ(rules[3].path, "/my folder");
  EXPECT_TRUE(rules[3].open);
  EXPECT_EQ(rules[3].from.size(), 1u);
  EXPECT_EQ(rules[3].origin.text(),
            (site_ / "site.toml").string() + ":13:8: key 'access[3].path': ");
  EXPECT_EQ(rules[0].path, "/private");
  // A file name in site.toml is relative to the site folder, not to the folder the process runs
  // in.
  EXPECT_EQ(rules[0].users, site_ / "users");
  EXPECT_EQ(rules[0].allowUsers, std::vector<std::string>{"alice"});
  EXPECT_EQ(rules[1].tokens, site_ / "tokens");
  EXPECT_EQ(rules[1].from.size(), 2u);
  EXPECT_TRUE(rules[2].open);
  // site.toml sets no realm, so the folder's name is used.
  EXPECT_EQ(config.host.access.realm, site_.filename().string());
}

TEST_F(AccessConfigTest, FaultsNameTheFileTheLineAndTheKey) {
  const std::string file = (site_ / "site.toml").string();
  struct Case {
    const char* what;
    const char* toml;
    std::string fault;
  };
  const Case cases[] = {
      {"a path without '/'", "[[access]]\npath = \"private\"\nusers = \"users\"\n",
       ":2:8: key 'access[0].path': must begin with '/'"},
      {"an unknown key", "[[access]]\npath = \"/p\"\nuser = \"users\"\n",
       ":3:1: key 'access[0].user': unknown key: did you mean 'users'? (an access rule takes "
       "path, from, users, allow_users, tokens, open, tls or compress)"},
      {"a missing users file", "[[access]]\npath = \"/p\"\nusers = \"nosuch\"\n",
       ":3:9: key 'access[0].users': no such file: " + (site_ / "nosuch").string()},
      {"a network that is none", "[[access]]\npath = \"/p\"\nfrom = [\"10.0.0.1/8\"]\n",
       ":3:9: key 'access[0].from': \"10.0.0.1/8\" is not an address or ADDRESS/BITS"},
      {"no path", "[[access]]\nusers = \"users\"\n",
       ":1:1: key 'access[0]': an access rule needs a path"},
      {"nothing to check", "[[access]]\npath = \"/p\"\n",
       ":1:1: key 'access[0]': an access rule needs from, users, tokens, open = true, tls = true "
       "or "
       "compress = false"},
      {"tls without a TLS listener", "[[access]]\npath = \"/p\"\ntls = true\n",
       ":2:8: key 'access[0]': tls = true needs a [tls] listener (behind a TLS proxy, the proxy "
       "enforces it)"},
      {"tls = false", "[[access]]\npath = \"/p\"\ntls = false\nusers = \"users\"\n",
       ":3:7: key 'access[0].tls': must be true (a rule without it takes plain HTTP too)"},
      {"compress = true", "[[access]]\npath = \"/p\"\ncompress = true\nusers = \"users\"\n",
       ":3:12: key 'access[0].compress': must be false (a rule without it compresses as the site "
       "does)"},
      {"an open rule that asks for credentials",
       "[[access]]\npath = \"/p\"\nopen = true\nusers = \"users\"\n",
       ":1:1: key 'access[0]': an open rule asks for no credentials: it takes no users or tokens"},
      {"an encoded '/'", "[[access]]\npath = \"/a%2Fb\"\nusers = \"users\"\n",
       ":2:8: key 'access[0].path': is not a path a request can have (no '?', encoded '/', '\\' or "
       "NUL, empty, '.' or '..' segment)"},
      {"a '..' segment", "[[access]]\npath = \"/a/../b\"\nusers = \"users\"\n",
       ":2:8: key 'access[0].path': is not a path a request can have (no '?', encoded '/', '\\' or "
       "NUL, empty, '.' or '..' segment)"},
      {"a query", "[[access]]\npath = \"/a?x=1\"\nusers = \"users\"\n",
       ":2:8: key 'access[0].path': is not a path a request can have (no '?', encoded '/', '\\' or "
       "NUL, empty, '.' or '..' segment)"},
      {"allow_users alone", "[[access]]\npath = \"/p\"\nfrom = [\"::1\"]\nallow_users = [\"a\"]\n",
       ":4:15: key 'access[0].allow_users': needs users or tokens in the same rule"},
      {"two rules for a path",
       "[[access]]\npath = \"/p\"\nopen = true\n[[access]]\npath = \"/p/\"\nusers = \"users\"\n",
       ":4:1: key 'access[1].path': another access rule has the path /p"},
      {"access as a table", "[access]\npath = \"/p\"\n",
       ":1:1: key 'access': must be an array of tables: [[access]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole message is compared, so each text must give exactly one fault and no other.
    EXPECT_EQ(faultsOf(c.toml), file + c.fault);
  }
}

// A rule whose path names nothing of the site would never apply, leaving open what it was
// meant to close: the site does not start with one, and the fault names where it was written.
TEST_F(AccessConfigTest, ARulePathThatMatchesNothingIsRefused) {
  fs::create_directories(site_ / "reports");
  fs::create_directories(site_ / "my folder");
  writeFile(site_ / "reports" / "sum.asp.page", "result = { value = 1 }\n");
  writeFile(site_ / "top.asp.page", "result = { value = 1 }\n");
  // The ending a page's file has on disk and its address lacks: reports/sum.asp.page is served as
  // /reports/sum.asp.
  const std::string extensions[] = {".page"};
  struct Case {
    const char* path;
    bool matches;
  };
  // A path matches if it is a folder, a page's address or something under /_aspservice, which
  // needs no folder on disk. The names are compared with their case, so /Reports is not /reports.
  // A page's file name with .page is no address, and neither is /top without its .asp.
  const Case cases[] = {
      {"/reports", true},
      {"/reports/", true},
      {"/reports/sum.asp", true},
      {"/my%20folder", true},
      {"/top.asp", true},
      {"/", true},
      {"/_aspservice", true},
      {"/_aspservice/metrics", true},
      {"/Reports", false},
      {"/my folder2", false},
      {"/reports/sum.asp.page", false},
      {"/reports/nosuch", false},
      {"/top", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    writeConfig(std::string("workers = 2\n[[access]]\npath = \"") + c.path +
                "\"\nusers = \"users\"\n");
    const std::vector<TomlFault> faults =
        rulesMatchingNothing(loadSiteConfig(site_).host, extensions);
    if (c.matches) {
      EXPECT_TRUE(faults.empty()) << textOf(faults);
      continue;
    }
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_TRUE(faults[0].text().starts_with((site_ / "site.toml").string() +
                                             ":3:8: key 'access[0].path': "))
        << faults[0].text();
    EXPECT_NE(faults[0].text().find("matches no page or folder of the site"), std::string::npos);
  }
}

// A rule naming only `from` under one asking for credentials narrows it to a network and still
// asks for them (nginx's auth_basic is inherited so too); with open = true it asks for none, and
// still lets in only its networks.
TEST_F(AccessControlTest, AFromRuleUnderACredentialRuleKeepsAskingForThem) {
  AccessSettings s = settings();
  AccessRule lan;
  lan.path = "/private/lan";
  lan.from = {*Network::parse("10.0.0.0/8")};
  AccessRule lanOpen;
  lanOpen.path = "/private/lan/kiosk";
  // Written on the rule itself, open keeps it from taking the users of the rules above. Its from
  // still applies.
  lanOpen.open = true;
  lanOpen.from = {*Network::parse("10.0.0.0/8")};
  // The nearest rule above is /private/public, which is open and has no credentials to pass on.
  // Those of /private, further up, do not reach it.
  AccessRule underOpen;
  underOpen.path = "/private/public/lan";
  underOpen.from = {*Network::parse("10.0.0.0/8")};
  AccessRule apiLan;
  apiLan.path = "/api/lan";
  apiLan.from = {*Network::parse("10.0.0.0/8")};
  // Put in front of the rules they inherit from, so neither the choice of a rule nor the
  // inheritance may depend on the order. The test does not call inheritRules: AccessControl has to
  // apply it to the settings it is given.
  s.rules.insert(s.rules.begin(), {lan, lanOpen, underOpen, apiLan});
  AccessControl access(s, {});
  using Outcome = AccessDecision::Outcome;
  const std::string alice = basic("alice:wonderland");
  const std::string bob = basic("bob:builder");
  struct Case {
    const char* what;
    const char* path;
    const char* header;
    const char* client;
    Outcome outcome;
  };
  // The network is decisive whatever the credentials: a right password from outside is Forbidden,
  // and so is a client whose address cannot be parsed, as it lies in no network. Inside the
  // network the inherited users, tokens and allow_users apply as they do in the rule above.
  const Case cases[] = {
      {"inside, no credentials", "/private/lan/a.asp", nullptr, "10.1.2.3", Outcome::Unauthorized},
      {"inside, a password", "/private/lan/a.asp", alice.c_str(), "10.1.2.3", Outcome::Allow},
      {"outside, a password", "/private/lan/a.asp", alice.c_str(), "192.0.2.1", Outcome::Forbidden},
      {"open and from, inside", "/private/lan/kiosk/a.asp", nullptr, "10.1.2.3", Outcome::Allow},
      {"open and from, outside", "/private/lan/kiosk/a.asp", nullptr, "192.0.2.1",
       Outcome::Forbidden},
      {"open and from, an unknown client", "/private/lan/kiosk/a.asp", nullptr, "unknown",
       Outcome::Forbidden},
      {"from under an open rule", "/private/public/lan/a.asp", nullptr, "10.1.2.3", Outcome::Allow},
      {"allow_users inherited too", "/api/lan/a.asp", bob.c_str(), "10.1.2.3", Outcome::Forbidden},
      {"a token inherited too", "/api/lan/a.asp", "Bearer tok-ci", "10.1.2.3", Outcome::Allow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decide(access, c.path, c.header, c.client).outcome, c.outcome);
  }
  // checks() tells whether a path has anything to test: an open rule with a from list does, a rule
  // that is simply open does not.
  EXPECT_TRUE(access.checks("/private/lan/kiosk/a.asp"));
  EXPECT_FALSE(access.checks("/private/public/a.asp"));
}

}  // namespace
}  // namespace asp::web
