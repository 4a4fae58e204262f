/*
 * Collects small writes in one block and passes them on in order: drain and, for long texts,
 * writeLong hand bytes to send, which appends to the string or writes to the descriptor. A
 * non-empty path_ means the file is still to be opened; openFile clears it, so truncation happens
 * once, whether flush or send comes first.
 */
#include "platform/convert/output_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace asp::convert {

namespace {

// Reads errno itself, so call it straight after the failing system call.
[[noreturn]] void raise(const std::string& what, const std::string& name) {
  throw std::runtime_error(what + " " + name + ": " + std::system_category().message(errno));
}

}  // namespace

OutputBuffer::OutputBuffer(int fd, std::string name)
    : buffer_(new char[kSize]), fd_(fd), name_(std::move(name)) {}

OutputBuffer::OutputBuffer(std::string& target, std::size_t size)
    : buffer_(new char[size]), size_(size), target_(&target), name_("the output") {}

OutputBuffer OutputBuffer::file(std::string path) {
  OutputBuffer out;
  out.buffer_.reset(new char[kSize]);
  out.name_ = path;
  out.path_ = std::move(path);
  return out;
}

// The descriptor and its ownership leave `other`, so just one destructor closes the file.
OutputBuffer::OutputBuffer(OutputBuffer&& other) noexcept
    : buffer_(std::move(other.buffer_)),
      size_(other.size_),
      used_(std::exchange(other.used_, 0)),
      drained_(other.drained_),
      fd_(std::exchange(other.fd_, -1)),
      ownsFd_(std::exchange(other.ownsFd_, false)),
      target_(other.target_),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)) {}

OutputBuffer::~OutputBuffer() {
  if (ownsFd_) ::close(fd_);
}

void OutputBuffer::flush() {
  if (!path_.empty()) openFile();
  drain();
}

// Reached when the text exceeds the free space. With size_ 8 and used_ 5, a 4-byte text sends the
// 5 and is then buffered; one of 8 bytes or more skips the copy and goes straight out after them.
void OutputBuffer::writeLong(std::string_view text) {
  drain();
  if (text.size() < size_) {
    std::memcpy(buffer_.get(), text.data(), text.size());
    used_ = text.size();
    return;
  }
  send(text);
  drained_ += text.size();
}

void OutputBuffer::drain() {
  if (used_ == 0) return;
  send(std::string_view(buffer_.get(), used_));
  drained_ += used_;
  used_ = 0;
}

void OutputBuffer::openFile() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) raise("cannot open", name_);
  ownsFd_ = true;
  path_.clear();
}

void OutputBuffer::send(std::string_view bytes) {
  if (target_) {
    target_->append(bytes);
    return;
  }
  if (!path_.empty()) openFile();
  while (!bytes.empty()) {
    // A write may take fewer bytes than asked; the loop sends the rest.
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      raise("cannot write to", name_);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace asp::convert
