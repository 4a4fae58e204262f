// user add|remove|list and token new|remove|list: the users and tokens files a site's access rules
// name (platform/web/credential_files.h).
//
// A password is read from the terminal without echo (asked twice), or as the first line of
// standard input when that is not a terminal, so that a script can pipe it in; it never comes from
// the command line, where other users could read it. A new token is printed once on standard
// output; only its SHA-256 is stored. Every change takes the file's lock and replaces it atomically
// with mode 0600.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "apps/aspservice/commands.h"
#include "apps/aspservice/no_echo.h"
#include "platform/web/credential_files.h"
#include "src/com/replace_file.h"

namespace asp::app {

namespace {

using web::CredentialEntries;
using web::CredentialKind;

// Filled in by CLI11 during parsing and read afterwards by the command's callback. The list
// commands register no NAME, so `name` stays empty for them.
struct CredentialOptions {
  std::string file;
  std::string name;
};

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Called before a password is asked for or the file is touched. The ban on ':' matters to the
// format: a line is NAME:HASH, and a colon inside the name would move the split.
void requireName(const std::string& name) {
  if (!web::isCredentialName(name)) {
    fail("\"" + name +
         "\" is not a usable name: 1 to 64 printable characters without ':' or spaces");
  }
}

// One line of standard input, without its line end; false at its end.
bool readLine(std::string& out) {
  out.clear();
  // getline fails only when nothing at all could be read, so a last line without a line end still
  // counts, and a blank line returns true with `out` empty.
  if (!std::getline(std::cin, out)) return false;
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return true;
}

// The result is non-empty on return; every other outcome throws before the caller has opened the
// credentials file for editing.
std::string readPassword(const std::string& name) {
  std::string password;
  if (!::isatty(STDIN_FILENO)) {
    if (!readLine(password)) fail("no password on standard input");
  } else {
    std::string again;
    // The guard lives to the end of this branch, so it spans both reads and is also destroyed when
    // one of the fail calls throws.
    NoEcho quiet(STDIN_FILENO);
    // The prompts go to standard error to keep them out of redirected output, and are flushed
    // because they end without a newline.
    std::fprintf(stderr, "Password for %s: ", name.c_str());
    std::fflush(stderr);
    if (!readLine(password)) fail("no password given");
    std::fprintf(stderr, "Again: ");
    std::fflush(stderr);
    if (!readLine(again)) fail("no password given");
    if (again != password) fail("the two passwords differ; nothing was changed");
  }
  // Both branches meet here: a blank line piped in passes readLine and is refused at this point.
  if (password.empty()) fail("the password is empty; nothing was changed");
  return password;
}

void requireFile(const std::string& file) {
  std::error_code error;
  // The error_code overload returns false instead of throwing, so a missing path, a folder and a
  // failed lookup all end in the same message.
  if (!std::filesystem::is_regular_file(file, error)) fail("no such file: " + file);
}

// Faults do not hide the readable entries: these are still printed, and the failure comes last, so
// that a script does not take the list for complete.
void list(CredentialKind kind, const std::string& file) {
  requireFile(file);
  std::string text;
  if (!asp::readWholeFile(file, text)) fail("cannot read " + file + ": " + std::strerror(errno));
  const web::CredentialReading reading = web::readCredentials(kind, text, file);
  for (const std::string& fault : reading.faults) std::fprintf(stderr, "%s\n", fault.c_str());
  for (const auto& entry : reading.entries) std::printf("%s\n", entry.first.c_str());
  if (!reading.faults.empty()) fail("the file has faults");
}

// `kind` chooses the file format, while `what` is only the word used in messages. The lambda just
// records whether the name was there; the failure is raised once the edit has returned.
void remove(CredentialKind kind, const CredentialOptions& options, const char* what) {
  requireName(options.name);
  requireFile(options.file);
  bool removed = false;
  web::editCredentialFile(kind, options.file, [&](CredentialEntries& entries) {
    removed = entries.erase(options.name) == 1;
  });
  if (!removed) fail("no " + std::string(what) + " " + options.name + " in " + options.file);
  std::fprintf(stderr, "removed %s %s\n", what, options.name.c_str());
}

void addUser(const CredentialOptions& options) {
  requireName(options.name);
  // Asking and hashing come before the edit, so the file's lock is not held while somebody types.
  const std::string hash = web::hashPassword(readPassword(options.name));
  bool replaced = false;
  web::editCredentialFile(CredentialKind::Users, options.file, [&](CredentialEntries& entries) {
    // Must be asked before the assignment below, which inserts the name and would make the answer
    // true for new users as well.
    replaced = entries.contains(options.name);
    entries[options.name] = hash;
  });
  std::fprintf(stderr, "%s user %s\n", replaced ? "changed the password of" : "added",
               options.name.c_str());
}

// The token is printed only after the edit has returned: if the edit throws, no token appears that
// the file does not know.
void newToken(const CredentialOptions& options) {
  requireName(options.name);
  const std::string token = web::newToken();
  const std::string digest = web::sha256Hex(token);
  bool replaced = false;
  web::editCredentialFile(CredentialKind::Tokens, options.file, [&](CredentialEntries& entries) {
    replaced = entries.contains(options.name);
    entries[options.name] = digest;
  });
  // This notice goes to standard error, so standard output carries the token alone and can be
  // captured by a script.
  if (replaced) std::fprintf(stderr, "the token %s had before is revoked\n", options.name.c_str());
  std::printf("%s\n", token.c_str());
  std::fflush(stdout);
}

// CLI11 keeps references to the fields of `*options` and writes to them while parsing, so the
// object must outlive this call. The callback that each caller attaches holds a copy of the shared
// pointer and keeps it alive.
CLI::App* subcommand(CLI::App& parent, const char* name, const char* help,
                     const std::shared_ptr<CredentialOptions>& options, bool takesName,
                     const char* fileHelp) {
  CLI::App* command = parent.add_subcommand(name, help);
  command->add_option("--file", options->file, fileHelp)->required();
  if (takesName) command->add_option("NAME", options->name, "the name")->required();
  return command;
}

}  // namespace

void addCredentialCommands(CLI::App& app) {
  CLI::App* user = app.add_subcommand("user", "Manage a users file (Basic credentials)");
  // Exactly one subcommand has to follow: `user` on its own is a usage error.
  user->require_subcommand(1);
  constexpr const char* usersFile = "The users file (NAME:HASH a line)";
  {
    // Each command gets an options object of its own, so a value bound for one never shows up in
    // another.
    auto options = std::make_shared<CredentialOptions>();
    subcommand(*user, "add", "Add a user or change their password (read without echo)", options,
               true, usersFile)
        ->callback([options] { addUser(*options); });
  }
  {
    auto options = std::make_shared<CredentialOptions>();
    subcommand(*user, "remove", "Remove a user", options, true, usersFile)->callback([options] {
      remove(CredentialKind::Users, *options, "user");
    });
  }
  {
    auto options = std::make_shared<CredentialOptions>();
    subcommand(*user, "list", "List the users' names", options, false, usersFile)
        ->callback([options] { list(CredentialKind::Users, options->file); });
  }

  CLI::App* token = app.add_subcommand("token", "Manage a tokens file (Bearer tokens)");
  token->require_subcommand(1);
  constexpr const char* tokensFile = "The tokens file (NAME:SHA256 a line)";
  {
    auto options = std::make_shared<CredentialOptions>();
    subcommand(*token, "new", "Make a token for NAME and print it once (replaces NAME's token)",
               options, true, tokensFile)
        ->callback([options] { newToken(*options); });
  }
  {
    auto options = std::make_shared<CredentialOptions>();
    subcommand(*token, "remove", "Revoke NAME's token", options, true, tokensFile)
        ->callback([options] { remove(CredentialKind::Tokens, *options, "token"); });
  }
  {
    auto options = std::make_shared<CredentialOptions>();
    subcommand(*token, "list", "List the tokens' names", options, false, tokensFile)
        ->callback([options] { list(CredentialKind::Tokens, options->file); });
  }
}

}  // namespace asp::app
