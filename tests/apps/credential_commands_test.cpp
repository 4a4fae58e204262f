// aspservice user add|remove|list and token new|remove|list, run as the built binary on temporary
// files: passwords from standard input, tokens printed once and stored as their hash, 0600 files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/web/credential_files.h"
#include "tests/support/shell.h"
#include "tests/support/temp_folder.h"

namespace asp::app {
namespace {

namespace fs = std::filesystem;
using test::quoted;
using test::readFile;
using test::runShell;

// The binary with `args`, standard input from `input`; exit code and standard output and error.
std::pair<int, std::string> run(const std::string& args, const std::string& input = "") {
  return runShell("printf '%s' " + quoted(input) + " | " + quoted(ASPSERVICE_BINARY) + " " + args +
                  " 2>&1");
}

unsigned modeOf(const fs::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(CredentialCommandsTest, UsersAreAddedChangedListedAndRemoved) {
  asp::test::TempFolder folder{"user-commands"};
  const std::string file = (folder.path() / "users").string();
  const std::string f = "--file " + quoted(file);
  EXPECT_EQ(run("user add " + f + " alice", "wonderland\n"),
            std::make_pair(0, std::string("added user alice\n")));
  EXPECT_EQ(run("user add " + f + " bob", "builder\n").first, 0);
  EXPECT_EQ(modeOf(file), 0600u);
  const web::CredentialReading first =
      web::readCredentials(web::CredentialKind::Users, readFile(file), file);
  ASSERT_TRUE(first.faults.empty());
  EXPECT_TRUE(web::verifyPassword("wonderland", first.entries.at("alice")));
  EXPECT_EQ(readFile(file).find("wonderland"), std::string::npos);

  EXPECT_EQ(run("user add " + f + " alice", "looking-glass\n"),
            std::make_pair(0, std::string("changed the password of user alice\n")));
  const web::CredentialReading second =
      web::readCredentials(web::CredentialKind::Users, readFile(file), file);
  EXPECT_TRUE(web::verifyPassword("looking-glass", second.entries.at("alice")));
  EXPECT_EQ(second.entries.at("bob"), first.entries.at("bob"));

  EXPECT_EQ(run("user list " + f), std::make_pair(0, std::string("alice\nbob\n")));
  EXPECT_EQ(run("user remove " + f + " bob"), std::make_pair(0, std::string("removed user bob\n")));
  EXPECT_EQ(run("user list " + f), std::make_pair(0, std::string("alice\n")));

  struct Case {
    const char* what;
    std::string args;
    std::string input;
    std::string message;
  };
  const Case refused[] = {
      {"an empty password", "user add " + f + " carol", "\n",
       "aspservice: the password is empty; nothing was changed\n"},
      {"no password at all", "user add " + f + " carol", "",
       "aspservice: no password on standard input\n"},
      {"a name with a colon", "user add " + f + " a:b", "x\n",
       "aspservice: \"a:b\" is not a usable name: 1 to 64 printable characters without ':' or "
       "spaces\n"},
      {"removing a user that is not there", "user remove " + f + " bob", "",
       "aspservice: no user bob in " + file + "\n"},
      {"listing a file that is not there", "user list --file " + quoted(file + ".none"), "",
       "aspservice: no such file: " + file + ".none\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    const auto [code, out] = run(c.args, c.input);
    EXPECT_NE(code, 0);
    EXPECT_EQ(out, c.message);
  }
  EXPECT_EQ(run("user list " + f), std::make_pair(0, std::string("alice\n")));
  EXPECT_FALSE(fs::exists(file + ".none"));
}

TEST(CredentialCommandsTest, ATokenIsPrintedOnceAndOnlyItsHashIsStored) {
  asp::test::TempFolder folder{"token-commands"};
  const std::string file = (folder.path() / "tokens").string();
  const std::string f = "--file " + quoted(file);
  const auto [code, out] = runShell(quoted(ASPSERVICE_BINARY) + " token new " + f + " deploy");
  ASSERT_EQ(code, 0);
  ASSERT_EQ(out.size(), 44u) << out;  // 43 characters of base64url and the line end
  const std::string token = out.substr(0, 43);
  EXPECT_EQ(readFile(file), "deploy:" + web::sha256Hex(token) + "\n");
  EXPECT_EQ(modeOf(file), 0600u);

  const auto [again, replaced] = run("token new " + f + " deploy");
  EXPECT_EQ(again, 0);
  EXPECT_NE(replaced.find("the token deploy had before is revoked"), std::string::npos);
  EXPECT_EQ(readFile(file).find(web::sha256Hex(token)), std::string::npos);

  EXPECT_EQ(run("token list " + f), std::make_pair(0, std::string("deploy\n")));
  EXPECT_EQ(run("token remove " + f + " deploy"),
            std::make_pair(0, std::string("removed token deploy\n")));
  EXPECT_EQ(readFile(file), "");
}

}  // namespace
}  // namespace asp::app
