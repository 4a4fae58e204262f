/*
 * Moves text between a script and a file descriptor, through one buffer for each direction.
 * Written text gathers in pending_ until close() or the destructor hands it to flushAndClose().
 * For reading, fill() appends chunks to input_, and inputPos_ marks where the part not yet handed
 * out begins; atEndOfStream(), readLine() and readAll() all draw on that pair. A descriptor of -1
 * marks the stream as closed.
 */
#include "platform/scripting/text_stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/scripting/detail/file_errors.h"
#include "src/automation/operations.h"
#include "src/automation/variant.h"

namespace asp::scripting {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

TextStream& streamOf(Dispatch& d) { return TextStream::self(d); }

void invokeWrite(Dispatch& d, Args args, Variant&) { streamOf(d).write(textOf(*args[0]).utf8()); }

void invokeWriteLine(Dispatch& d, Args args, Variant&) {
  TextStream& stream = streamOf(d);
  // The text is made before anything is collected, so a value without one adds nothing.
  if (hasArgument(args, 0)) stream.write(textOf(*args[0]).utf8());
  // Also runs for a call without text, so a stream opened for reading raises 54 in that case too.
  stream.write("\n");
}

void invokeClose(Dispatch& d, Args, Variant&) { streamOf(d).close(); }

void invokeReadLine(Dispatch& d, Args, Variant& result) {
  result = Variant::string(streamOf(d).readLine());
}

void invokeReadAll(Dispatch& d, Args, Variant& result) {
  result = Variant::string(streamOf(d).readAll());
}

void invokeAtEndOfStream(Dispatch& d, Args, Variant& result) {
  result = Variant::boolean(streamOf(d).atEndOfStream());
}

constexpr ParamInfo kTextParam[] = {{"Text", Kind::String, kParamIn}};
constexpr ParamInfo kOptionalTextParam[] = {{"Text", Kind::String, kParamIn | kParamOptional}};

constexpr MemberInfo kMembers[] = {
    {"AtEndOfStream", 0x2712, InvokeKind::PropertyGet, {}, Kind::Boolean, 0, invokeAtEndOfStream},
    {"ReadLine", 0x2714, InvokeKind::Method, {}, Kind::String, 0, invokeReadLine},
    {"ReadAll", 0x2715, InvokeKind::Method, {}, Kind::String, 0, invokeReadAll},
    {"Write", 0x2716, InvokeKind::Method, kTextParam, Kind::Empty, 1, invokeWrite},
    {"WriteLine", 0x2717, InvokeKind::Method, kOptionalTextParam, Kind::Empty, 0, invokeWriteLine},
    {"Close", 0x271a, InvokeKind::Method, {}, Kind::Empty, 0, invokeClose},
};

}  // namespace

const TypeInfo& TextStream::typeInfo() {
  static const TypeInfo info{
      .className = "TextStream",
      .interfaceName = "ITextStream",
      .iid = kIidTextStream,
      .flags = kTypeDual | kTypeOleAutomation,
      .members = kMembers,
  };
  return info;
}

TextStream::TextStream(int fd, IoMode mode, std::string path) noexcept
    : fd_(fd), mode_(mode), path_(std::move(path)) {}

TextStream::~TextStream() {
  if (fd_ < 0) return;
  if (const int err = flushAndClose(); err != 0) {
    std::fprintf(stderr, "TextStream: %s (%s); the stream was released without Close\n",
                 fileErrorOfErrno(err, path_).description().c_str(), std::strerror(err));
  }
}

void TextStream::requireWritable() const {
  // A closed stream fails this test and the one for reading alike, whatever its mode, so later
  // calls raise 54.
  if (fd_ < 0 || mode_ == IoMode::Reading) throw fileError(fileErrors::kBadFileMode, path_);
}

void TextStream::requireReadable() const {
  if (fd_ < 0 || mode_ != IoMode::Reading) throw fileError(fileErrors::kBadFileMode, path_);
}

void TextStream::write(std::string_view utf8) {
  requireWritable();
  // Memory only: a full disk is not noticed here but when the stream is closed.
  pending_.append(utf8);
}

void TextStream::close() {
  if (fd_ < 0) return;
  if (const int err = flushAndClose(); err != 0) throw fileErrorOfErrno(err, path_);
}

int TextStream::flushAndClose() noexcept {
  int failure = 0;
  std::size_t done = 0;
  while (done < pending_.size()) {
    const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (n < 0) {
      // A signal came before any byte was taken, so the same write is simply tried again.
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    // The kernel may take less than offered: of 10 bytes it takes 6, done becomes 6, and the next
    // round offers the last 4.
    done += static_cast<std::size_t>(n);
  }
  pending_.clear();
  // The descriptor is closed even after a failed write, whose errno is the one kept. EINTR is not
  // a failure here: Linux has released the descriptor by then, and a second close could hit one
  // that another thread has just opened.
  if (::close(fd_) != 0 && failure == 0 && errno != EINTR) failure = errno;
  // Set after a failure too, so a second Close does nothing and the destructor does not report the
  // error again.
  fd_ = -1;
  return failure;
}

bool TextStream::fill() {
  // Drops what was handed out and moves the rest to the front, so positions in input_ taken before
  // a call to fill() no longer hold.
  input_.erase(0, inputPos_);
  inputPos_ = 0;
  const std::size_t kept = input_.size();
  input_.resize(kept + kReadChunk);
  ssize_t n;
  do {
    n = ::read(fd_, input_.data() + kept, kReadChunk);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    // Takes back the enlargement, whose zero bytes would otherwise pass for file content.
    input_.resize(kept);
    throw fileErrorOfErrno(err, path_);
  }
  input_.resize(kept + static_cast<std::size_t>(n));
  // A read may deliver fewer bytes than the mark has, so the test waits until there are three or
  // the file has ended. It is done once: the same bytes further on are text.
  if (!bomChecked_ && (input_.size() >= kByteOrderMark.size() || n == 0)) {
    bomChecked_ = true;
    if (std::string_view(input_).starts_with(kByteOrderMark)) inputPos_ = kByteOrderMark.size();
  }
  return n > 0;
}

bool TextStream::atEndOfStream() {
  requireReadable();
  // A loop, since one fill may yield nothing to hand out: in a file holding just the mark, the
  // first leaves inputPos_ at 3, equal to the size, and the second finds the end.
  while (inputPos_ == input_.size()) {
    if (!fill()) return true;
  }
  return false;
}

std::string TextStream::readLine() {
  if (atEndOfStream()) throw fileError(fileErrors::kInputPastEnd, path_);
  // Searched bytes are counted from inputPos_, which fill() moves to 0 as it drops what was read.
  std::size_t searched = 0;
  std::size_t newline;
  while ((newline = input_.find('\n', inputPos_ + searched)) == std::string::npos) {
    searched = input_.size() - inputPos_;
    if (!fill()) break;
  }
  std::string line;
  if (newline == std::string::npos) {
    // The last line has no "\n": the rest of the buffer is the line, and a "\r" at its end stays.
    line.assign(input_, inputPos_);
    inputPos_ = input_.size();
  } else {
    line.assign(input_, inputPos_, newline - inputPos_);
    inputPos_ = newline + 1;
    // For "ab\r\ncd" the newline is at 3, the piece is "ab\r", and the line becomes "ab".
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return line;
}

std::string TextStream::readAll() {
  requireReadable();
  // Nothing is consumed between the calls, so the chunks pile up in input_. At the end of the file
  // the result is an empty string, not error 62.
  while (fill()) {
  }
  std::string all(input_, inputPos_);
  inputPos_ = input_.size();
  return all;
}

}  // namespace asp::scripting
