// Users and tokens files, password hashes and token digests.
#include "platform/web/credential_files.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "src/com/replace_file.h"

namespace asp::web {

namespace {

constexpr std::size_t kMaxNameLength = 64;
constexpr mode_t kCredentialFileMode = 0600;

// True for an empty text as well; the caller checks the length of 64 itself.
bool isLowerHex(std::string_view text) noexcept {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// crypt_r's scratch space is 32 KiB: one per thread, made on the first verification.
crypt_data& scratch() {
  // The memory belongs to the thread and is reused by each call, so a result of crypt_r must be
  // compared or copied before the next one.
  thread_local auto data = std::make_unique<crypt_data>();
  return *data;
}

}  // namespace

// Keeps names readable by readCredentials(): a leading '#' would make the line a comment, and a
// ':' would end the name early.
bool isCredentialName(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxNameLength || name.front() == '#') return false;
  for (const char c : name) {
    // Where char is signed, a byte such as 0xC3 is negative; as unsigned it is 195 and fails the
    // 0x7F test.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == ':') return false;
  }
  return true;
}

// Looks at the method prefix alone. A hash that is malformed after it passes here and is refused
// by crypt_r in verifyPassword().
bool isPasswordHash(std::string_view hash) noexcept {
  return hash.starts_with("$y$") || hash.starts_with("$2b$") || hash.starts_with("$6$");
}

CredentialReading readCredentials(CredentialKind kind, std::string_view text,
                                  const std::filesystem::path& file) {
  CredentialReading out;
  std::vector<std::string> twice;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line needs no '\n', and a '\n' at the very end of the text starts no further line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const auto fault = [&](const char* what) {
      out.faults.push_back(file.string() + ":" + std::to_string(number) + ": " + what);
    };
    // The first ':' splits the line, so any later one stays in the hash.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      fault("not NAME:HASH");
      continue;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view hash = line.substr(colon + 1);
    if (!isCredentialName(name)) {
      fault("the name must be 1 to 64 printable characters without ':' or spaces");
      continue;
    }
    if (kind == CredentialKind::Users && !isPasswordHash(hash)) {
      fault("the hash must be a crypt(3) hash: $y$ (yescrypt), $2b$ (bcrypt) or $6$ (SHA-512)");
      continue;
    }
    if (kind == CredentialKind::Tokens && (hash.size() != 64 || !isLowerHex(hash))) {
      fault("the hash must be 64 lowercase hex digits (the SHA-256 of the token)");
      continue;
    }
    // emplace keeps the first entry, so a third line with the same name is a fault too. Erasing
    // must therefore wait until the loop is over. A line refused above was never entered and does
    // not count as a first writing.
    if (!out.entries.emplace(std::string(name), std::string(hash)).second) {
      fault("the name is written twice");
      twice.emplace_back(name);
    }
  }
  // Neither line of a name written twice is taken: which one was meant cannot be told.
  for (const std::string& name : twice) out.entries.erase(name);
  return out;
}

std::string writeCredentials(const CredentialEntries& entries) {
  std::string out;
  for (const auto& [name, hash] : entries) out += name + ":" + hash + "\n";
  return out;
}

std::optional<std::string> weakHashReason(std::string_view hash) {
  // Reads a whole text as a decimal number. "12x", an empty text or a value too large for unsigned
  // long gives nothing.
  const auto number = [](std::string_view digits) -> std::optional<unsigned long> {
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
      return std::nullopt;
    }
    return value;
  };
  if (hash.starts_with("$6$")) {
    unsigned long rounds = 5000;  // crypt's default when the hash names none
    constexpr std::string_view kRounds = "rounds=";
    if (const std::string_view rest = hash.substr(3); rest.starts_with(kRounds)) {
      // For "rounds=656000$salt" the '$' is at 13, and 13 - 7 leaves the six digits. Without a '$'
      // the count stays huge and substr takes all the rest.
      const std::string_view digits = rest.substr(kRounds.size(), rest.find('$') - kRounds.size());
      // A count that cannot be read becomes 0 and so is reported as weak.
      rounds = number(digits).value_or(0);
    }
    if (rounds >= kStrongSha512Rounds) return std::nullopt;
    return "a $6$ (SHA-512) hash of " + std::to_string(rounds) +
           " rounds, checked in a fraction of yescrypt's time";
  }
  if (hash.starts_with("$2b$")) {
    // In "$2b$12$" the cost is the two characters at offset 4. The prefix test guarantees four
    // characters, so substr cannot throw on a shorter hash; the cost is then unread and shown as
    // "?".
    const auto cost = number(hash.substr(4, 2));
    if (cost && *cost >= 10) return std::nullopt;
    return "a bcrypt hash of cost " + (cost ? std::to_string(*cost) : std::string("?")) +
           ", below 10";
  }
  if (hash.starts_with("$y$")) return std::nullopt;
  return "a hash of a method this host does not take";
}

bool verifyPassword(std::string_view password, const std::string& hash) {
  // crypt takes a C string: a password with a NUL would be checked cut short.
  if (password.find('\0') != std::string_view::npos) return false;
  const std::string phrase(password);
  crypt_data& data = scratch();
  // The stored hash serves as the setting: it begins with the method, cost and salt, so the right
  // password reproduces the entire string.
  const char* result = crypt_r(phrase.c_str(), hash.c_str(), &data);
  // A refused setting gives NULL or a text beginning with '*'.
  const bool ok = result && result[0] != '*' && constantTimeEquals(result, hash);
  // `result` points into this buffer, so the comparison has to come before the wipe.
  OPENSSL_cleanse(data.output, sizeof data.output);
  return ok;
}

std::string hashPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) {
    throw std::runtime_error("a password cannot hold a NUL character");
  }
  // With no random bytes passed in, the library draws the salt from the system; a count of 0
  // selects the method's default cost. The string is allocated with malloc and freed below.
  char* setting = crypt_gensalt_ra("$y$", 0, nullptr, 0);
  if (!setting)
    throw std::runtime_error("cannot make a yescrypt salt: " + std::string(std::strerror(errno)));
  const std::string phrase(password);
  crypt_data& data = scratch();
  const char* result = crypt_r(phrase.c_str(), setting, &data);
  std::free(setting);
  if (!result || result[0] == '*') throw std::runtime_error("cannot hash the password");
  // Copied before the wipe, as `result` points into the scratch space.
  std::string hash(result);
  OPENSSL_cleanse(data.output, sizeof data.output);
  return hash;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (const unsigned char b : digest) {
    // High half first: 0xAF becomes "af". The 32 bytes give the 64 lowercase digits that
    // readCredentials() demands of a tokens file.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string newToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a token");
  // For 32 bytes this is 4 * 11 + 1 = 45: 44 characters of base64 and the NUL that EVP_EncodeBlock
  // writes. As 32 is two more than a multiple of 3, one '=' ends the text, and dropping it leaves
  // 43.
  char encoded[4 * ((sizeof bytes + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded), bytes, sizeof bytes);
  std::string out(encoded, static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) noexcept {
  // The sizes must be compared first, since CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

CredentialFile::CredentialFile(CredentialKind kind, std::filesystem::path file, Log log)
    : kind_(kind), file_(std::move(file)), log_(std::move(log)) {
  // No other thread can know the object yet; the lock is taken because reload() requires it.
  std::lock_guard lock(mutex_);
  bool unread = false;
  if (const auto faults = reload(stampOfFile(file_.c_str()), unread)) {
    std::string message;
    for (const std::string& fault : *faults) message += (message.empty() ? "" : "\n") + fault;
    throw std::runtime_error(message);
  }
}

CredentialFile::Version CredentialFile::current() {
  // The stamp is taken before the file is read. If the file is replaced in between, the kept stamp
  // is the older one, and a later call sees a difference and reads again.
  const std::optional<FileStamp> stamp = stampOfFile(file_.c_str());
  {
    std::shared_lock lock(mutex_);
    // Two missing stamps compare equal, so a file that stays away is reported once and not at
    // every call.
    if (stamp == stamp_) return good_;
  }
  std::unique_lock lock(mutex_);
  // Compared again because another thread may have read this version while the lock was changed
  // from shared to exclusive.
  if (stamp != stamp_) {
    bool unread = false;
    if (const auto faults = reload(stamp, unread)) {
      const char* what = unread ? " (every credential of the file is refused)"
                                : " (the line is refused; the other lines are taken)";
      // Runs with mutex_ held alone, so the log function must not call current() on this object.
      for (const std::string& fault : *faults) log_(fault + what);
    }
  }
  return good_;
}

std::optional<std::vector<std::string>> CredentialFile::reload(
    const std::optional<FileStamp>& stamp, bool& unread) {
  // Kept even if the read below fails, so the same failure is not tried and logged again until the
  // stamp changes.
  stamp_ = stamp;
  std::string text;
  std::optional<std::vector<std::string>> faults;
  CredentialReading reading;
  unread = !stamp || !readWholeFile(file_, text);
  if (unread) {
    // Removed or unreadable: nothing of it is taken any more, which is how a file is revoked.
    faults = std::vector<std::string>{file_.string() + ": cannot be read: " + std::strerror(errno)};
  } else {
    reading = readCredentials(kind_, text, file_);
    if (!reading.faults.empty()) faults = std::move(reading.faults);
  }
  // A new map is made rather than the old one edited, so a Version a caller still holds stays
  // unchanged. After a failed read `reading` is empty, and the map holds no entries but is not
  // null.
  good_.entries = std::make_shared<const CredentialEntries>(std::move(reading.entries));
  // Also raised after a failed read, so a holder of an older generation can tell that its entries
  // are out of date.
  ++good_.generation;
  return faults;
}

void editCredentialFile(CredentialKind kind, const std::filesystem::path& file,
                        const std::function<void(CredentialEntries&)>& change) {
  replaceFile(
      file,
      [&] {
        CredentialEntries entries;
        std::string text;
        if (readWholeFile(file, text)) {
          CredentialReading reading = readCredentials(kind, text, file);
          // readCredentials() leaves faulty lines out of the entries, so writing the rest back
          // would delete them from the file.
          if (!reading.faults.empty()) {
            std::string message;
            for (const std::string& fault : reading.faults) message += "\n" + fault;
            throw std::runtime_error("the file has faults; it is left as it is:" + message);
          }
          entries = std::move(reading.entries);
        } else if (errno != ENOENT) {
          // Only a file that does not exist counts as empty. Taking any other read error that way
          // would replace the existing entries with just the edit.
          throw FileError("read", file, errno);
        }
        change(entries);
        // The new text is made from the entries alone, in name order; comment lines and blank
        // lines are not carried over.
        return writeCredentials(entries);
      },
      kCredentialFileMode);
}

}  // namespace asp::web
