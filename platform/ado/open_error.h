// The errors of a database that cannot be opened: DatabaseFileError, a SQLite database file;
// DatabaseConnectError, a database server (PostgreSQL, ODBC) that refuses or cannot be reached.
//
// Raised by Connection::open as the error every failure of this library is (databaseError); the
// description holds the whole context (the file's full path, the server's host, port, user and
// database, a password masked), which is for the host's log and the operator. `reason()` is the
// database's own message without that context, so that whatever shows the failure to a remote
// client names the connection its own way. Plain values, safe to copy and read from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/ado/connection.h"

namespace asp::ado {

class DatabaseFileError : public AutomationError {
 public:
  // `file` as opened (absolute once a relative one is taken from the site folder); `reason` is the
  // database's own message, which names no path.
  DatabaseFileError(std::string file, std::string reason)
      : AutomationError(databaseError("cannot open the SQLite database " + file + ": " + reason)),
        file_(std::move(file)),
        reason_(std::move(reason)) {}

  const std::string& file() const noexcept { return file_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string file_;
  std::string reason_;
};

class DatabaseConnectError : public AutomationError {
 public:
  // `context` says what was being reached ("cannot connect to ..."), `reason` the database's or
  // the driver's message, which names no part of the connection string.
  DatabaseConnectError(const std::string& context, std::string reason)
      : AutomationError(databaseError(context)), reason_(std::move(reason)) {}

  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// The reason of a failed PostgreSQL connection, from libpq's message: the server's own message
// without the "connection to server at "HOST", port N failed: " libpq puts before it, nor the
// hints after it; a host name that cannot be looked up is not repeated.
std::string postgresConnectReason(std::string_view message);

}  // namespace asp::ado
