// The explorer's files, built into the binary from the folder explorer/ and the JavaScript reader
// (clients/js/src, under "reader/") by cmake/embed_files.cmake.
#pragma once

#include <span>
#include <string_view>

namespace asp::pages::detail {

struct EmbeddedFile {
  std::string_view name;  // "index.html", "reader/index.js"
  std::string_view bytes;
};

std::span<const EmbeddedFile> explorerFiles();

}  // namespace asp::pages::detail
