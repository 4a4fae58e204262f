// OutputBuffer: the converters' bytes on their way to a file, gathered in one large buffer so
// that a record costs a few copies and no system call.
//
// A buffer writes to a file descriptor it does not own, to a file it opens itself the first time
// it has something to write (so a run that ends before any output leaves an existing file as it
// was), or appends to a string (the host's format filter, which hands the string on at each send
// of the page's output, and tests). Nothing reaches the target before the buffer is full
// or flush is called; the destructor does not flush, since a failing write has to be reported.
// One thread per buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace asp::convert {

class OutputBuffer {
 public:
  static constexpr std::size_t kSize = std::size_t{1} << 20;

  // `name` is what a write error names ("standard output").
  OutputBuffer(int fd, std::string name);
  // `size`: the buffer's size in bytes, at least 1.
  explicit OutputBuffer(std::string& target, std::size_t size = kSize);
  // The file at `path`, created or emptied at the first flush (or once the buffer is full).
  static OutputBuffer file(std::string path);

  ~OutputBuffer();
  OutputBuffer(OutputBuffer&& other) noexcept;
  OutputBuffer& operator=(OutputBuffer&&) = delete;
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  void write(std::string_view text) {
    if (text.size() <= size_ - used_) {
      std::memcpy(buffer_.get() + used_, text.data(), text.size());
      used_ += text.size();
    } else {
      writeLong(text);
    }
  }
  void put(char c) {
    if (used_ == size_) drain();
    buffer_[used_++] = c;
  }

  // Hands everything buffered to the target (opening the file, even with nothing to write).
  // Raises std::runtime_error naming the output when opening or writing fails.
  void flush();

  // Bytes handed to the buffer so far, flushed or not.
  std::uint64_t written() const noexcept { return drained_ + used_; }

 private:
  OutputBuffer() = default;
  void writeLong(std::string_view text);
  void drain();
  void send(std::string_view bytes);
  void openFile();

  std::unique_ptr<char[]> buffer_;
  std::size_t size_ = kSize;
  std::size_t used_ = 0;
  std::uint64_t drained_ = 0;
  int fd_ = -1;
  bool ownsFd_ = false;
  std::string* target_ = nullptr;
  std::string path_;  // the file still to be opened
  std::string name_;
};

}  // namespace asp::convert
