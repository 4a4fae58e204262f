// Text: the immutable, shared text of a String Variant.
//
// The characters are those of a UTF-16 text: lengths, positions and ordinal comparison count UTF-16
// code units. They are stored as UTF-8 bytes (a lone surrogate, which only UTF-16 can hold, as its
// three-byte generalised form), so text read from a database or written to a response needs no
// conversion. Copies share one buffer under an atomic count: copying never copies characters and
// takes no lock. The empty text holds no buffer. A Text is safe to read from any thread; `assign`
// requires that no other thread holds a copy being changed, which it guarantees by copying when the
// buffer is shared.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace asp {

class Text {
 public:
  Text() noexcept = default;
  // Copies `utf8`; a byte sequence that is not UTF-8 becomes U+FFFD.
  explicit Text(std::string_view utf8);
  explicit Text(const char* utf8) : Text(std::string_view(utf8)) {}
  static Text fromUtf16(std::u16string_view utf16);
  // A text that is never freed and whose copies touch no count: for the constants of the code.
  // Requires: valid UTF-8. Call once per constant (function-local static).
  static Text immortal(std::string_view utf8);
  // The pieces joined, in one allocation. Requires: each piece valid as Text stores it (the bytes
  // of a Text, or ASCII); a surrogate pair split between two pieces is joined.
  static Text joinValid(std::span<const std::string_view> pieces);

  // Copying and dropping are inline: a count step on the shared buffer, none for an immortal one.
  // A dropped immortal text keeps its pointer in the dead object, so a static's storage still
  // reaches the block (leak checkers look there at exit).
  Text(const Text& other) noexcept : block_(other.block_) {
    if (block_ && !block_->immortal) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Text(Text&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  Text& operator=(const Text& other) noexcept;
  Text& operator=(Text&& other) noexcept;
  ~Text() {
    if (block_ && !block_->immortal) release();
  }

  // Replaces the characters with `utf8` (validated as the constructor does), reusing the buffer
  // when this is its only holder and it is large enough: a value rebuilt for every row of a
  // result allocates nothing once it has grown.
  void assign(std::string_view utf8);

  // UTF-8 bytes; valid while this Text (or a copy sharing its buffer) is alive and unchanged.
  std::string_view utf8() const noexcept {
    return block_ ? std::string_view(block_->data(), block_->size) : std::string_view();
  }
  std::u16string utf16() const;
  // Whether both hold the very same buffer (and so the same bytes, as a shared buffer is never
  // written in place), or are both the empty Text without one.
  bool sharesBuffer(const Text& other) const noexcept { return block_ == other.block_; }
  std::size_t bytes() const noexcept { return block_ ? block_->size : 0; }
  bool empty() const noexcept { return bytes() == 0; }
  bool isAscii() const noexcept { return !block_ || block_->ascii; }
  // Whether it is ASCII with no control character but tab, LF and CR: text that any document, an
  // XML one included, carries as its bytes are. Known from the same scan as isAscii.
  bool isPlainAscii() const noexcept { return !block_ || block_->plainAscii; }
  // Number of UTF-16 code units.
  std::size_t length() const noexcept { return block_ ? block_->units : 0; }

  // Asks the processor to fetch the start of the buffer ahead of a read: for a text another
  // thread has just written, which is then likely in that thread's cache and not this one's.
  void prefetch() const noexcept {
    if (!block_) return;
    __builtin_prefetch(block_);
    __builtin_prefetch(reinterpret_cast<const char*>(block_) + 64);
  }
  // The same, for a buffer about to be written over (assign reusing it): asks for the lines to
  // be owned by this thread's core.
  void prefetchForWrite() const noexcept {
    if (!block_) return;
    __builtin_prefetch(block_, 1);
    __builtin_prefetch(reinterpret_cast<const char*>(block_) + 64, 1);
  }

  // Ordinal comparison by UTF-16 code unit.
  friend std::strong_ordering compareOrdinal(const Text& a, const Text& b) noexcept;
  friend bool operator==(const Text& a, const Text& b) noexcept { return a.utf8() == b.utf8(); }

 private:
  // One allocation: this header followed by `capacity + 1` bytes (the characters and a NUL, so the
  // bytes may be handed to C functions that want a terminated string).
  struct Block {
    std::atomic<std::uint32_t> refs;
    bool immortal;
    bool ascii;
    bool plainAscii;
    std::size_t size;
    std::size_t capacity;
    std::size_t units;  // UTF-16 code units

    char* data() noexcept { return reinterpret_cast<char*>(this + 1); }

    static Block* allocate(std::size_t capacity);
    static void free(Block* b) noexcept;
  };
  Block* block_ = nullptr;
  void release() noexcept;
};

// Validates UTF-8 (generalised, as Text stores it): appends `utf8` to `out` with each invalid
// sequence replaced by U+FFFD.
void appendValidUtf8(std::string& out, std::string_view utf8);
// Whether `utf8` is already valid as Text stores it.
bool isValidUtf8(std::string_view utf8) noexcept;

// Ordinal comparison by UTF-16 code unit of two byte sequences valid as Text stores them.
std::strong_ordering compareOrdinalUtf8(std::string_view a, std::string_view b) noexcept;

// Byte offset of the UTF-16 code unit offset `units` of `text` (its size when beyond the end). When
// the offset falls between the two halves of a four-byte character, gives that character's start
// and sets *splitsPair.
std::size_t unitOffsetToByte(const Text& text, std::size_t units,
                             bool* splitsPair = nullptr) noexcept;
// UTF-16 code unit offset of byte offset `byteOffset`. Requires: a character boundary.
std::size_t byteOffsetToUnit(const Text& text, std::size_t byteOffset) noexcept;

}  // namespace asp
