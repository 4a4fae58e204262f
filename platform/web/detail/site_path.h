// Site paths: how a request target becomes a page file of the site folder, and how Server.MapPath
// turns a virtual path into a physical one, without either ever leaving the site folder.
//
// Pure functions of their arguments, safe from any thread; only `findPageFile` touches the file
// system.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/com/file_stamp.h"

namespace asp::web {

enum class PathCheck {
  Ok,
  Malformed,  // not a path at all: 400
  Refused,    // an attempt to reach outside the site, or a name that can never be a page: 404
};

struct RequestPath {
  PathCheck check = PathCheck::Ok;
  std::string path;   // decoded, beginning with '/': the page's virtual path (SCRIPT_NAME)
  std::string query;  // the raw text after '?', undecoded (QUERY_STRING)
};

// Splits and checks the target of a request line. Refused: an encoded '/' or '\' or NUL, a
// backslash, a NUL or control byte after decoding, a "." or ".." segment, an empty segment, or a
// target that is not an absolute path.
RequestPath parseRequestTarget(std::string_view target);

struct PageFile {
  std::filesystem::path file;  // its real location
  std::string extension;       // the one of `extensions` that matched
  // What the lookup saw of the file, so that its loader need not look again; empty when the
  // lookup did not learn it.
  std::optional<FileStamp> stamp;
};

// The page file for virtual `path` (checked by parseRequestTarget) with the first of `extensions`
// appended that names a regular file whose real location (symbolic links followed) lies inside
// `siteRoot`. Requires: `siteRoot` canonical.
std::optional<PageFile> findPageFile(const std::filesystem::path& siteRoot, std::string_view path,
                                     std::span<const std::string> extensions);

// Server.MapPath: `virtualPath` read with '\' as '/', relative to the folder of the page `pagePath`
// (a virtual path such as "/a/b.asp"), or to the site root when it begins with a separator; "."
// and ".." resolved by name. The physical path under `siteRoot`, with no trailing separator, or
// nullopt when it would leave the site folder.
std::optional<std::filesystem::path> mapVirtualPath(const std::filesystem::path& siteRoot,
                                                    std::string_view pagePath,
                                                    std::string_view virtualPath);

}  // namespace asp::web
