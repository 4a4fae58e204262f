// File stamps from what stat reports.
#include "src/com/file_stamp.h"

#include <sys/stat.h>

namespace asp {

// Builds a stamp from a stat result, either the caller's or one taken here by path.
FileStamp stampOf(const struct ::stat& info) noexcept {
  return FileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                   info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_size};
}

std::optional<FileStamp> stampOfFile(const char* path) noexcept {
  // The struct keyword is needed, as the function stat hides the type.
  struct stat info {};
  if (::stat(path, &info) != 0) return std::nullopt;
  return stampOf(info);
}

}  // namespace asp
