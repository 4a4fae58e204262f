// The registry as last read, kept while the file is unchanged, with what object creation has
// looked up in it: creating an object per request must neither read nor search the file per
// request.
//
// `RegistrySnapshot::current()` gives the reading of the file `RegistryFile::path()` names at the
// call. A FileWatch tells, without a stat, whether that file may have changed since it was read;
// after any event the file is read again, which also catches an edit in place that keeps its
// size and modification time. A file the watch cannot follow (see file_watch.h) is compared by
// inode, size and modification time on every call instead, and read again when they differ.
//
// Thread safety: both classes may be used from any thread at once. Ownership: `current()` hands
// out a shared, immutable reading that stays valid as long as the caller holds it, also after the
// file has changed; a path from `serverOf` lives as long as the LoadedRegistry it came from.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "src/automation/ascii.h"
#include "src/automation/guid.h"
#include "src/com/file_stamp.h"
#include "src/com/file_watch.h"
#include "src/com/registry.h"

namespace asp {

// One reading of the registry file. The registry never changes, so what is found in it is kept:
// only what it names, which bounds the memo by the registry's size (a name it lacks is looked up
// again on every call).
class LoadedRegistry {
 public:
  explicit LoadedRegistry(Registry registry) noexcept : registry_(std::move(registry)) {}
  LoadedRegistry(const LoadedRegistry&) = delete;
  LoadedRegistry& operator=(const LoadedRegistry&) = delete;

  const Registry& registry() const noexcept { return registry_; }

  // The CLSID a ProgID names (without regard to ASCII case), following one CurVer link for a
  // version-independent ProgID; std::nullopt when the registry names none or not a CLSID.
  std::optional<Guid> clsidOfProgId(std::string_view progId) const;
  // The module the registry names as `clsid`'s in-process server; nullptr when it names none or
  // an empty one.
  const std::filesystem::path* serverOf(const Guid& clsid) const;

 private:
  Registry registry_;
  mutable std::shared_mutex mutex_;
  mutable std::map<std::string, Guid, LessIgnoringAsciiCase> clsids_;
  mutable std::map<Guid, std::filesystem::path> servers_;
};

class RegistrySnapshot {
 public:
  RegistrySnapshot() = default;
  // A snapshot without the watch, which compares the file's stamp on every call.
  explicit RegistrySnapshot(FileWatch::Unavailable unavailable) noexcept : watch_(unavailable) {}
  RegistrySnapshot(const RegistrySnapshot&) = delete;
  RegistrySnapshot& operator=(const RegistrySnapshot&) = delete;

  // The registry the file holds now; an empty one when the file is missing. A corrupt or
  // unreadable file raises RegistryFile's error.
  std::shared_ptr<const LoadedRegistry> current();

 private:
  std::shared_ptr<const LoadedRegistry> refresh();

  FileWatch watch_;
  std::mutex mutex_;
  std::shared_ptr<const LoadedRegistry> loaded_;
  std::string file_;                // the path loaded_ was read from
  std::optional<FileStamp> stamp_;  // taken before loaded_ was read; none: no file
  // Taken before loaded_ was read; std::nullopt when file_ could not be watched.
  std::optional<FileWatch::Mark> mark_;
};

}  // namespace asp
