// Locked, atomic replacement of a file.
#include "platform/com/replace_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace asp {

namespace {

// Replaces a file in one step by writing a complete sibling and renaming it into place.
// replaceFile takes the lock, asks its callback for the text, has writeWhole put that text on
// disk, renames, then syncs the folder; the order matters, since a rename before the sync could
// expose unwritten data after a crash. Descriptor closes what each step opened on every exit,
// including exceptions, and that close also gives up the lock.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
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

void writeWhole(const std::filesystem::path& file, std::string_view text,
                std::optional<mode_t> mode) {
  Descriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw FileError("write", file, errno);
  // The mode given to open applies only to a newly created file and is cut by the umask. fchmod
  // sets the exact bits, also on a leftover temporary, before any text is written.
  if (mode && ::fchmod(fd.get(), *mode) != 0) throw FileError("write", file, errno);
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError("write", file, errno);
    }
    // A write may take fewer bytes than asked: if 6 of 10 are taken, the loop goes round again
    // with the last 4.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) throw FileError("write", file, errno);
  if (fd.close() != 0) throw FileError("write", file, errno);
}

std::filesystem::path withSuffix(const std::filesystem::path& file, const char* suffix) {
  std::filesystem::path p = file;
  // += appends to the name itself, where / would add a path component, so the result stays in the
  // same folder and the rename stays within one filesystem.
  p += suffix;
  return p;
}

}  // namespace

FileError::FileError(std::string doing, const std::filesystem::path& file, int error)
    : std::runtime_error("cannot " + doing + " " + file.string() + ": " + std::strerror(error)),
      doing_(std::move(doing)),
      error_(error) {}

// A failed open leaves `out` untouched, but a failed read leaves the part read so far in it.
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

  const std::filesystem::path lockFile = withSuffix(file, ".lock");
  // The lock sits on its own file because the rename puts a new inode at FILE, and a lock on the
  // old inode would not hold back a writer that opens the new one.
  Descriptor lock(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (lock.get() < 0) throw FileError("lock", file, errno);
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw FileError("lock", file, errno);
  }

  // Runs before the temporary is opened, so an exception here leaves nothing to remove.
  const std::string text = make();
  const std::filesystem::path temporary = withSuffix(file, ".tmp");
  try {
    if (!mode) {
      // The new file keeps the rights the old one was given.
      struct stat old {};
      // The mask drops the file type bits: 0100640 becomes 0640.
      if (::stat(file.c_str(), &old) == 0) mode = old.st_mode & 07777;
    }
    writeWhole(temporary, text, mode);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int error = errno;
    ::unlink(temporary.c_str());
    throw FileError("replace", file, error);
  }
  // The rename itself must reach the disk, or a crash could bring back the old file.
  Descriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace asp
