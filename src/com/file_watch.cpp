// The inotify watch and the order of its generation bumps, on which the exactness of `now()` rests.
//
// A mark is the generation read under drainMutex_, so it is always even. Draining makes the
// generation odd before the first event is read and even again after the last, under the mutex:
// a look that finds the queue empty because a drain has just read it (the ioctl below and that
// read meet on the instance's queue lock in the kernel) reads the generation after the drain's
// first bump, which no mark taken before the drain equals. A change after a mark therefore shows
// either as a waiting event or as a generation the mark no longer equals.
//
// The mark is taken before the watches are added: a change between the two is before the
// caller's look at the file, which comes after `arm`; a watch the kernel drops after it was added
// (the folder deleted or unmounted) queues IN_IGNORED, an event after the mark.
#include "src/com/file_watch.h"

#include <linux/magic.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace asp {

namespace {

// Every change the file itself can see; reading, opening and closing after reading are left out,
// as the watch's own users read the files they watch. The file's own watch also tells when its
// entry goes: an unlink, a hard link made, or a rename over it changes the link count (IN_ATTRIB),
// and a rename or exchange of the file moves it (IN_MOVE_SELF).
constexpr std::uint32_t kFileEvents = IN_ALL_EVENTS & ~(IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE);
// A folder on the path changes what the path names only by being moved or deleted (it holds the
// file, so it is not empty and can only be moved away) or by its rights (IN_ATTRIB, which also
// comes for a change to the metadata of any entry in it). Writes to its other entries are left
// out, so that a log written beside the file raises nothing.
constexpr std::uint32_t kFolderEvents = IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB;
// A watched folder's own watch: what its entries see, as a file's own watch, and the entries
// coming and going. Closing after a write is left out: the write itself was an event, and an
// entry opened for writing but never written (a database another connection closes) changes
// nothing.
constexpr std::uint32_t kEntryEvents = kFileEvents & ~std::uint32_t{IN_CLOSE_WRITE};

// Counted in the child of every fork: an inotify instance made before the fork is shared with
// the parent, and a child reading its events would take them from the parent.
std::atomic<unsigned> forkCount{0};

void countFork() noexcept { forkCount.fetch_add(1, std::memory_order_relaxed); }

unsigned forksSoFar() noexcept {
  static const bool counting = [] { return ::pthread_atfork(nullptr, nullptr, &countFork) == 0; }();
  // Without the handler a child could not tell; the watch is then never used.
  return counting ? forkCount.load(std::memory_order_relaxed) : ~0u;
}

// Whether every change to the file system holding `path` passes through this kernel, so that
// inotify sees it: local file systems, not network or user-space ones.
bool changesAreLocal(const char* path) noexcept {
  struct statfs info {};
  if (::statfs(path, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

FileWatch::FileWatch() noexcept : forks_(forksSoFar()) {
  if (forks_ != ~0u) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

FileWatch::FileWatch(Unavailable) noexcept {}

FileWatch::~FileWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileWatch::usable() const noexcept {
  return fd_ >= 0 && !broken_.load(std::memory_order_relaxed) &&
         forks_ == forkCount.load(std::memory_order_relaxed);
}

std::optional<FileWatch::Mark> FileWatch::arm(const std::string& file) {
  return armPath(file, Target::file);
}

std::optional<FileWatch::Mark> FileWatch::armFolder(const std::string& folder) {
  return armPath(folder, Target::folder);
}

std::optional<FileWatch::Mark> FileWatch::armPath(const std::string& path, Target target) {
  if (!usable()) return std::nullopt;
  Mark mark = 0;
  {
    std::lock_guard lock(drainMutex_);
    drain();
    mark = generation_.load();
  }
  if (!watchPath(path, target) || broken_.load()) return std::nullopt;
  return mark;
}

std::optional<FileWatch::Mark> FileWatch::now() const noexcept {
  if (!usable()) return std::nullopt;
  int waiting = 0;
  if (::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting != 0) return std::nullopt;
  return generation_.load();
}

void FileWatch::drain() {
  int waiting = 0;
  if (::ioctl(fd_, FIONREAD, &waiting) != 0) {
    broken_.store(true);
    return;
  }
  if (waiting == 0) return;
  generation_.fetch_add(1);
  // What waited when the drain began is read; events arriving meanwhile may stay for the next
  // look to find, so that a steady stream of them cannot hold the drain here.
  alignas(inotify_event) char buffer[4096];
  long left = waiting;
  while (left > 0) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      left -= n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n == 0 || errno != EAGAIN) broken_.store(true);
      break;
    }
  }
  generation_.fetch_add(1);
}

bool FileWatch::watchPath(const std::string& path, Target target) const {
  if (path.empty() || path.front() != '/') return false;
  std::vector<std::string_view> names;
  for (std::size_t begin = 1; begin <= path.size();) {
    std::size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string_view name(path.data() + begin, end - begin);
    begin = end + 1;
    if (name == "." || name == "..") return false;
    if (!name.empty()) names.push_back(name);
  }
  // A path ending in '/' names a folder; the root folder has no name.
  if (target == Target::file && (names.empty() || path.back() == '/')) return false;

  // The folders above the target, from the root down, so that each folder is looked up inside
  // one already watched: if that one is moved away or deleted later, the watch says so.
  // IN_DONT_FOLLOW with IN_ONLYDIR refuses a link in the folder's place.
  std::string current = "/";
  for (std::size_t depth = 0; depth < names.size(); ++depth) {
    if (depth > 0) {
      if (current.size() > 1) current += '/';
      current += names[depth - 1];
    }
    if (::inotify_add_watch(fd_, current.c_str(),
                            kFolderEvents | IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD) < 0 ||
        !changesAreLocal(current.c_str())) {
      return false;
    }
  }
  if (!names.empty()) {
    if (current.size() > 1) current += '/';
    current += names.back();
  }
  struct stat info {};
  if (target == Target::folder) {
    return ::inotify_add_watch(fd_, current.c_str(),
                               kEntryEvents | IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD) >= 0 &&
           ::lstat(current.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           changesAreLocal(current.c_str());
  }
  // A watch on the file itself sees a write through any of its names.
  if (::inotify_add_watch(fd_, current.c_str(), kFileEvents | IN_DONT_FOLLOW | IN_MASK_ADD) < 0) {
    return false;
  }
  return ::lstat(current.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         changesAreLocal(current.c_str());
}

}  // namespace asp
