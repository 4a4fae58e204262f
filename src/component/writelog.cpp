// writelog: appends an entry of three lines (the text, the date and time, an empty line) to
// "log.txt" in the parent folder of the page's folder, through the host's file-system object.
//
// The stream is closed by its release, which hands the whole entry to the file at once; entries
// of pages logging at the same moment therefore do not interleave.
//
// The value often comes from the request, so it must not be able to end its line: CR and LF are
// written as \r and \n, every other control character (U+0000-U+001F, U+007F-U+009F) as \xNN, its
// code in two hex digits, and a backslash as \\, so each entry is exactly three lines and its first
// line reads back to the value without doubt.
#include <cstdio>

#include "src/automation/operations.h"
#include "src/com/late_bound.h"
#include "src/component/aspservice.h"

namespace asp::component {

namespace {

// The text of a value the stream takes (Null and arrays are left to the stream, which refuses them
// as it always has) as one line of the log.
Variant asLogLine(const Variant& value) {
  if (value.isNull() || value.isArray()) return value;
  const Text text = textOf(value);
  const std::string_view in = text.utf8();
  std::string out;
  out.reserve(in.size());
  for (std::size_t at = 0; at < in.size(); ++at) {
    auto code = static_cast<unsigned char>(in[at]);
    // U+0080-U+009F, stored as C2 80 to C2 9F.
    const bool c1 = code == 0xC2 && at + 1 < in.size() &&
                    static_cast<unsigned char>(in[at + 1]) >= 0x80 &&
                    static_cast<unsigned char>(in[at + 1]) <= 0x9F;
    if (c1) code = static_cast<unsigned char>(in[++at]);
    if (code == '\\') {
      out += "\\\\";
    } else if (code == '\r') {
      out += "\\r";
    } else if (code == '\n') {
      out += "\\n";
    } else if (code < 0x20 || code == 0x7F || c1) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", code);
      out += escaped;
    } else {
      out += static_cast<char>(code);
    }
  }
  return Variant(Text(out));
}

}  // namespace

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

  Variant line = asLogLine(wrstr);
  Variant* const textArgs[] = {&line};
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
