// Replacing a file whole, so that a crash or a concurrent writer never leaves it half written:
// under an exclusive lock on FILE.lock the new text goes to a new FILE.tmp.RANDOM, is synced, and
// is renamed over FILE; the rename is synced with the folder. The temporary file is made
// exclusively (O_EXCL, no link followed) under a name nobody can guess, with its final rights from
// its first moment, so that a link or a file planted in the folder is never written through nor
// read by others while it fills; a link planted as FILE.lock is refused. The registry and the
// site's credential files are written so.
//
// Any thread; writers of one file in any process take turns on the lock.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace asp {

// A system call on a file failed: what was being done ("read", "write", "lock", "replace", "create
// the folder of") and its errno.
class FileError : public std::runtime_error {
 public:
  FileError(std::string doing, const std::filesystem::path& file, int error);
  const std::string& doing() const noexcept { return doing_; }
  int error() const noexcept { return error_; }

 private:
  std::string doing_;
  int error_;
};

// Reads the whole file; false with errno set when it cannot be opened or read.
bool readWholeFile(const std::filesystem::path& file, std::string& out);

// Creates the folder of `file` when missing, takes the lock, and replaces `file` with what `make`
// returns (called under the lock, so it may read the current file and build on it). The new file
// gets `mode` when one is given, else the rights of the file it replaces, else 0644 under the
// umask. Raises FileError; what `make` raises passes through with the file left as it was.
void replaceFile(const std::filesystem::path& file, const std::function<std::string()>& make,
                 std::optional<mode_t> mode = std::nullopt);

}  // namespace asp
