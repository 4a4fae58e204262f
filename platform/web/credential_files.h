// Credential files: a site's users file and tokens file, the secrets' hashes and how they are
// checked, and the edits `aspservice user` and `aspservice token` make.
//
//   users file:   NAME:HASH     a line; HASH in crypt(3) form (yescrypt "$y$", bcrypt "$2b$",
//                                SHA-512 "$6$")
//   tokens file:  NAME:SHA256   a line; the lowercase hex SHA-256 of the token
//
// Empty lines and lines beginning with '#' are skipped. A name is 1 to 64 bytes of printable ASCII
// other than ':' and space; a name written twice is a fault. No password or token is ever kept by
// this code beyond the call that checks it, and none appears in a fault: faults name the file and
// the line.
//
// The functions are pure or use per-thread state; a CredentialFile may be used by any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/com/file_stamp.h"

namespace asp::web {

enum class CredentialKind { Users, Tokens };

// name -> hash, as a file gives them.
using CredentialEntries = std::map<std::string, std::string, std::less<>>;

struct CredentialReading {
  CredentialEntries entries;
  std::vector<std::string> faults;  // "FILE:LINE: what is wrong", the line's text never included
};

CredentialReading readCredentials(CredentialKind kind, std::string_view text,
                                  const std::filesystem::path& file);

// The lines of a file holding `entries`, in name order.
std::string writeCredentials(const CredentialEntries& entries);

// Whether `name` can stand in a credential file.
bool isCredentialName(std::string_view name) noexcept;

// Whether `hash` is in a crypt(3) form this host verifies.
bool isPasswordHash(std::string_view hash) noexcept;

// Why `hash` is weak for a users file, or nothing when it is not: a `$6$` hash of fewer than
// kStrongSha512Rounds rounds, or a bcrypt hash of a cost below 10. A weak hash is guessed faster
// than the yescrypt hash the host checks unknown names against, and the time of its check tells
// that its user exists.
std::optional<std::string> weakHashReason(std::string_view hash);
inline constexpr unsigned long kStrongSha512Rounds = 50000;

// Whether `password` hashes to `hash` (crypt_r, on per-thread scratch space); false for a hash
// crypt refuses. Costs what the hash's method costs: tens of milliseconds for yescrypt.
bool verifyPassword(std::string_view password, const std::string& hash);

// A new yescrypt hash of `password` with a fresh salt. Raises std::runtime_error when the system
// cannot make one.
std::string hashPassword(std::string_view password);

// The lowercase hex SHA-256 of `bytes`.
std::string sha256Hex(std::string_view bytes);

// 32 random bytes in base64url without padding (43 characters).
std::string newToken();

// Compares in a time that depends on the lengths alone.
bool constantTimeEquals(std::string_view a, std::string_view b) noexcept;

// A credential file as the host serves with it: read at start, read again when its stamp changes.
// Revocation fails closed: a file removed or unreadable refuses every credential it held; a line
// with a fault is refused (logged once through `log`, naming the file and line) and the good lines
// of the version are taken; a name written twice is refused on both lines.
class CredentialFile {
 public:
  using Log = std::function<void(const std::string& line)>;

  struct Version {
    std::shared_ptr<const CredentialEntries> entries;
    std::uint64_t generation = 0;  // grows with every good version read
  };

  // Reads the file. Raises std::runtime_error with the faults (one a line) when it cannot be read
  // or has a fault: a site does not start with a broken credential file.
  CredentialFile(CredentialKind kind, std::filesystem::path file, Log log);
  CredentialFile(const CredentialFile&) = delete;
  CredentialFile& operator=(const CredentialFile&) = delete;

  // The current good version, after looking at the file's stamp (one stat).
  Version current();

  const std::filesystem::path& path() const noexcept { return file_; }
  CredentialKind kind() const noexcept { return kind_; }

 private:
  // Requires: mutex_ held. Takes the file as it is now; gives its faults, `unread` telling that
  // it could not be read at all.
  std::optional<std::vector<std::string>> reload(const std::optional<FileStamp>& stamp,
                                                 bool& unread);

  CredentialKind kind_;
  std::filesystem::path file_;
  Log log_;
  // Taken shared to compare the stamp, the usual case; alone to read a new version.
  std::shared_mutex mutex_;
  std::optional<FileStamp> stamp_;  // of the version last read
  Version good_;                    // what the version last read gives
};

// Changes the credential file `file` under FILE.lock and replaces it atomically with mode 0600:
// `change` gets the current entries (none when the file does not exist) and edits them. Raises
// std::runtime_error when the file has a fault or cannot be written; then the file stays as it was.
void editCredentialFile(CredentialKind kind, const std::filesystem::path& file,
                        const std::function<void(CredentialEntries&)>& change);

}  // namespace asp::web
