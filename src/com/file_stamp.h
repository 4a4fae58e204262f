// FileStamp: which version of a file was seen, as one stat of it tells. A file replaced by another
// (renamed over it) differs in its inode even where its modification time and size match, so the
// stamp keeps all of them. The caches that keep something read from a file (pages, the registry,
// loaded modules) compare stamps to tell whether it is still the file they read.
//
// A plain value, safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>

struct stat;

namespace asp {

struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t seconds = 0;  // of the modification time
  std::int64_t nanoseconds = 0;
  std::int64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file `info` describes.
FileStamp stampOf(const struct ::stat& info) noexcept;
// The stamp of the file `path` names now (links followed); std::nullopt when it cannot be stat-ed.
std::optional<FileStamp> stampOfFile(const char* path) noexcept;

}  // namespace asp
