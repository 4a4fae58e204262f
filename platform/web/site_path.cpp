// Request targets to page files, and virtual paths to physical ones, inside the site folder.
#include "platform/web/detail/site_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/web/request_variables.h"

namespace asp::web {

namespace {

bool isHex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A '%' escape whose decoded byte would let a segment carry a separator or end a C string.
bool isDangerousEscape(char hi, char lo) noexcept {
  const auto upper = [](char c) { return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 32) : c; };
  hi = upper(hi);
  lo = upper(lo);
  return (hi == '2' && lo == 'F') || (hi == '5' && lo == 'C') || (hi == '0' && lo == '0');
}

std::vector<std::string_view> segmentsOf(std::string_view path) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool isInside(const std::filesystem::path& root, const std::filesystem::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // the empty last element of a root written with a trailing '/'
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

// Segments that the kernel resolves exactly as the joined name reads: none empty, "." or "..".
bool isPlainRelative(std::string_view path) {
  for (const std::string_view segment : segmentsOf(path)) {
    if (segment.empty() || segment == "." || segment == "..") return false;
  }
  return true;
}

enum class Lookup { Regular, NotRegular, Missing, Undecided };

// Looks `file` up in one walk of the kernel that follows no symbolic link, in any component. When
// that succeeds, no link was involved, so the name as written is its real location. A link, an
// old kernel or anything else unusual is left to the caller (Undecided). A regular file's stamp
// goes to `stamp`.
Lookup lookUpWithoutLinks(const std::filesystem::path& file, FileStamp& stamp) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, file.c_str(), &how, sizeof how);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? Lookup::Missing : Lookup::Undecided;
  struct stat info {};
  const int status = ::fstat(static_cast<int>(fd), &info);
  ::close(static_cast<int>(fd));
  if (status != 0) return Lookup::Undecided;
  if (!S_ISREG(info.st_mode)) return Lookup::NotRegular;
  stamp = stampOf(info);
  return Lookup::Regular;
#else
  (void)file;
  (void)stamp;
  return Lookup::Undecided;
#endif
}

}  // namespace

RequestPath parseRequestTarget(std::string_view target) {
  RequestPath out;
  const std::size_t question = target.find('?');
  std::string_view raw = target.substr(0, question);
  if (question != std::string_view::npos) out.query = std::string(target.substr(question + 1));
  if (raw.empty() || raw.front() != '/') {
    out.check = PathCheck::Malformed;
    return out;
  }
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    if (i + 2 >= raw.size() || !isHex(raw[i + 1]) || !isHex(raw[i + 2])) {
      out.check = PathCheck::Malformed;
      return out;
    }
    if (isDangerousEscape(raw[i + 1], raw[i + 2])) {
      out.check = PathCheck::Refused;
      return out;
    }
  }
  out.path = percentDecode(raw, false);
  for (const char byte : out.path) {
    const auto c = static_cast<unsigned char>(byte);
    if (c < 0x20 || c == 0x7F || c == '\\') {
      out.check = PathCheck::Refused;
      return out;
    }
  }
  const std::vector<std::string_view> segments = segmentsOf(std::string_view(out.path).substr(1));
  for (const std::string_view segment : segments) {
    if (segment.empty() || segment == "." || segment == "..") {
      out.check = PathCheck::Refused;
      return out;
    }
  }
  return out;
}

std::optional<PageFile> findPageFile(const std::filesystem::path& siteRoot, std::string_view path,
                                     std::span<const std::string> extensions) {
  if (path.size() < 2 || path.front() != '/') return std::nullopt;
  const std::filesystem::path relative(path.substr(1));
  const bool plain = isPlainRelative(path.substr(1));
  for (const std::string& extension : extensions) {
    std::filesystem::path file = siteRoot / relative;
    file += extension;
    // The common case costs one lookup instead of one per component; a page reached through a
    // link (the site folder swapped for one included) still takes the canonical path below.
    if (plain) {
      FileStamp stamp;
      const Lookup direct = lookUpWithoutLinks(file, stamp);
      if (direct == Lookup::Regular) return PageFile{std::move(file), extension, stamp};
      if (direct != Lookup::Undecided) continue;
    }
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(file, ec);
    if (ec || !isInside(siteRoot, real)) continue;
    struct stat info {};
    if (::stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    return PageFile{std::move(real), extension, stampOf(info)};
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> mapVirtualPath(const std::filesystem::path& siteRoot,
                                                    std::string_view pagePath,
                                                    std::string_view virtualPath) {
  std::string wanted(virtualPath);
  for (char& c : wanted) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string_view> folders;
  if (wanted.empty() || wanted.front() != '/') {
    // The page's own folder: its virtual path without the last segment.
    std::vector<std::string_view> pageSegments =
        segmentsOf(pagePath.empty() ? pagePath : pagePath.substr(1));
    if (!pageSegments.empty()) pageSegments.pop_back();
    folders = std::move(pageSegments);
  }
  for (const std::string_view segment : segmentsOf(wanted)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (folders.empty()) return std::nullopt;
      folders.pop_back();
      continue;
    }
    if (segment.find('\0') != std::string_view::npos) return std::nullopt;
    folders.push_back(segment);
  }
  std::filesystem::path out = siteRoot;
  for (const std::string_view segment : folders) out /= std::filesystem::path(segment);
  std::string text = out.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::filesystem::path(text);
}

}  // namespace asp::web
