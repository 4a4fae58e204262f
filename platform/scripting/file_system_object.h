// The file-system object: opens text files for pages, which call it by name.
//
// `registerClasses()` puts "Scripting.FileSystemObject" into the process's class table, so that
// `Server.CreateObject` (and createInstance) finds it without the registry. The object keeps no
// state of its own: any thread may call it, and each stream it opens belongs to its caller.
//
// Paths are read with `\` and `/` both as separators (`\` becomes `/`). A path that cannot be
// opened raises an AutomationError naming it: 76 "Path not found" for a missing folder, 53 "File
// not found" for a missing file, 70 "Permission denied" when rights are lacking. Opening never
// creates a folder.
#pragma once

#include <string>
#include <string_view>

#include "src/automation/type_info.h"
#include "src/com/dispatch_object.h"

namespace asp::scripting {

inline constexpr Guid kClsidFileSystemObject = Guid::of("{08490FDD-9085-45F1-8586-4C336E4F49F7}");
inline constexpr Guid kIidFileSystemObject = Guid::of("{0D7A8FB3-0092-4DC1-979A-041AAFD4D1DB}");
inline constexpr std::string_view kProgIdFileSystemObject = "Scripting.FileSystemObject";

// Adds (or replaces) the file-system class in ClassTable::instance(). Safe to call more than once.
void registerClasses();

// How OpenTextFile opens a file.
enum class IoMode : int { Reading = 1, Writing = 2, Appending = 8 };

// `\` read as `/`: the form in which a path is opened and named in errors.
std::string normalisePath(std::string_view path);

// Members, by name (any case):
//   OpenTextFile(path, [mode = 1], [create = False], [format]) -> TextStream
//     mode 1 reads, 2 truncates and writes, 8 appends; `create` makes a missing file (0644 before
//     the umask). Any other mode raises 5. `format` (0, -1 or -2) is accepted and files are always
//     UTF-8.
//   FileExists(path), FolderExists(path) -> Boolean
class FileSystemObject final : public DispatchObject<FileSystemObject> {
 public:
  static const TypeInfo& typeInfo();
  // The class factory's creation: a new object handed out as `iid`.
  static HResult create(const Guid& iid, void** out) noexcept;
};

}  // namespace asp::scripting
