// OwnDatabaseServer: a throw-away PostgreSQL cluster or MariaDB server of one test's own, made by
// the project's scripts (scripts/lib/postgres.sh, scripts/lib/mariadb.sh), which the test may
// restart without disturbing the tests that share the run's servers.
//
// The scripts are found under ASPSERVICE_SOURCE_DIR, a definition the test's target sets. Each
// member runs a shell and waits for it; one thread at a time.
#pragma once

#include <sstream>
#include <string>

#include "tests/support/shell.h"
#include "tests/support/temp_folder.h"

namespace asp::test {

class OwnDatabaseServer {
 public:
  enum class Kind { Postgres, Mariadb };

  // Starts the server; url() is then its URL (ASPSERVICE_TEST_POSTGRES's or
  // ASPSERVICE_TEST_MARIADB's form), or empty with fault() telling why it did not start.
  explicit OwnDatabaseServer(Kind kind) : kind_(kind) {
    // The scripts choose a free port before the server binds it: another program may take it in
    // between, so a start that fails is tried again (its files removed first).
    for (int attempt = 0; attempt < 3 && url_.empty(); ++attempt) {
      const auto [code, out] = runShell(script(
          "{ " + std::string(kind_ == Kind::Postgres ? "pg_start" : "mariadb_start") +
          " >/dev/null; } 2>&1 || { " + stopper() + " >/dev/null 2>&1; exit 1; }; echo; echo \"$" +
          (kind_ == Kind::Postgres ? "PG_TEST_DIR" : "MARIADB_TEST_DIR") +
          "\"; echo \"$ASPSERVICE_TEST_" + (kind_ == Kind::Postgres ? "POSTGRES" : "MARIADB") +
          "\""));
      if (code != 0) {
        fault_ += out;
        continue;
      }
      // The last two lines: the folder, the URL.
      std::istringstream lines(out);
      std::string line, folder, url;
      while (std::getline(lines, line)) {
        folder = std::move(url);
        url = line;
      }
      folder_ = folder;
      url_ = url;
    }
  }
  ~OwnDatabaseServer() {
    if (!folder_.empty()) runShell(script(folderVariable() + " " + stopper() + " >/dev/null 2>&1"));
  }
  OwnDatabaseServer(const OwnDatabaseServer&) = delete;
  OwnDatabaseServer& operator=(const OwnDatabaseServer&) = delete;

  const std::string& url() const { return url_; }
  const std::string& fault() const { return fault_; }

  // Restarts the server on the same address, ending every session; "" or what went wrong.
  std::string restart() {
    const auto [code, out] = runShell(script(
        folderVariable() + " " +
        (kind_ == Kind::Postgres
             ? "pg_restart"
             : "MARIADB_TEST_SOCKET=" + quoted(folder_ + "/mariadb.sock") + " mariadb_restart") +
        " 2>&1"));
    return code == 0 ? std::string() : "the restart failed: " + out;
  }

 private:
  // The command running `body` after the script. Its output goes through a file: a server it
  // starts in the background would otherwise hold the reading end's pipe open for its life.
  std::string script(const std::string& body) const {
    const char* file = kind_ == Kind::Postgres ? "postgres.sh" : "mariadb.sh";
    const std::string output = quoted((output_.path() / "output").string());
    return "bash -c " +
           quoted("source " + quoted(std::string(ASPSERVICE_SOURCE_DIR) + "/scripts/lib/" + file) +
                  // A server of the caller's own, named in its environment, is never touched.
                  " && unset MARIADB_TEST_PID && " + body) +
           " >" + output + " 2>&1 </dev/null; code=$?; cat " + output + "; exit $code";
  }
  std::string folderVariable() const {
    return std::string(kind_ == Kind::Postgres ? "PG_TEST_DIR=" : "MARIADB_TEST_DIR=") +
           quoted(folder_);
  }
  const char* stopper() const { return kind_ == Kind::Postgres ? "pg_stop" : "mariadb_stop"; }

  Kind kind_;
  TempFolder output_{"database-server"};
  std::string folder_, url_, fault_;
};

}  // namespace asp::test
