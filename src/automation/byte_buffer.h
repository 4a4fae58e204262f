// ByteBuffer: a growing run of bytes for text built piece by piece.
//
// Thread safety: none; a buffer belongs to its user.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace asp {

// Growing bytes whose appends are inline, a check for room and a copy: for buffers that take many
// small pieces (a record item's parts, a response's body). It keeps its room when cleared.
class ByteBuffer {
 public:
  ByteBuffer() : ByteBuffer(kFirstCapacity) {}
  // Requires: capacity > 0.
  explicit ByteBuffer(std::size_t capacity) : data_(new char[capacity]), capacity_(capacity) {
    assert(capacity > 0);
  }

  void clear() noexcept { size_ = 0; }
  void append(std::string_view bytes) {
    if (bytes.empty()) return;  // an empty view may have no data pointer at all
    if (bytes.size() > capacity_ - size_) grow(bytes.size());
    std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  void push_back(char c) {
    if (size_ == capacity_) grow(1);
    data_[size_++] = c;
  }
  ByteBuffer& operator+=(std::string_view bytes) {
    append(bytes);
    return *this;
  }
  ByteBuffer& operator+=(char c) {
    push_back(c);
    return *this;
  }
  // Requires: size <= size().
  void resize(std::size_t size) noexcept {
    assert(size <= size_);
    size_ = size;
  }
  // For a writer that puts its bytes straight into the room past the end (where end() points)
  // and then counts them in with added(). Requires (added): bytes <= capacity() - size().
  char* end() noexcept { return data_.get() + size_; }
  void added(std::size_t bytes) noexcept {
    assert(bytes <= capacity_ - size_);
    size_ += bytes;
  }

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  const char* data() const noexcept { return data_.get(); }
  std::string_view view() const noexcept { return {data_.get(), size_}; }

 private:
  static constexpr std::size_t kFirstCapacity = 256;
  // Makes room for `more` bytes past the end, keeping what is held.
  void grow(std::size_t more);

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_;
};

}  // namespace asp
