// TextStream: a text file opened by the file-system object, called by name.
//
// A stream opened for reading reads the file as UTF-8 (a leading byte-order mark is skipped;
// invalid bytes become U+FFFD). A stream opened for writing or appending does not touch the file
// until it is closed or released: it collects what it was given and hands it to the file in one
// write(2). On a file opened with O_APPEND that write lands whole at the end of the file, so
// entries of several pages appending to one log at the same moment never interleave.
//
// Close raises a failing write as an AutomationError naming the path; a release cannot raise, so a
// stream released unclosed reports a failing write on standard error instead. Whatever was given
// before a failing Write (a Null, say) is still written.
//
// A stream belongs to one thread at a time; it takes no lock. It owns its file descriptor, which
// is opened with O_CLOEXEC and closed by Close or by the last release.
#pragma once

#include <string>

#include "platform/scripting/file_system_object.h"
#include "src/automation/type_info.h"
#include "src/com/dispatch_object.h"

namespace asp::scripting {

inline constexpr Guid kIidTextStream = Guid::of("{9F3F4741-5D9D-426A-BC6E-72CF2C6AAE66}");

// Members, by name (any case):
//   Write(text), WriteLine([text]): the value's text (textOf: Null raises 94, an array 13), then
//     "\n" for WriteLine. Requires a stream opened for writing or appending, else 54.
//   ReadLine, ReadAll, AtEndOfStream: for a stream opened for reading, else 54. ReadLine gives
//     the next line without its "\n" (or "\r\n"); at the end of the file it raises 62.
//   Close: writes what was collected and closes the file. Later calls raise 54; a second Close
//     does nothing.
class TextStream final : public DispatchObject<TextStream> {
 public:
  static const TypeInfo& typeInfo();

  // Takes ownership of `fd`. `path` is the file's name for errors.
  TextStream(int fd, IoMode mode, std::string path) noexcept;
  ~TextStream() override;

  void write(std::string_view utf8);
  void close();
  std::string readLine();
  std::string readAll();
  bool atEndOfStream();

 private:
  void requireWritable() const;
  void requireReadable() const;
  // Reads more of the file into `input_`; false at the end of the file.
  bool fill();
  // Writes `pending_` in one write(2) (more only if the kernel takes part of it) and closes the
  // descriptor. Gives the errno of a failing write or close, 0 on success.
  int flushAndClose() noexcept;

  int fd_;
  IoMode mode_;
  std::string path_;
  std::string pending_;  // what was given, not yet written
  std::string input_;    // what was read, not yet handed out, from inputPos_
  std::size_t inputPos_ = 0;
  bool bomChecked_ = false;
};

}  // namespace asp::scripting
