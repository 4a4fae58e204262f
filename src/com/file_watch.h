// FileWatch: whether a few files may have changed, told without a stat per look, by an inotify
// instance watching the folders they are in.
//
// `arm(file)` takes a mark, then watches the file for any change (its entry going, by unlink or by
// a rename over it, included) and every folder on the path for being moved, deleted or given
// other rights. `now()` costs one non-blocking system call: it equals the mark while no event has
// arrived since the mark was taken. The kernel queues an event inside the system call that makes
// the change, so a change finished before `now()` is seen by it. Any event counts as a change, as
// do a lost event queue and a removed watch: the caller then looks at the file as it would
// without the watch, and arms again. Reading, mapping or stat-ing a watched file raises no event,
// nor does writing another file beside it.
//
// `arm` gives no mark for a file it cannot watch exactly, and the caller then looks at the file
// every time: a path that is relative or holds "." or "..", a symbolic link anywhere on the path,
// a missing file or one that is not a regular file, a folder on a file system that can change
// without this kernel's knowledge (network and user-space file systems), a watch the kernel
// refuses (limits), no inotify instance at all, or a child process after fork (it would share the
// instance with its parent). Nothing is seen of a file system mounted over a folder on the path,
// nor of writes through a shared writable mapping: neither raises an event.
//
// `armFolder(folder)` takes a mark the same way for what the folder holds: an entry created,
// removed or renamed in or out, and a change to one of its entries made through the folder
// (written, truncated, its rights or link count), besides the folder itself and every folder
// above it being moved, deleted or given other rights. It is the watch for names that may not
// exist yet, as a file that is not there cannot be watched. A change to an entry made through a
// hard link in another folder is not seen, nor closing an entry after writing it (the write was).
//
// Thread safety: every member may be called from any thread at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace asp {

class FileWatch {
 public:
  // Marks compare equal only while nothing watched has changed in between.
  using Mark = std::uint64_t;
  struct Unavailable {};

  // Makes the inotify instance; when there can be none the watch marks nothing.
  FileWatch() noexcept;
  // A watch that marks nothing, as one without inotify.
  explicit FileWatch(Unavailable) noexcept;
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Watches `file` and returns the mark to compare `now()` with; std::nullopt when `file` cannot
  // be watched exactly (see above). Requires: the caller looks at the file (stat, read) only after
  // this returns, so that a change racing with the look shows up as an event after the mark.
  std::optional<Mark> arm(const std::string& file);

  // As `arm`, for `folder` and its entries (see above); std::nullopt when `folder` cannot be
  // watched exactly: the rules for files apply, but it must be a folder.
  std::optional<Mark> armFolder(const std::string& folder);

  // The watch's state: equal to a mark from `arm` exactly when no event has arrived since that
  // mark; std::nullopt while an event waits, or when the watch marks nothing.
  std::optional<Mark> now() const noexcept;

 private:
  bool usable() const noexcept;
  // Reads the waiting events. Requires: drainMutex_ held.
  void drain();
  enum class Target { file, folder };
  std::optional<Mark> armPath(const std::string& path, Target target);
  // Adds the watches for `path`; false when it cannot be watched exactly.
  bool watchPath(const std::string& path, Target target) const;

  int fd_ = -1;
  unsigned forks_ = 0;  // the process's fork count when fd_ was made
  std::atomic<bool> broken_{false};
  // Even while no events are being read; changes only under drainMutex_.
  std::atomic<Mark> generation_{0};
  std::mutex drainMutex_;
};

}  // namespace asp
