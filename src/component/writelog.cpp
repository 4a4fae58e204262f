// writelog: appends an entry of three lines (the text, the date and time, an empty line) to
// "log.txt" in the parent folder of the page's folder, through the host's file-system object.
//
// The stream is closed by its release, which hands the whole entry to the file at once; entries
// of pages logging at the same moment therefore do not interleave.
#include "platform/com/late_bound.h"
#include "src/component/aspservice.h"
#include "src/automation/operations.h"

namespace asp::component {

Variant aspservice::writelogImpl(Variant& wrstr) {
  static const Text kFileSystemProgId = Text::immortal("Scripting.FileSystemObject");
  static const Text kParentFolder = Text::immortal("../");
  static const Text kFileName = Text::immortal("\\log.txt");

  // Declared in the reverse of their release: the stream goes first, then the path, then the
  // file-system object, on every way out.
  ComPtr<Dispatch> fileSystem;
  Variant path;
  Variant stream;

  check(server().CreateObject(kFileSystemProgId, fileSystem.put()));

  Text folder;
  check(server().MapPath(kParentFolder, &folder));
  path = concat(Variant(folder), Variant(kFileName));

  Variant forAppending = Variant::integer(8);
  Variant create = Variant::boolean(true);
  Variant* const openArgs[] = {&path, &forAppending, &create};
  stream = getByName(fileSystem.get(), "OpenTextFile", openArgs);
  Dispatch* const lines = stream.isObject() ? stream.asObject() : nullptr;

  Variant* const textArgs[] = {&wrstr};
  callByName(lines, "writeline", textArgs);

  Variant now(textOf(Variant::date(nowAsDate())));
  Variant* const nowArgs[] = {&now};
  callByName(lines, "writeline", nowArgs);

  Variant empty{Text()};
  Variant* const emptyArgs[] = {&empty};
  callByName(lines, "writeline", emptyArgs);

  stream.clear();
  path.clear();
  fileSystem.reset();
  return Variant();
}

}  // namespace asp::component
