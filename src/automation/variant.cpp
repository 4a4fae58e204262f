/*
 * Holds the storage behind Array and the Variant work that is not inline. An Array is one pointer
 * to a counted Block: copies raise the count, moves take the pointer, and the last holder deletes
 * the Block with its elements. Variant's inline copy and release call in here, where a text or
 * array is handled by running its own copy constructor or destructor inside the union.
 */
#include "src/automation/variant.h"

#include <atomic>
#include <new>
#include <utility>

namespace asp {

static_assert(sizeof(Variant) <= 24, "a Variant must stay small enough to pass in registers");

struct Array::Block {
  std::atomic<std::uint32_t> refs{1};
  Kind elementKind;
  std::vector<std::uint8_t> bytes;
  std::vector<Variant> items;
};

Array Array::bytes(std::span<const std::uint8_t> bytes) {
  Array a;
  // A Block is made even for an empty span, so the result still reports Kind::Byte, while a
  // default-built Array has no Block and reports Kind::Variant.
  a.block_ = new Block{{1}, Kind::Byte, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), {}};
  return a;
}

Array Array::variants(Kind elementKind, std::vector<Variant> items) {
  assert(elementKind != Kind::Byte);
  Array a;
  a.block_ = new Block{{1}, elementKind, {}, std::move(items)};
  return a;
}

Array::Array(const Array& other) noexcept : block_(other.block_) {
  if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
}
Array::Array(Array&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
Array& Array::operator=(const Array& other) noexcept {
  Array copy(other);
  std::swap(block_, copy.block_);
  return *this;
}
Array& Array::operator=(Array&& other) noexcept {
  // On a self-move `moved` takes the Block and the swap puts it back, so nothing is lost.
  Array moved(std::move(other));
  std::swap(block_, moved.block_);
  return *this;
}
Array::~Array() {
  // fetch_sub returns the count before the subtraction, so 1 marks the last holder;
  // acquire-release order makes the other holders' earlier uses happen before the delete.
  if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
}

// An empty Array is an empty array of Variants.
Kind Array::elementKind() const noexcept { return block_ ? block_->elementKind : Kind::Variant; }
std::size_t Array::size() const noexcept {
  if (!block_) return 0;
  return block_->elementKind == Kind::Byte ? block_->bytes.size() : block_->items.size();
}
std::span<const std::uint8_t> Array::byteData() const noexcept {
  assert(elementKind() == Kind::Byte);
  return block_ ? std::span<const std::uint8_t>(block_->bytes) : std::span<const std::uint8_t>();
}
std::span<const Variant> Array::items() const noexcept {
  assert(elementKind() != Kind::Byte);
  return block_ ? std::span<const Variant>(block_->items) : std::span<const Variant>();
}

Variant Variant::array(Array value) noexcept {
  Variant v;
  v.kind_ = Kind::Array;
  new (&v.u_.array) Array(std::move(value));
  return v;
}

void Variant::copyCounted(const Variant& other) noexcept {
  // The caller has already set kind_, but u_ must hold nothing counted yet: it is overwritten
  // without a release.
  assert(counted() && kind_ == other.kind_);
  switch (kind_) {
    case Kind::String:
      new (&u_.text) Text(other.u_.text);
      break;
    case Kind::Array:
      new (&u_.array) Array(other.u_.array);
      break;
    default:
      u_.object = other.u_.object;
      if (u_.object) u_.object->AddRef();
      break;
  }
}

void Variant::releaseTextOrArray() noexcept {
  if (kind_ == Kind::String) {
    u_.text.~Text();
  } else {
    u_.array.~Array();
  }
}

void Variant::assignText(std::string_view utf8) {
  if (kind_ == Kind::String) {
    u_.text.assign(utf8);
    return;
  }
  // Built before clear(), so a throw here leaves the old value in place, and `utf8` may point into
  // an array this Variant holds.
  Text text(utf8);
  clear();
  new (&u_.text) Text(std::move(text));
  kind_ = Kind::String;
}

}  // namespace asp
