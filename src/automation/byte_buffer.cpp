/*
 * Moves a ByteBuffer to larger storage once its inline appends run out of room.
 */
#include "src/automation/byte_buffer.h"

#include <algorithm>
#include <utility>

namespace asp {

void ByteBuffer::grow(std::size_t more) {
  // Doubling keeps repeated appends cheap; a full 256 needing 300 more gets 556, not 512.
  const std::size_t capacity = std::max(capacity_ * 2, size_ + more);
  std::unique_ptr<char[]> data(new char[capacity]);
  std::memcpy(data.get(), data_.get(), size_);
  data_ = std::move(data);
  capacity_ = capacity;
}

}  // namespace asp
