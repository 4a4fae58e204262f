// FileStamp: which version of a file was seen, as one stat of it tells. A file replaced by another
// (renamed over it) differs in its inode even where its modification time and size match, so the
// stamp keeps all of them.
//
// A plain value, safe to copy between threads.
#pragma once

#include <cstdint>

struct stat;

namespace asp::web {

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

}  // namespace asp::web
