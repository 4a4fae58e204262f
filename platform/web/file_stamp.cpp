// File stamps from what stat reports.
#include "platform/web/file_stamp.h"

#include <sys/stat.h>

namespace asp::web {

FileStamp stampOf(const struct ::stat& info) noexcept {
  return FileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                   info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_size};
}

}  // namespace asp::web
