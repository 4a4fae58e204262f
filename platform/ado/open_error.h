// DatabaseFileError: a SQLite database file that cannot be opened.
//
// Raised by Connection::open as the error every failure of this library is (databaseError); its
// description names the file by its full path, which is for the host's log and the operator.
// `file()` and `reason()` give the two parts, so that whatever shows the failure to a client names
// the file its own way. A plain value, safe to copy and read from any thread.
#pragma once

#include <string>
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

}  // namespace asp::ado
