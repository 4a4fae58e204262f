#include "src/automation/text.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>
#include <utility>

namespace asp {

Text::Block* Text::Block::allocate(std::size_t capacity) {
  void* raw = ::operator new(sizeof(Block) + capacity + 1);
  Block* b = new (raw) Block{{1}, false, true, true, 0, capacity, 0};
  b->data()[0] = '\0';
  return b;
}

void Text::Block::free(Block* b) noexcept {
  b->~Block();
  ::operator delete(b);
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

enum class AsciiScan { Plain, WithControls, NotAscii };

// Whether a byte below 0x20 is one of those any document may carry: tab, LF, CR.
constexpr bool isLineControl(unsigned char c) noexcept { return ((0x2600u >> c) & 1u) != 0; }

// Whether `s` is ASCII, and then whether it holds a control other than tab, LF and CR, in one pass
// a word at a time, the last word overlapping the one before it instead of a loop over the bytes
// left. For an ASCII byte, adding 0x60 sets the high bit exactly when the byte is 0x20 or above (no
// carry leaves it), so the sums of all words ANDed together keep every high bit only when no byte
// is below 0x20; only text that has such a byte is looked at again, one byte at a time.
AsciiScan scanAscii(std::string_view s) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  constexpr std::uint64_t kToSpace = 0x6060606060606060ull;
  const char* const p = s.data();
  const std::size_t n = s.size();
  std::uint64_t high = 0;
  std::uint64_t spaced = ~std::uint64_t{0};
  if (n >= 8) {
    const auto take = [&](std::size_t at) {
      std::uint64_t w;
      std::memcpy(&w, p + at, 8);
      high |= w;
      spaced &= w + kToSpace;
    };
    for (std::size_t at = 0; at + 8 < n; at += 8) take(at);
    take(n - 8);
  } else {
    for (std::size_t at = 0; at < n; ++at) {
      const auto c = static_cast<unsigned char>(p[at]);
      high |= c;
      if (c < 0x20) spaced = 0;
    }
    spaced |= ~std::uint64_t{0xFF};
  }
  if (high & kHighBits) return AsciiScan::NotAscii;
  if ((spaced & kHighBits) == kHighBits) return AsciiScan::Plain;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && !isLineControl(b)) return AsciiScan::WithControls;
  }
  return AsciiScan::Plain;
}

bool allAscii(std::string_view s) noexcept {
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (w & 0x8080808080808080ull) return false;
    p += 8;
    n -= 8;
  }
  while (n-- > 0) {
    if (static_cast<unsigned char>(*p++) & 0x80) return false;
  }
  return true;
}

// UTF-16 length of text already valid as Text stores it: every sequence is one unit, except the
// four-byte ones, which are two.
std::size_t unitsOf(std::string_view s) noexcept {
  std::size_t units = 0;
  for (const char byte : s) {
    const auto c = static_cast<unsigned char>(byte);
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  return units;
}

// Decodes one sequence at `p` (generalised UTF-8: surrogates allowed). Returns its length and sets
// `cp`, or returns 0 and sets `bad` to the length of the invalid maximal prefix (at least 1).
std::size_t decodeOne(const unsigned char* p, std::size_t n, char32_t& cp,
                      std::size_t& bad) noexcept {
  unsigned char c = p[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= n) {
      bad = i;
      return 0;
    }
    unsigned char t = p[i];
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (t < l || t > h) {
      bad = i;
      return 0;
    }
    cp = (cp << 6) | (t & 0x3F);
  }
  return len;
}

void appendCodePoint(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool isHigh(char32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool isLow(char32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// A high surrogate written as three bytes and followed by a low one is the character they pair to
// and must be stored as four bytes; both validation and appending apply this.
bool validateOrAppend(std::string* out, std::string_view in) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t n = in.size(), i = 0;
  bool valid = true;
  while (i < n) {
    if (p[i] < 0x80) {
      std::size_t j = i + 1;
      while (j < n && p[j] < 0x80) ++j;
      if (out) out->append(in.data() + i, j - i);
      i = j;
      continue;
    }
    char32_t cp = 0;
    std::size_t bad = 0;
    std::size_t len = decodeOne(p + i, n - i, cp, bad);
    if (len == 0) {
      valid = false;
      if (!out) return false;
      out->append(kReplacement);
      i += bad;
      continue;
    }
    if (isHigh(cp) && i + len < n) {
      char32_t next = 0;
      std::size_t bad2 = 0;
      if (decodeOne(p + i + len, n - i - len, next, bad2) == 3 && isLow(next)) {
        valid = false;
        if (!out) return false;
        appendCodePoint(*out, 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00));
        i += len + 3;
        continue;
      }
    }
    if (out) out->append(in.data() + i, len);
    i += len;
  }
  return valid;
}

// Reads the UTF-16 code units of valid stored text one at a time.
class UnitReader {
 public:
  UnitReader(std::string_view s, std::size_t at) : s_(s), i_(at) {}
  bool done() const { return i_ >= s_.size() && pendingLow_ == 0; }
  char16_t next() {
    if (pendingLow_) return std::exchange(pendingLow_, 0);
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    char32_t cp = 0;
    std::size_t bad = 0;
    std::size_t len = decodeOne(p + i_, s_.size() - i_, cp, bad);
    assert(len > 0);
    i_ += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      pendingLow_ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      return static_cast<char16_t>(0xD800 + (cp >> 10));
    }
    return static_cast<char16_t>(cp);
  }

 private:
  std::string_view s_;
  std::size_t i_;
  char16_t pendingLow_ = 0;
};

}  // namespace

void appendValidUtf8(std::string& out, std::string_view utf8) { validateOrAppend(&out, utf8); }

bool isValidUtf8(std::string_view utf8) noexcept {
  return allAscii(utf8) || validateOrAppend(nullptr, utf8);
}

Text::Text(std::string_view utf8) { assign(utf8); }

Text Text::fromUtf16(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    if (isHigh(cp) && i + 1 < utf16.size() && isLow(utf16[i + 1])) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    }
    appendCodePoint(out, cp);
  }
  Text t;
  t.assign(out);
  return t;
}

Text Text::immortal(std::string_view utf8) {
  assert(isValidUtf8(utf8));
  Text t(utf8);
  if (t.block_) t.block_->immortal = true;
  return t;
}

Text Text::joinValid(std::span<const std::string_view> pieces) {
  std::size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  Text t;
  if (total == 0) return t;
  t.block_ = Block::allocate(total);
  char* d = t.block_->data();
  bool ascii = true;
  bool plain = true;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    std::memcpy(d, p.data(), p.size());
    d += p.size();
    if (ascii) {
      const AsciiScan scan = scanAscii(p);
      ascii = scan != AsciiScan::NotAscii;
      plain = plain && scan == AsciiScan::Plain;
    }
  }
  *d = '\0';
  t.block_->size = total;
  t.block_->ascii = ascii;
  t.block_->plainAscii = ascii && plain;
  std::string_view all(t.block_->data(), total);
  if (!ascii && !validateOrAppend(nullptr, all)) {
    // Two pieces met between the halves of a surrogate pair.
    std::string fixed;
    validateOrAppend(&fixed, all);
    t.assign(fixed);
    return t;
  }
  t.block_->units = ascii ? total : unitsOf(all);
  return t;
}

Text& Text::operator=(const Text& other) noexcept {
  if (block_ != other.block_) {
    Text copy(other);
    std::swap(block_, copy.block_);
  }
  return *this;
}

Text& Text::operator=(Text&& other) noexcept {
  if (this != &other) {
    release();
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

void Text::release() noexcept {
  Block* b = std::exchange(block_, nullptr);
  if (!b || b->immortal) return;
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Block::free(b);
}

void Text::assign(std::string_view utf8) {
  const AsciiScan scan = scanAscii(utf8);
  const bool ascii = scan != AsciiScan::NotAscii;
  std::string fixed;
  if (!ascii && !validateOrAppend(nullptr, utf8)) {
    validateOrAppend(&fixed, utf8);
    utf8 = fixed;
  }
  const bool owned =
      block_ && !block_->immortal && block_->refs.load(std::memory_order_acquire) == 1;
  if (!owned || block_->capacity < utf8.size()) {
    if (utf8.empty()) {
      release();
      return;
    }
    // A buffer of its own that is too small is being written over again and again (a field's
    // value row after row): the next one has room for half as much again, so texts of nearly
    // the same length stop asking for memory after a few rows.
    std::size_t room = utf8.size();
    if (owned)
      room = std::max(room, (block_->capacity + block_->capacity / 2 + 15) & ~std::size_t{15});
    Block* b = Block::allocate(room);
    release();
    block_ = b;
  }
  // memmove: `utf8` may be a view of this very buffer.
  std::memmove(block_->data(), utf8.data(), utf8.size());
  block_->data()[utf8.size()] = '\0';
  block_->size = utf8.size();
  block_->ascii = ascii;
  block_->plainAscii = scan == AsciiScan::Plain;
  block_->units = ascii ? utf8.size() : unitsOf(utf8);
}

std::u16string Text::utf16() const {
  std::u16string out;
  out.reserve(length());
  std::string_view s = utf8();
  if (isAscii()) {
    out.assign(s.begin(), s.end());
    return out;
  }
  UnitReader r(s, 0);
  while (!r.done()) out.push_back(r.next());
  return out;
}

std::strong_ordering compareOrdinal(const Text& a, const Text& b) noexcept {
  return compareOrdinalUtf8(a.utf8(), b.utf8());
}

std::strong_ordering compareOrdinalUtf8(std::string_view x, std::string_view y) noexcept {
  std::size_t n = std::min(x.size(), y.size());
  std::size_t i = 0;
  while (i < n && x[i] == y[i]) ++i;
  if (i == n) return x.size() <=> y.size();
  // Back to the start of the differing character: the prefix before it is the same in both.
  while (i > 0 && (static_cast<unsigned char>(x[i]) & 0xC0) == 0x80) --i;
  auto lx = static_cast<unsigned char>(x[i]), ly = static_cast<unsigned char>(y[i]);
  // Below U+D000 byte order is code unit order; above it surrogates and pairs sort differently.
  if (lx < 0xED && ly < 0xED) {
    return std::memcmp(x.data() + i, y.data() + i, n - i) < 0 ? std::strong_ordering::less
                                                              : std::strong_ordering::greater;
  }
  UnitReader rx(x, i), ry(y, i);
  while (!rx.done() && !ry.done()) {
    char16_t ux = rx.next(), uy = ry.next();
    if (ux != uy) return ux <=> uy;
  }
  return !rx.done() ? std::strong_ordering::greater
                    : (!ry.done() ? std::strong_ordering::less : std::strong_ordering::equal);
}

std::size_t unitOffsetToByte(const Text& text, std::size_t units, bool* splitsPair) noexcept {
  if (splitsPair) *splitsPair = false;
  std::string_view s = text.utf8();
  if (text.isAscii()) return std::min(units, s.size());
  std::size_t i = 0, u = 0;
  while (i < s.size() && u < units) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (len == 4 && u + 1 == units) {
      if (splitsPair) *splitsPair = true;
      return i;
    }
    u += len == 4 ? 2 : 1;
    i += len;
  }
  return i;
}

std::size_t byteOffsetToUnit(const Text& text, std::size_t byteOffset) noexcept {
  if (text.isAscii()) return byteOffset;
  return unitsOf(text.utf8().substr(0, byteOffset));
}

}  // namespace asp
