// Locked, atomic replacement of a file.
#include "src/com/replace_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace asp {

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Closes now, for the writes whose close result matters.
  int close() noexcept { return fd_ < 0 ? 0 : ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// A new file beside `file` under a name nobody can guess, made by this call alone and never
// through a link, never wider than `mode` from its first moment (the umask may narrow it; it is
// given `mode` exactly once open when `exact`).
Descriptor createTemporary(const std::filesystem::path& file, mode_t mode, bool exact,
                           std::filesystem::path& name) {
  for (int attempt = 0;; ++attempt) {
    unsigned char bytes[8];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
      throw FileError("write", file, errno);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string suffix = ".tmp.";
    for (const unsigned char b : bytes) {
      suffix += kHex[b >> 4];
      suffix += kHex[b & 15];
    }
    name = file;
    name += suffix;
    Descriptor fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() >= 0) {
      if (exact && ::fchmod(fd.get(), mode) != 0) {
        const int error = errno;
        ::unlink(name.c_str());
        throw FileError("write", file, error);
      }
      return fd;
    }
    if (errno != EEXIST || attempt == 16) throw FileError("write", file, errno);
  }
}

void writeWhole(Descriptor& fd, const std::filesystem::path& file, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError("write", file, errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) throw FileError("write", file, errno);
  if (fd.close() != 0) throw FileError("write", file, errno);
}

std::filesystem::path withSuffix(const std::filesystem::path& file, const char* suffix) {
  std::filesystem::path p = file;
  p += suffix;
  return p;
}

}  // namespace

FileError::FileError(std::string doing, const std::filesystem::path& file, int error)
    : std::runtime_error("cannot " + doing + " " + file.string() + ": " + std::strerror(error)),
      doing_(std::move(doing)),
      error_(error) {}

bool readWholeFile(const std::filesystem::path& file, std::string& out) {
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  out.clear();
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

void replaceFile(const std::filesystem::path& file, const std::function<std::string()>& make,
                 std::optional<mode_t> mode) {
  const std::filesystem::path folder = file.parent_path();
  if (!folder.empty()) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw FileError("create the folder of", file, error.value());
  }

  // The lock is opened, never followed: a link planted under its name is refused.
  const std::filesystem::path lockFile = withSuffix(file, ".lock");
  Descriptor lock(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) throw FileError("lock", file, errno);
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw FileError("lock", file, errno);
  }

  const std::string text = make();
  if (!mode) {
    // The new file keeps the rights the old one was given.
    struct stat old {};
    if (::stat(file.c_str(), &old) == 0) mode = old.st_mode & 07777;
  }
  std::filesystem::path temporary;
  Descriptor fd = createTemporary(file, mode.value_or(0644), mode.has_value(), temporary);
  try {
    writeWhole(fd, file, text);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw FileError("replace", file, error);
  }
  // The rename itself must reach the disk, or a crash could bring back the old file.
  Descriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace asp
