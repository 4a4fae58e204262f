// Variant: the automation value that crosses every interface.
//
// A Variant holds one value of one `Kind`. Small values live inline and never touch the heap; a
// String shares its immutable Text, an Object holds one counted reference, an Array shares its
// immutable elements. Copying is therefore cheap and never copies characters. A Variant is a value:
// it belongs to whoever holds it; one Variant is not to be changed by two threads at once.
//
// The run-time operations on Variants (type names, conversions, comparison, arithmetic) are in
// operations.h; this header only builds, copies and inspects values.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "src/automation/numeric.h"
#include "src/automation/text.h"
#include "src/automation/unknown.h"

namespace asp {

// The kinds, numbered as the automation run time numbers them (its variant type codes).
enum class Kind : std::uint16_t {
  Empty = 0,
  Null = 1,
  Integer = 2,  // 16-bit signed
  Long = 3,     // 32-bit signed
  Single = 4,
  Double = 5,
  Currency = 6,
  Date = 7,  // days since 1899-12-30 as a double; the fraction is the time of day
  String = 8,
  Object = 9,  // a Dispatch reference, possibly Nothing
  Error = 10,
  Boolean = 11,  // true is -1
  Variant = 12,  // only as an array element kind or a parameter type
  Decimal = 14,
  Byte = 17,
  Array = 0x2000,
};

// An immutable, shared array: either bytes (element kind Byte) or Variants of a declared element
// kind. Copies share the elements.
class Array {
 public:
  Array() noexcept = default;
  static Array bytes(std::span<const std::uint8_t> bytes);
  static Array variants(Kind elementKind, std::vector<Variant> items);

  Array(const Array& other) noexcept;
  Array(Array&& other) noexcept;
  Array& operator=(const Array& other) noexcept;
  Array& operator=(Array&& other) noexcept;
  ~Array();

  Kind elementKind() const noexcept;
  std::size_t size() const noexcept;
  // Requires: elementKind() == Kind::Byte.
  std::span<const std::uint8_t> byteData() const noexcept;
  // Requires: elementKind() != Kind::Byte.
  std::span<const Variant> items() const noexcept;

 private:
  struct Block;
  Block* block_ = nullptr;
};

class Variant {
 public:
  Variant() noexcept : kind_(Kind::Empty) {}
  Variant(Text text) noexcept : kind_(Kind::String) { new (&u_.text) Text(std::move(text)); }
  // The plain kinds are built inline: the record loops make one per field.
  static Variant null() noexcept { return Variant(Kind::Null); }
  static Variant boolean(bool value) noexcept {
    return plain(Kind::Boolean, static_cast<std::int16_t>(value ? -1 : 0));
  }
  static Variant byte(std::uint8_t value) noexcept { return plain(Kind::Byte, value); }
  static Variant integer(std::int16_t value) noexcept { return plain(Kind::Integer, value); }
  static Variant longInt(std::int32_t value) noexcept { return plain(Kind::Long, value); }
  static Variant single(float value) noexcept { return plain(Kind::Single, value); }
  static Variant dbl(double value) noexcept {
    Variant v(Kind::Double);
    v.u_.f64 = value;
    return v;
  }
  static Variant currency(Currency value) noexcept {
    Variant v(Kind::Currency);
    v.u_.cy = value;
    return v;
  }
  static Variant decimal(Decimal value) noexcept {
    Variant v(Kind::Decimal);
    v.u_.dec = value;
    v.checkPayload();
    return v;
  }
  // `fields`: the civil date and second the value was read as (packDateFields), kept beside it
  // so that its text is written from them; 0 when it has none.
  static Variant date(double oleDate, std::uint64_t fields = 0) noexcept {
    Variant v(Kind::Date);
    v.u_.date = {oleDate, fields};
    return v;
  }
  static Variant string(Text value) noexcept { return Variant(std::move(value)); }
  static Variant string(std::string_view utf8) { return Variant(Text(utf8)); }
  static Variant error(std::int32_t code) noexcept { return plain(Kind::Error, code); }
  // Takes a new reference to `object`; nullptr makes Nothing.
  static Variant object(Dispatch* object) noexcept {
    Variant v(Kind::Object);
    v.u_.object = object;
    if (object) object->AddRef();
    return v;
  }
  static Variant object(ComPtr<Dispatch> object) noexcept {
    Variant v(Kind::Object);
    v.u_.object = object.detach();
    return v;
  }
  static Variant array(Array value) noexcept;

  // Copies, moves and clears are inline: values that hold nothing counted (numbers, dates, Empty,
  // Null) are copied as plain bytes without a call, and a move only takes over the pointer.
  Variant(const Variant& other) noexcept : kind_(other.kind_) {
    if (counted()) {
      copyCounted(other);
    } else {
      copyPayload(other);
      checkPayload();
    }
  }
  Variant(Variant&& other) noexcept : kind_(other.kind_) { takePayload(other); }
  Variant& operator=(const Variant& other) noexcept {
    if (this != &other) {
      Variant copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Variant& operator=(Variant&& other) noexcept {
    if (this != &other) {
      if (counted()) releaseCounted();
      kind_ = other.kind_;
      takePayload(other);
    }
    return *this;
  }
  ~Variant() {
    if (counted()) releaseCounted();
  }

  // Back to Empty, releasing what was held.
  void clear() noexcept {
    if (counted()) releaseCounted();
    kind_ = Kind::Empty;
    u_.dec = Decimal{};
  }

  Kind kind() const noexcept { return kind_; }
  bool isEmpty() const noexcept { return kind_ == Kind::Empty; }
  bool isNull() const noexcept { return kind_ == Kind::Null; }
  bool isObject() const noexcept { return kind_ == Kind::Object; }
  bool isString() const noexcept { return kind_ == Kind::String; }
  bool isArray() const noexcept { return kind_ == Kind::Array; }
  // Byte, Integer, Long, Single, Double, Currency, Decimal (not Boolean, not Date).
  bool isNumber() const noexcept {
    switch (kind_) {
      case Kind::Byte:
      case Kind::Integer:
      case Kind::Long:
      case Kind::Single:
      case Kind::Double:
      case Kind::Currency:
      case Kind::Decimal:
        return true;
      default:
        return false;
    }
  }

  // Accessors. Requires: the kind named.
  bool asBoolean() const noexcept { return check(Kind::Boolean), u_.i16 != 0; }
  std::uint8_t asByte() const noexcept { return check(Kind::Byte), u_.u8; }
  std::int16_t asInteger() const noexcept { return check(Kind::Integer), u_.i16; }
  std::int32_t asLong() const noexcept { return check(Kind::Long), u_.i32; }
  float asSingle() const noexcept { return check(Kind::Single), u_.f32; }
  double asDouble() const noexcept { return check(Kind::Double), u_.f64; }
  Currency asCurrency() const noexcept { return check(Kind::Currency), u_.cy; }
  const Decimal& asDecimal() const noexcept { return check(Kind::Decimal), u_.dec; }
  double asDate() const noexcept { return check(Kind::Date), u_.date.value; }
  // The fields a Date was made with (Variant::date), 0 when none.
  std::uint64_t dateFields() const noexcept { return check(Kind::Date), u_.date.fields; }
  const Text& asText() const noexcept { return check(Kind::String), u_.text; }
  std::int32_t asError() const noexcept { return check(Kind::Error), u_.i32; }
  // Nothing gives nullptr. The reference stays valid while this Variant holds it.
  Dispatch* asObject() const noexcept { return check(Kind::Object), u_.object; }
  const Array& asArray() const noexcept { return check(Kind::Array), u_.array; }

  // In-place text change for a value rebuilt per row: becomes a String holding `utf8`, reusing the
  // text buffer when this Variant is its only holder (Text::assign).
  void assignText(std::string_view utf8);

 private:
  // A value of `kind`, its payload zero until set.
  explicit Variant(Kind kind) noexcept : kind_(kind) {}
  // A narrow payload is written as one whole word. A copy reads the payload back a word at a time,
  // and a word read right after narrower stores into it waits for them to reach the cache instead
  // of being forwarded from the store queue: in a record loop that wait costs more than the copy.
  template <class T>
  static Variant plain(Kind kind, T value) noexcept {
    static_assert(sizeof(T) < sizeof(std::uint64_t) && std::is_trivially_copyable_v<T>);
    std::uint64_t word = 0;
    std::memcpy(&word, &value, sizeof value);
    Variant v(kind);
    std::memcpy(static_cast<void*>(&v.u_), &word, sizeof word);
    return v;
  }
  void check([[maybe_unused]] Kind k) const noexcept { assert(kind_ == k); }
  // The payload agrees with the kind: what a checker of every value built or copied relies on.
  void checkPayload() const noexcept {
    assert(kind_ != Kind::Boolean || u_.i16 == 0 || u_.i16 == -1);
    assert(kind_ != Kind::Decimal || u_.dec.scale <= Decimal::kMaxScale);
  }
  bool counted() const noexcept {
    return kind_ == Kind::String || kind_ == Kind::Object || kind_ == Kind::Array;
  }
  // Every payload is its bytes plus, for the counted kinds, a reference those bytes stand for:
  // copying the bytes moves the reference, so the source is left Empty without a release. The
  // bytes go as two words through general registers: the compiler would otherwise copy them as one
  // sixteen-byte load, which cannot be forwarded from the narrower stores that just built the
  // payload and so waits for them.
  void copyPayload(const Variant& other) noexcept {
    static_assert(sizeof u_ == 2 * sizeof(std::uint64_t));
    std::uint64_t low, high;
    std::memcpy(&low, reinterpret_cast<const char*>(&other.u_), sizeof low);
    std::memcpy(&high, reinterpret_cast<const char*>(&other.u_) + sizeof low, sizeof high);
    asm("" : "+r"(low), "+r"(high));
    std::memcpy(reinterpret_cast<char*>(&u_), &low, sizeof low);
    std::memcpy(reinterpret_cast<char*>(&u_) + sizeof low, &high, sizeof high);
  }
  void takePayload(Variant& other) noexcept {
    copyPayload(other);
    other.kind_ = Kind::Empty;
    other.u_.dec = Decimal{};
  }
  // Requires: counted(). A new reference to what `other` holds; dropping what this holds.
  void copyCounted(const Variant& other) noexcept;
  // Requires: counted(). An object is released here, as objects come and go by the field in a
  // record's loop; texts and arrays out of line.
  void releaseCounted() noexcept {
    assert(counted());
    if (kind_ == Kind::Object) {
      if (u_.object) u_.object->Release();
    } else {
      releaseTextOrArray();
    }
  }
  void releaseTextOrArray() noexcept;

  Kind kind_;
  union Payload {
    Payload() noexcept : i64(0) {}
    ~Payload() {}
    std::uint8_t u8;
    std::int16_t i16;  // also Boolean: 0 or -1
    std::int32_t i32;  // also Error
    std::int64_t i64;
    float f32;
    double f64;
    struct {
      double value;
      std::uint64_t fields;
    } date;
    Currency cy;
    Decimal dec;
    Text text;
    Dispatch* object;
    Array array;
  } u_;
};

}  // namespace asp
