/*
 * Carries out what a script does with Variant values: arithmetic, comparison, logic, joining,
 * conversion to plain types, and work on texts and dates. An operator first resolves its operands,
 * so that an object gives way to its default value, then looks at Null and text, and reads what
 * remains into a Num, whose rank picks the arithmetic and the kind of the result. Text output
 * takes another path: a value is written into a fixed buffer and the views of such buffers are
 * joined into one Text. A resolved reference or a view may point into a local holder or buffer, so
 * those locals must live until the result is built. Failures leave as a thrown AutomationError;
 * the static tables are filled once and then only read.
 */
#include "src/automation/operations.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "src/automation/date_text.h"
#include "src/automation/number_text.h"
#include "src/automation/type_info.h"

namespace asp {

namespace {

// The product of two Currency counts can need 127 bits, more than int64 holds. `__extension__`
// keeps a pedantic build from warning about the non-standard type.
__extension__ typedef __int128 I128;

// Being noreturn, it may close a branch of a function that returns a value, with no dummy return
// after it.
[[noreturn]] void raise(std::int32_t number) { throw AutomationError(number); }

// ===================================================================================================
// The rules by kind. Every operation below asks this table how a kind takes part; a kind whose
// role an operation does not handle raises type mismatch there.
// ===================================================================================================

enum class Role : std::uint8_t {
  Empty,   // 0 as a number, "" as a text
  Null,    // propagates through comparison and arithmetic; fails where a value is needed
  Number,  // Boolean, Byte, Integer, Long, Single, Double, Currency, Decimal, Date
  String,
  Error,   // has a text form, takes part in nothing else
  Object,  // stands for its default value
  Array,
  // Slots of the table with no kind of their own, kinds beyond its end, and Variant, which has a
  // name but is no kind a value may be reported as.
  Invalid,
};

// Arithmetic width, narrowest first. A result takes the wider width of its operands.
enum Rank : std::int8_t {
  // Below every real width, so that std::max in resultRank drops it by itself.
  kRankNone = -1,  // Empty: takes the other operand's width
  kRankByte,
  kRankInteger,
  kRankLong,
  kRankSingle,
  kRankDouble,
  kRankCurrency,
  kRankDecimal,
};

// `name` is the text typeNameOf gives, `role` decides whether an operation accepts the kind, and
// `rank` matters only where the value is read as a number.
struct KindRule {
  std::string_view name;
  Role role;
  Rank rank;
};

constexpr KindRule kInvalidRule{"", Role::Invalid, kRankNone};

// Indexed by the numeric value of Kind, so a slot must not move. Slots left out here, such as 13,
// keep the invalid rule and end in type mismatch instead of being read as some number.
constexpr std::array<KindRule, 18> kRules = [] {
  std::array<KindRule, 18> r{};
  r.fill(kInvalidRule);
  r[0] = {"Empty", Role::Empty, kRankNone};
  r[1] = {"Null", Role::Null, kRankNone};
  r[2] = {"Integer", Role::Number, kRankInteger};
  r[3] = {"Long", Role::Number, kRankLong};
  r[4] = {"Single", Role::Number, kRankSingle};
  r[5] = {"Double", Role::Number, kRankDouble};
  r[6] = {"Currency", Role::Number, kRankCurrency};
  // Ranks as a Double since it is stored as one; Num::isDate is what lets arithmetic give a Date
  // back.
  r[7] = {"Date", Role::Number, kRankDouble};
  r[8] = {"String", Role::String, kRankDouble};  // a text in arithmetic reads as a Double
  r[9] = {"Object", Role::Object, kRankNone};
  r[10] = {"Error", Role::Error, kRankNone};
  r[11] = {"Boolean", Role::Number, kRankInteger};
  // Has a name for the sake of arrays, whose type name is built from that of their element kind,
  // yet its role stays Invalid.
  r[12] = {"Variant", Role::Invalid, kRankNone};
  r[14] = {"Decimal", Role::Number, kRankDecimal};
  r[17] = {"Byte", Role::Number, kRankByte};
  return r;
}();

constexpr KindRule kArrayRule{"", Role::Array, kRankNone};

// Safe for any Kind value: Array is picked out before the lookup, and an index past the table
// gives the invalid rule instead of a read outside it.
const KindRule& ruleOf(Kind kind) noexcept {
  if (kind == Kind::Array) return kArrayRule;
  auto i = static_cast<std::size_t>(kind);
  return i < kRules.size() ? kRules[i] : kInvalidRule;
}

// Indexed by Rank, so the order must match that enum from kRankByte (0) on. kRankNone is -1 and
// must not be used as an index; resultRank does not return it.
constexpr Kind kKindOfRank[] = {Kind::Byte,   Kind::Integer,  Kind::Long,   Kind::Single,
                                Kind::Double, Kind::Currency, Kind::Decimal};

// The width of a result: the wider operand's, with Empty taking the other's, Empty with Empty an
// Integer, and a Single with a Long a Double (a Single cannot hold every Long).
Rank resultRank(Rank a, Rank b) noexcept {
  if (a == kRankNone && b == kRankNone) return kRankInteger;
  Rank r = std::max(a, b);
  // Long and Single stand side by side in the order, so this one pair is lifted by hand: 16777217
  // is a Long that no Single holds. An Integer with a Single stays a Single.
  if (r == kRankSingle && std::min(a, b) == kRankLong) return kRankDouble;
  return r;
}

// ---------------------------------------------------------------------------------------------------
// Objects stand for their default value (defaultValueOf, below).

// The value itself, or for an object its default value (kept alive in `holder`).
const Variant& resolve(const Variant& v, Variant& holder) {
  // The reference returned is either `v` or `holder`, so both must outlive its use. A value that
  // is no object is passed through without a copy and leaves `holder` Empty.
  if (!v.isObject()) return v;
  holder = defaultValueOf(v.asObject());
  // A default value that is itself an object stands for that object's default value in turn.
  for (int depth = 0; holder.isObject(); ++depth) {
    // Ends a chain that would not end by itself, such as an object whose default value is the
    // object again. Nine default values in a row are fetched; if the ninth is still an object the
    // error is raised.
    if (depth == 8) raise(errors::kObjectDoesntSupport);
    // `holder` owns the object being asked, so it is replaced only after the call has returned.
    Variant next = defaultValueOf(holder.asObject());
    holder = std::move(next);
  }
  return holder;
}

// ---------------------------------------------------------------------------------------------------
// Numbers: every kind's numeric value, in one place.

struct Num {
  // `rep` names the one field that holds the value: `i`, `d`, `cy` or `dec`; the others stay zero.
  // `rank` and `isDate` remember the kind it came from. A default Num is the whole number 0, which
  // toBoolean uses as its zero.
  enum Rep : std::uint8_t { Int, Real, Cy, Dec } rep = Int;
  Rank rank = kRankNone;
  bool isDate = false;
  std::int64_t i = 0;
  double d = 0;
  Currency cy;
  Decimal dec;
};

// Requires: `v` resolved and not Null.
// Integer and Long operands, the kinds of a loop counter: read without resolving or ranking.
bool smallWhole(const Variant& v, std::int32_t& out) noexcept {
  // Byte and Boolean are left to the general way, although whole, because arithmetic takes
  // anything accepted here for an Integer or a Long when it works out the width. On false `out` is
  // untouched.
  if (v.kind() == Kind::Long) {
    out = v.asLong();
    return true;
  }
  if (v.kind() == Kind::Integer) {
    out = v.asInteger();
    return true;
  }
  return false;
}

// Reads any resolved value as a number, or raises: invalid use of Null for Null, type mismatch for
// an Array, an Error, an object or a text that is no number. The rank comes from the table, so a
// text counts as a Double even when it reads "7".
Num numberOf(const Variant& v) {
  Num n;
  const KindRule& rule = ruleOf(v.kind());
  n.rank = rule.rank;
  switch (v.kind()) {
    case Kind::Empty:
      // Stays the whole number 0 with no rank, so the other operand alone sets the width.
      break;
    case Kind::Boolean:
      // True is -1, all bits set, which keeps arithmetic in step with the bitwise operators: True
      // + True is -2.
      n.i = v.asBoolean() ? -1 : 0;
      break;
    case Kind::Byte:
      n.i = v.asByte();
      break;
    case Kind::Integer:
      n.i = v.asInteger();
      break;
    case Kind::Long:
      n.i = v.asLong();
      break;
    case Kind::Single:
      n.rep = Num::Real;
      n.d = v.asSingle();
      break;
    case Kind::Double:
      n.rep = Num::Real;
      n.d = v.asDouble();
      break;
    case Kind::Date:
      n.rep = Num::Real;
      n.d = v.asDate();
      n.isDate = true;
      break;
    case Kind::Currency:
      n.rep = Num::Cy;
      n.cy = v.asCurrency();
      break;
    case Kind::Decimal:
      n.rep = Num::Dec;
      n.dec = v.asDecimal();
      break;
    case Kind::String: {
      // An empty text has no digits and so is a type mismatch here, whereas Empty is 0.
      std::optional<double> d = tryParseNumber(v.asText().utf8());
      if (!d) raise(errors::kTypeMismatch);
      n.rep = Num::Real;
      n.d = *d;
      break;
    }
    case Kind::Null:
      raise(errors::kInvalidUseOfNull);
    default:
      raise(errors::kTypeMismatch);
  }
  return n;
}

// Exact for whole numbers, which come from kinds of 32 bits or fewer; a Currency or Decimal may
// lose its last digits.
double doubleOf(const Num& n) noexcept {
  switch (n.rep) {
    case Num::Int:
      return static_cast<double>(n.i);
    case Num::Real:
      return n.d;
    case Num::Cy:
      return n.cy.toDouble();
    case Num::Dec:
      return n.dec.toDouble();
  }
  return 0;
}

Decimal decimalOf(const Num& n) {
  switch (n.rep) {
    case Num::Int:
      return Decimal::fromInt64(n.i);
    case Num::Real:
      return Decimal::fromDouble(n.d);
    case Num::Cy:
      return Decimal::fromCurrency(n.cy);
    case Num::Dec:
      return n.dec;
  }
  return {};
}

Currency currencyOf(const Num& n) {
  switch (n.rep) {
    case Num::Int: {
      std::int64_t s;
      if (__builtin_mul_overflow(n.i, Currency::kScale, &s)) raise(errors::kOverflow);
      return Currency{s};
    }
    case Num::Real:
      return Currency::fromDouble(n.d);
    case Num::Cy:
      return n.cy;
    case Num::Dec: {
      // Moves the value to ten-thousandths and rounds once to a whole count: 1.23456 becomes
      // 12345.6, then 12346, which is 1.2346.
      Decimal scaled = n.dec * Decimal::fromInt64(Currency::kScale);
      std::optional<std::int64_t> s = scaled.roundToInt64();
      if (!s) raise(errors::kOverflow);
      return Currency{*s};
    }
  }
  return {};
}

// Division cuts toward zero, then the quotient moves one step away from zero when the rest is over
// half, or exactly half with an odd quotient. With divisor 10000, 25000 gives 2, 35000 gives 4 and
// -15000 gives -2. The divisor must be positive. The direction comes from `scaled`, since a
// quotient of 0 has lost the sign: -7000 gives -1.
I128 roundHalfEven(I128 scaled, std::int64_t divisor) noexcept {
  I128 q = scaled / divisor, r = scaled % divisor;
  I128 twice = (r < 0 ? -r : r) * 2;
  if (twice > divisor || (twice == divisor && (q & 1) != 0)) q += scaled < 0 ? -1 : 1;
  return q;
}

// Rounded half to even to a whole number within [lo, hi]; overflow outside.
std::int64_t wholeOf(const Num& n, std::int64_t lo, std::int64_t hi) {
  // Every conversion to a whole kind goes through here, so they all round alike: 2.5 gives 2 and
  // 3.5 gives 4. The limits apply to the rounded value: 32767.5 rounds to 32768 and overflows an
  // Integer.
  std::int64_t w = 0;
  switch (n.rep) {
    case Num::Int:
      w = n.i;
      break;
    case Num::Real: {
      double r = n.d - std::remainder(n.d, 1.0);  // nearest whole number, halves to even
      // Must come before the cast, which is undefined for a value outside int64. Written as a
      // negated test so that NaN fails it too; an infinity has already become NaN through the
      // remainder.
      if (!(r >= static_cast<double>(lo) && r <= static_cast<double>(hi))) raise(errors::kOverflow);
      w = static_cast<std::int64_t>(r);
      break;
    }
    case Num::Cy:
      w = static_cast<std::int64_t>(roundHalfEven(n.cy.scaled, Currency::kScale));
      break;
    case Num::Dec: {
      std::optional<std::int64_t> r = n.dec.roundToInt64();
      if (!r) raise(errors::kOverflow);
      w = *r;
      break;
    }
  }
  if (w < lo || w > hi) raise(errors::kOverflow);
  return w;
}

// By value: exact between whole numbers, Currency and Decimal; through Double when either is one.
std::partial_ordering orderOf(const Num& a, const Num& b) {
  // Exact types are compared without a detour through Double, which could make two close values
  // equal. If a Double is NaN the result is unordered, and then `holds` is true for NotEqual
  // alone.
  if (a.rep == Num::Int && b.rep == Num::Int) return a.i <=> b.i;
  if (a.rep == Num::Real || b.rep == Num::Real) return doubleOf(a) <=> doubleOf(b);
  if (a.rep == Num::Cy && b.rep == Num::Cy) return a.cy <=> b.cy;
  return decimalOf(a) <=> decimalOf(b);
}

// ---------------------------------------------------------------------------------------------------
// Text forms.

// The text form of a resolved value that is not a String, without allocating.
struct Formatted {
  // Not initialised and not terminated; only the first `size` bytes mean anything. The view points
  // into this object and is void once it is moved or gone.
  char buf[kPlainTextBytes];
  std::size_t size = 0;
  std::string_view view() const { return std::string_view(buf, size); }
};
// The text writers get a bare pointer and no length, so the buffer has to be large enough for the
// longest form of each of them.
static_assert(kPlainTextBytes >= Decimal::kMaxTextBytes && kPlainTextBytes >= kRealTextRoom &&
              kPlainTextBytes >= kDateTextBytes);

// Requires: `v` resolved; not a String.
void formatInto(Formatted& f, const Variant& v) {
  // Empty and Null are settled here because writePlainText knows neither and would raise type
  // mismatch. An Array still ends that way.
  if (v.isEmpty()) {
    f.size = 0;
    return;
  }
  if (v.isNull()) raise(errors::kInvalidUseOfNull);
  f.size = writePlainText(f.buf, v);
}

}  // namespace

// Writes the text form without a terminator and gives its length. `b` must have room for
// kPlainTextBytes. A String, Empty, Null, an object and an Array raise type mismatch, so callers
// deal with those first.
std::size_t writePlainText(char* b, const Variant& v) {
  constexpr std::size_t n = kPlainTextBytes;
  switch (v.kind()) {
    case Kind::Boolean: {
      std::string_view s = v.asBoolean() ? "True" : "False";
      std::memcpy(b, s.data(), s.size());
      return s.size();
    }
    case Kind::Byte:
      return static_cast<std::size_t>(std::to_chars(b, b + n, v.asByte()).ptr - b);
    case Kind::Integer:
      return static_cast<std::size_t>(std::to_chars(b, b + n, v.asInteger()).ptr - b);
    case Kind::Long:
      return static_cast<std::size_t>(std::to_chars(b, b + n, v.asLong()).ptr - b);
    case Kind::Single:
      return writeSingleText(b, v.asSingle());
    case Kind::Double:
      return writeDoubleText(b, v.asDouble());
    case Kind::Currency:
      // Takes the Decimal route so that both exact kinds share one way of writing digits and
      // dropping trailing zeros.
      return Decimal::fromCurrency(v.asCurrency()).writeText(b);
    case Kind::Decimal:
      return v.asDecimal().writeText(b);
    case Kind::Date:
      return writeDateText(b, v.asDate(), v.dateFields());
    case Kind::Error:
      // Exactly the six bytes of the word and its space, without the terminator; the number
      // follows at once, so code 13 reads "Error 13".
      std::memcpy(b, "Error ", 6);
      return static_cast<std::size_t>(std::to_chars(b + 6, b + n, v.asError()).ptr - b);
    default:
      raise(errors::kTypeMismatch);
  }
}

namespace {

// ---------------------------------------------------------------------------------------------------
// Comparison.

bool holds(std::partial_ordering o, Relation r) noexcept {
  // An unordered result, which NaN brings about, fails every relation but NotEqual.
  switch (r) {
    case Relation::Equal:
      return o == 0;
    case Relation::NotEqual:
      return o != 0;
    case Relation::Less:
      return o < 0;
    case Relation::LessEqual:
      return o <= 0;
    case Relation::Greater:
      return o > 0;
    case Relation::GreaterEqual:
      return o >= 0;
  }
  return false;
}

Variant outcome(std::partial_ordering o, Relation r) { return Variant::boolean(holds(o, r)); }

// ---------------------------------------------------------------------------------------------------
// Concatenation.

struct Piece {
  // `view` points at the caller's value, into `holder` or into `formatted`. In the last two cases
  // a Piece moved after `prepare` would leave it dangling.
  Variant holder;
  Formatted formatted;
  std::string_view view;
};

// Requires: `piece.view` empty on entry.
void prepare(Piece& piece, const Variant& value) {
  // Null and Empty add no text, so "a" joined with Null is "a". Null has to be kept from
  // formatInto, which would raise.
  const Variant& v = resolve(value, piece.holder);
  if (v.isString()) {
    piece.view = v.asText().utf8();
  } else if (!v.isEmpty() && !v.isNull()) {
    formatInto(piece.formatted, v);
    piece.view = piece.formatted.view();
  }
}

// Up to kInline pieces live on the stack, more of them on the heap. Views are also kept in an
// array of their own because joinValid wants them side by side.
template <std::size_t kInline>
Text joinPieces(const Variant* const* values, std::size_t n) {
  std::array<Piece, kInline> inlinePieces;
  std::array<std::string_view, kInline> inlineViews;
  std::vector<Piece> heapPieces;
  std::vector<std::string_view> heapViews;
  Piece* pieces = inlinePieces.data();
  std::string_view* views = inlineViews.data();
  if (n > kInline) {
    // Sized in full before the first piece is prepared: growing later would move pieces whose
    // views point into themselves.
    heapPieces.resize(n);
    heapViews.resize(n);
    pieces = heapPieces.data();
    views = heapViews.data();
  }
  for (std::size_t i = 0; i < n; ++i) {
    prepare(pieces[i], *values[i]);
    views[i] = pieces[i].view;
  }
  return Text::joinValid(std::span<const std::string_view>(views, n));
}

// ---------------------------------------------------------------------------------------------------
// Arithmetic.

enum class Op { Add, Subtract, Multiply };

// Operands come from kinds of 32 bits or fewer, so not even a product, at most 2^62, can overflow
// int64. Currency counts must not be sent through here; they have checked arithmetic of their own.
std::int64_t applyInt(Op op, std::int64_t a, std::int64_t b) noexcept {
  switch (op) {
    case Op::Add:
      return a + b;
    case Op::Subtract:
      return a - b;
    case Op::Multiply:
      return a * b;
  }
  return 0;
}

double applyReal(Op op, double a, double b) noexcept {
  switch (op) {
    case Op::Add:
      return a + b;
    case Op::Subtract:
      return a - b;
    case Op::Multiply:
      return a * b;
  }
  return 0;
}

// Turns an infinite or NaN result into the overflow error: 1e308 times 10 raises. Only Date
// changes the kind of the result; any other `kind` gives a Double.
Variant finiteDouble(double r, Kind kind = Kind::Double) {
  if (!std::isfinite(r)) raise(errors::kOverflow);
  return kind == Kind::Date ? Variant::date(r) : Variant::dbl(r);
}

// A whole-number result in the narrowest kind from `rank` up that holds it: Byte, Integer, Long,
// then Double.
Variant widenedWhole(std::int64_t r, Rank rank) {
  // Widens as far as the value demands and never goes below `rank`. Byte 200 + 100 gives Integer
  // 300, Byte 5 - 10 gives Integer -5, Long 1 + 1 stays Long, and Long 2147483647 + 1 becomes a
  // Double.
  if (rank <= kRankByte && r >= 0 && r <= 255) return Variant::byte(static_cast<std::uint8_t>(r));
  if (rank <= kRankInteger && r >= INT16_MIN && r <= INT16_MAX) {
    return Variant::integer(static_cast<std::int16_t>(r));
  }
  if (r >= INT32_MIN && r <= INT32_MAX) return Variant::longInt(static_cast<std::int32_t>(r));
  return Variant::dbl(static_cast<double>(r));
}

Variant arithmetic(const Variant& a0, Op op, const Variant& b0) {
  // Shortcut for adding and subtracting Integers and Longs. It must give what the general way
  // below gives, hence the same resultRank and widenedWhole; the sum is formed in 64 bits, where
  // two 32-bit values cannot overflow.
  if (std::int32_t x = 0, y = 0;
      (op == Op::Add || op == Op::Subtract) && smallWhole(a0, x) && smallWhole(b0, y)) {
    const Rank rank = resultRank(a0.kind() == Kind::Long ? kRankLong : kRankInteger,
                                 b0.kind() == Kind::Long ? kRankLong : kRankInteger);
    return widenedWhole(op == Op::Add ? std::int64_t{x} + y : std::int64_t{x} - y, rank);
  }
  // Declared ahead of the references and kept to the end, as `a` and `b` may point into them.
  Variant ha, hb;
  const Variant& a = resolve(a0, ha);
  const Variant& b = resolve(b0, hb);
  if (a.isNull() || b.isNull()) {
    // Null propagates, but only through operands that could take part at all.
    Role ra = ruleOf(a.kind()).role, rb = ruleOf(b.kind()).role;
    if (ra == Role::Array || rb == Role::Array || ra == Role::Error || rb == Role::Error) {
      raise(errors::kTypeMismatch);
    }
    // The other operand is not read as a number, so Null + "abc" is Null and not a type mismatch.
    return Variant::null();
  }
  if (op == Op::Add) {
    // Between two texts + joins: "1" + "2" is "12". A text with a number goes on to numberOf, so
    // "1" + 2 is the Double 3. Empty leaves a text as it is.
    if (a.isString() && b.isString()) return concat(a, b);
    if (a.isString() && b.isEmpty()) return a;
    if (a.isEmpty() && b.isString()) return b;
  }
  Num x = numberOf(a), y = numberOf(b);
  // Dates are handled before the width is worked out, as a Currency or Decimal operand would
  // outrank them. Date ± number is a Date, Date - Date is a Double count of days, and a product is
  // a Double.
  if (x.isDate || y.isDate) {
    double r = applyReal(op, doubleOf(x), doubleOf(y));
    bool dateResult = op != Op::Multiply && !(op == Op::Subtract && x.isDate && y.isDate);
    return finiteDouble(r, dateResult ? Kind::Date : Kind::Double);
  }
  Rank rank = resultRank(x.rank, y.rank);
  switch (kKindOfRank[rank]) {
    case Kind::Byte:
    case Kind::Integer:
    case Kind::Long:
      // A rank up to Long means both operands are whole or Empty, so `i` holds the value of each.
      return widenedWhole(applyInt(op, x.i, y.i), rank);
    case Kind::Single: {
      double r = applyReal(op, doubleOf(x), doubleOf(y));
      // Worked out in Double and narrowed only if a Single can hold it: 3e38 times 10 is returned
      // as the Double 3e39 and does not overflow.
      if (std::isfinite(r) && std::fabs(r) <= FLT_MAX)
        return Variant::single(static_cast<float>(r));
      return finiteDouble(r);
    }
    case Kind::Double:
      return finiteDouble(applyReal(op, doubleOf(x), doubleOf(y)));
    case Kind::Currency: {
      // Currency outranks Double, so a Double operand is rounded to four decimals before the
      // operation, not after it. Sums and differences of counts keep the scale and need only the
      // overflow check.
      std::int64_t p = currencyOf(x).scaled, q = currencyOf(y).scaled, r = 0;
      bool over = false;
      if (op == Op::Add) over = __builtin_add_overflow(p, q, &r);
      if (op == Op::Subtract) over = __builtin_sub_overflow(p, q, &r);
      if (op == Op::Multiply) {
        // Two counts multiplied carry the scale twice, so one factor of 10000 is divided out: 1.5
        // × 2.25 is 15000 × 22500 = 337500000, then 33750, which is 3.375.
        I128 product = roundHalfEven(static_cast<I128>(p) * q, Currency::kScale);
        over = product > INT64_MAX || product < INT64_MIN;
        // May cut off high bits, but `r` is used only if `over` is false.
        r = static_cast<std::int64_t>(product);
      }
      if (over) raise(errors::kOverflow);
      return Variant::currency(Currency{r});
    }
    case Kind::Decimal: {
      Decimal p = decimalOf(x), q = decimalOf(y);
      switch (op) {
        case Op::Add:
          return Variant::decimal(p + q);
        case Op::Subtract:
          return Variant::decimal(p - q);
        case Op::Multiply:
          return Variant::decimal(p * q);
      }
      break;
    }
    default:
      break;
  }
  raise(errors::kTypeMismatch);
}

enum class WholeOp { Modulo, Divide };

Variant wholeDivision(const Variant& a0, WholeOp op, const Variant& b0) {
  Variant ha, hb;
  const Variant& a = resolve(a0, ha);
  const Variant& b = resolve(b0, hb);
  if (a.isNull() || b.isNull()) return Variant::null();
  Num x = numberOf(a), y = numberOf(b);
  // Texts, Dates and all fractional kinds rank above Long, so they too give a Long: "7" Mod 2 is
  // the Long 1.
  bool asLong = x.rank >= kRankLong || y.rank >= kRankLong;
  std::int64_t p = wholeOf(x, INT32_MIN, INT32_MAX), q = wholeOf(y, INT32_MIN, INT32_MAX);
  if (!asLong && (p < INT16_MIN || p > INT16_MAX || q < INT16_MIN || q > INT16_MAX)) {
    raise(errors::kOverflow);
  }
  // Tested after rounding, so a divisor of 0.4 counts as zero.
  if (q == 0) raise(errors::kDivisionByZero);
  std::int64_t r = op == WholeOp::Modulo ? p % q : p / q;
  if (!asLong && r >= INT16_MIN && r <= INT16_MAX) {
    return Variant::integer(static_cast<std::int16_t>(r));
  }
  if (r < INT32_MIN || r > INT32_MAX) raise(errors::kOverflow);
  return Variant::longInt(static_cast<std::int32_t>(r));
}

// ---------------------------------------------------------------------------------------------------
// Logic: Boolean with Boolean stays Boolean; otherwise bitwise on Byte, Integer or Long.

struct Bits {
  // The operand's bits in 64: signed kinds are sign-extended, a Byte is 0 to 255. `kind` is
  // Boolean, Byte, Integer or Long.
  Kind kind;
  std::int64_t value;
};

// Requires a resolved value that is not Null, as toLong would raise on it. Doubles, texts and the
// like are rounded to a Long, which can raise overflow or type mismatch.
Bits bitsOf(const Variant& v) {
  switch (v.kind()) {
    case Kind::Boolean:
      return {Kind::Boolean, v.asBoolean() ? -1 : 0};
    case Kind::Byte:
      return {Kind::Byte, v.asByte()};
    case Kind::Empty:
      return {Kind::Integer, 0};
    case Kind::Integer:
      return {Kind::Integer, v.asInteger()};
    default:
      return {Kind::Long, toLong(v)};
  }
}

Variant ofBits(Kind kind, std::int64_t value) {
  switch (kind) {
    case Kind::Boolean:
      return Variant::boolean(value != 0);
    case Kind::Byte:
      // The mask is needed after Not: ~5 is -6 in 64 bits, and its low byte is 250.
      return Variant::byte(static_cast<std::uint8_t>(value & 0xFF));
    case Kind::Integer:
      return Variant::integer(static_cast<std::int16_t>(value));
    default:
      return Variant::longInt(static_cast<std::int32_t>(value));
  }
}

// Follows the way bitsOf widens: a full Byte is 255, a full signed value or True is -1.
std::int64_t allOnes(Kind kind) { return kind == Kind::Byte ? 0xFF : -1; }

Kind widerBitsKind(Kind a, Kind b) {
  // Two Booleans stay Boolean. A Boolean beside another kind counts as an Integer, so True And 5
  // is the Integer 5, and True with a Byte gives an Integer.
  if (a == b) return a;
  auto width = [](Kind k) { return k == Kind::Byte ? 0 : (k == Kind::Long ? 2 : 1); };
  return width(a) >= width(b) ? (a == Kind::Boolean ? Kind::Integer : a)
                              : (b == Kind::Boolean ? Kind::Integer : b);
}

enum class LogicOp { And, Or };

Variant logic(const Variant& a0, LogicOp op, const Variant& b0) {
  Variant ha, hb;
  const Variant& a = resolve(a0, ha);
  const Variant& b = resolve(b0, hb);
  if (a.isNull() && b.isNull()) return Variant::null();
  if (a.isNull() || b.isNull()) {
    // With one Null the result is known only if the other side settles it: False And Null is
    // False, True Or Null is True, but 5 And Null is Null.
    Bits o = bitsOf(a.isNull() ? b : a);
    // The other operand decides alone when it forces the outcome: False for And, True for Or.
    if (op == LogicOp::And && o.value == 0) return ofBits(o.kind, 0);
    if (op == LogicOp::Or && o.value == allOnes(o.kind)) return ofBits(o.kind, o.value);
    return Variant::null();
  }
  Bits x = bitsOf(a), y = bitsOf(b);
  // Sign extension makes mixed widths agree: True is -1, so True And a Byte of 12 keeps 12.
  std::int64_t r = op == LogicOp::And ? (x.value & y.value) : (x.value | y.value);
  return ofBits(widerBitsKind(x.kind, y.kind), r);
}

// ---------------------------------------------------------------------------------------------------
// Text functions.

bool startsWithLowSurrogate(std::string_view s) {
  // In three-byte form a lead byte ED followed by B0 to BF encodes DC00 to DFFF, the second halves
  // of pairs.
  return s.size() >= 3 && static_cast<unsigned char>(s[0]) == 0xED &&
         static_cast<unsigned char>(s[1]) >= 0xB0;
}
bool endsWithHighSurrogate(std::string_view s) {
  if (s.size() < 3) return false;
  // ED cannot be a continuation byte, so finding it third from the end means the last character
  // begins there. A second byte from A0 to AF encodes D800 to DBFF, the first halves.
  auto lead = static_cast<unsigned char>(s[s.size() - 3]);
  auto second = static_cast<unsigned char>(s[s.size() - 2]);
  return lead == 0xED && second >= 0xA0 && second < 0xB0;
}

// The WTF-8 form of one surrogate unit.
std::string_view surrogateBytes(char* buf, char16_t unit) {
  // Plain three-byte encoding: DC00 becomes ED B0 80. The view points into `buf`, which needs
  // three bytes and must outlive it.
  buf[0] = static_cast<char>(0xE0 | (unit >> 12));
  buf[1] = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
  buf[2] = static_cast<char>(0x80 | (unit & 0x3F));
  return std::string_view(buf, 3);
}

// The two UTF-16 units of the four-byte character at `p`.
std::pair<char16_t, char16_t> unitsOfPair(const char* p) {
  // Goes through unsigned char, as a plain char may be signed and would spread its top bit over
  // the code point.
  auto b = [&](int i) { return static_cast<char32_t>(static_cast<unsigned char>(p[i])); };
  char32_t cp =
      ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  // F0 9F 98 80 is 1F600; less 10000 that is F600, whose upper bits give D83D and whose low ten
  // bits give DE00.
  cp -= 0x10000;
  return {static_cast<char16_t>(0xD800 + (cp >> 10)), static_cast<char16_t>(0xDC00 + (cp & 0x3FF))};
}

const Text& singleAsciiText(char c) {
  // Built on the first call and shared afterwards, so taking single characters out of a text in a
  // loop makes no new Text. `c` must be below 128; `mid` ensures it by asking only for ASCII
  // texts.
  static const std::array<Text, 128> texts = [] {
    std::array<Text, 128> t;
    for (int i = 0; i < 128; ++i) {
      char ch = static_cast<char>(i);
      t[static_cast<std::size_t>(i)] = Text::immortal(std::string_view(&ch, 1));
    }
    return t;
  }();
  return texts[static_cast<unsigned char>(c)];
}

}  // namespace

// ===================================================================================================
// Objects.

Variant defaultValueOf(Dispatch* object) {
  // Nothing has no default value, so a null object raises its own error before any call is made.
  if (!object) raise(errors::kObjectVariableNotSet);
  Variant result;
  HResult status =
      object->Invoke(kDispIdValue, InvokeKind::PropertyGet | InvokeKind::Method, {}, &result);
  // Both answers mean that the object has no default member. The error details it may have left
  // are cleared first, so they are not taken for those of the error raised here.
  if (status == kMemberNotFound || status == kUnknownName) {
    clearErrorInfo();
    raise(errors::kObjectDoesntSupport);
  }
  check(status);
  return result;
}

// ===================================================================================================
// Names and texts.

Text typeNameOf(const Variant& value) {
  // Same slots as kRules, so the number of a Kind finds its name in either; the sizes must change
  // together.
  static const std::array<Text, 18> names = [] {
    std::array<Text, 18> t;
    for (std::size_t i = 0; i < kRules.size(); ++i) {
      if (!kRules[i].name.empty()) t[i] = Text::immortal(kRules[i].name);
    }
    return t;
  }();
  static const Text nothing = Text::immortal("Nothing");
  switch (value.kind()) {
    case Kind::Object: {
      Dispatch* object = value.asObject();
      if (!object) return nothing;
      const TypeInfo* info = nullptr;
      // An object is named by its class and not resolved, so its default value plays no part.
      // Without type info the name falls back to "Object".
      if (succeeded(object->GetTypeInfo(0, &info)) && info) return Text(info->className);
      return names[static_cast<std::size_t>(Kind::Object)];
    }
    case Kind::Array: {
      // The element's name is read straight from its rule without looking at its role, which is
      // how an array of Variants becomes "Variant()".
      std::string name(ruleOf(value.asArray().elementKind()).name);
      return Text(name + "()");
    }
    default: {
      const KindRule& rule = ruleOf(value.kind());
      if (rule.role == Role::Invalid) raise(errors::kTypeMismatch);
      return names[static_cast<std::size_t>(value.kind())];
    }
  }
}

Text textOf(const Variant& value) {
  // A String is handed back as it is. For the rest, Empty gives an empty text, Null raises, and an
  // object gives the text of its default value.
  if (value.isString()) return value.asText();
  Variant holder;
  const Variant& v = resolve(value, holder);
  if (v.isString()) return v.asText();
  Formatted f;
  formatInto(f, v);
  std::string_view view = f.view();
  return Text::joinValid(std::span<const std::string_view>(&view, 1));
}

void appendTextOf(std::string& out, const Variant& value) {
  // The whole numbers a record writer turns into text for every field (type codes, ids) go
  // straight from their digits.
  if (value.kind() == Kind::Long || value.kind() == Kind::Integer) {
    // Enough for the longest Long, "-2147483648", which takes 11 characters.
    char digits[12];
    const std::int32_t n = value.kind() == Kind::Long ? value.asLong() : value.asInteger();
    out.append(digits,
               static_cast<std::size_t>(std::to_chars(digits, digits + 12, n).ptr - digits));
    return;
  }
  Variant holder;
  const Variant& v = resolve(value, holder);
  if (v.isString()) {
    out.append(v.asText().utf8());
    return;
  }
  Formatted f;
  formatInto(f, v);
  out.append(f.view());
}

Variant concat(const Variant& a, const Variant& b) {
  // An empty side lets the other be returned without joining, but only when both are texts: ""
  // with the number 5 has to give the text "5", not the number.
  if (a.isString() && b.isString()) {
    if (b.asText().empty()) return a;
    if (a.asText().empty()) return b;
  }
  const Variant* values[] = {&a, &b};
  return Variant(joinPieces<2>(values, 2));
}

Variant concat(std::initializer_list<const Variant*> pieces) {
  // Room for the pieces on the stack, sized to the common counts: a writer joins up to nine.
  if (pieces.size() <= 4) return Variant(joinPieces<4>(pieces.begin(), pieces.size()));
  // More than ten pieces still work; joinPieces then takes its room from the heap.
  return Variant(joinPieces<10>(pieces.begin(), pieces.size()));
}

// ===================================================================================================
// Numbers read from text.

std::optional<double> tryParseNumber(std::string_view text) noexcept {
  // Only spaces and tabs around the number are dropped; a blank inside it makes the text no
  // number.
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.size() >= 3 && text[0] == '&') {
    // Setting this bit turns an ASCII capital into its small letter, so &H and &h read alike.
    char form = static_cast<char>(text[1] | 0x20);
    if (form != 'h' && form != 'o') return std::nullopt;
    std::string_view digits = text.substr(2);
    std::uint64_t v = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, form == 'h' ? 16 : 8);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
    // The forms read as 16-bit when they fit 16 bits, else as 32-bit: &HFFFF is -1.
    if (v <= 0xFFFF) return static_cast<double>(static_cast<std::int16_t>(v));
    // A larger value wraps as a signed 32-bit number: &H10000 is 65536 and &HFFFFFFFF is -1.
    // Anything wider is no number.
    if (v <= 0xFFFFFFFF) return static_cast<double>(static_cast<std::int32_t>(v));
    return std::nullopt;
  }
  bool negative = false;
  // Taken off by hand because from_chars does not accept a leading plus. A second sign fails
  // below, as no digit follows the first.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // The form is checked by hand before from_chars sees it, which would also take "inf" and "nan".
  // "5." and ".5" pass, a lone "." has no digits and does not.
  std::size_t i = 0, digits = 0;
  auto isDigit = [&](std::size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
  while (isDigit(i)) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (isDigit(i)) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  bool negativeExponent = false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    // Kept because from_chars reports too large and too small with the same code.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
    if (!isDigit(i)) return std::nullopt;
    while (isDigit(i)) ++i;
  }
  if (i != text.size()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // 1e400 is refused, while 1e-400 is too small for a Double and becomes 0.
    if (!negativeExponent) return std::nullopt;
    v = 0;
  } else if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// ===================================================================================================
// Conversions.

std::int16_t toInteger(const Variant& value) {
  Variant holder;
  // The holder lives until the whole expression is done, so the resolved reference stays valid
  // throughout. 2.5 gives 2, and the text "40000" raises overflow.
  return static_cast<std::int16_t>(wholeOf(numberOf(resolve(value, holder)), INT16_MIN, INT16_MAX));
}

std::int32_t toLong(const Variant& value) {
  // Skips resolving and range checks, since an Integer or Long always fits.
  if (std::int32_t whole = 0; smallWhole(value, whole)) return whole;
  Variant holder;
  return static_cast<std::int32_t>(wholeOf(numberOf(resolve(value, holder)), INT32_MIN, INT32_MAX));
}

double toDouble(const Variant& value) {
  Variant holder;
  return doubleOf(numberOf(resolve(value, holder)));
}

bool toBoolean(const Variant& value) {
  Variant holder;
  const Variant& v = resolve(value, holder);
  // A text may spell the value out in any case; otherwise it has to be a number, so "0" is false
  // and "abc" raises type mismatch.
  if (v.isString()) {
    std::string_view s = v.asText().utf8();
    auto equalsNoCase = [&](std::string_view word) {
      if (s.size() != word.size()) return false;
      for (std::size_t i = 0; i < s.size(); ++i) {
        // `word` must be in small letters, as only the text's side is folded.
        if ((s[i] | 0x20) != word[i]) return false;
      }
      return true;
    };
    if (equalsNoCase("true")) return true;
    if (equalsNoCase("false")) return false;
  }
  Num n = numberOf(v);
  // Compared with a whole 0 and not rounded first, so 0.4 is true.
  return orderOf(n, Num{}) != 0;
}

// ===================================================================================================
// Comparison.

Variant compareNumber(const Variant& value, Relation relation, double constant) {
  if (value.isObject()) {
    Variant holder;
    // Recurses once at most, since a resolved value is no longer an object.
    return compareNumber(resolve(value, holder), relation, constant);
  }
  if (value.isNull()) return Variant::null();
  Num c;
  // The constant is a Double, so every value is compared through Double. A text is read as a
  // number here, so "10" equals 10; `compare` instead ranks any number below any text.
  c.rep = Num::Real;
  c.d = constant;
  return outcome(orderOf(numberOf(value), c), relation);
}

Variant compareText(const Variant& value, Relation relation, const Text& constant) {
  Variant holder;
  // Values that are no text are compared by their text form, so the number 5 equals the constant
  // "5". Empty compares as an empty text.
  const Variant& v = resolve(value, holder);
  if (v.isNull()) return Variant::null();
  if (v.isString()) return outcome(compareOrdinal(v.asText(), constant), relation);
  Formatted f;
  formatInto(f, v);
  return outcome(compareOrdinalUtf8(f.view(), constant.utf8()), relation);
}

Variant compare(const Variant& a0, Relation relation, const Variant& b0) {
  // Same result as the general way, without resolving or reading either side into a Num.
  if (std::int32_t x = 0, y = 0; smallWhole(a0, x) && smallWhole(b0, y)) {
    return outcome(x <=> y, relation);
  }
  Variant ha, hb;
  const Variant& a = resolve(a0, ha);
  const Variant& b = resolve(b0, hb);
  Role ra = ruleOf(a.kind()).role, rb = ruleOf(b.kind()).role;
  if (ra == Role::Null || rb == Role::Null) return Variant::null();
  if (ra == Role::String || rb == Role::String) {
    // An Empty operand leaves its view empty, so it equals "" when it meets a text.
    std::string_view x = a.isString() ? a.asText().utf8() : std::string_view();
    std::string_view y = b.isString() ? b.asText().utf8() : std::string_view();
    if ((ra == Role::String || ra == Role::Empty) && (rb == Role::String || rb == Role::Empty)) {
      return outcome(compareOrdinalUtf8(x, y), relation);
    }
    // A text with a number: the number is less.
    if (ra == Role::Number) return outcome(std::strong_ordering::less, relation);
    if (rb == Role::Number) return outcome(std::strong_ordering::greater, relation);
    // A text against an Array or an Error has no order.
    raise(errors::kTypeMismatch);
  }
  // Empty counts as 0 here, so it equals 0 and another Empty. An Array or Error raises in
  // numberOf.
  return outcome(orderOf(numberOf(a), numberOf(b)), relation);
}

// ===================================================================================================
// Logic.

Variant logicalNot(const Variant& value) {
  // The loops' test of EOF: Not of a Boolean is the other one (~-1 is 0, ~0 is -1).
  if (value.kind() == Kind::Boolean) return Variant::boolean(!value.asBoolean());
  Variant holder;
  const Variant& v = resolve(value, holder);
  if (v.isNull()) return Variant::null();
  // The operand's kind is kept: Not 5 is -6, Not of the Byte 5 is 250, and Not Empty is the
  // Integer -1. Other numbers and texts become a Long first.
  Bits b = bitsOf(v);
  return ofBits(b.kind, ~b.value);
}

Variant logicalAnd(const Variant& a, const Variant& b) { return logic(a, LogicOp::And, b); }
Variant logicalOr(const Variant& a, const Variant& b) { return logic(a, LogicOp::Or, b); }

bool condition(const Variant& value) {
  if (value.kind() == Kind::Boolean) return value.asBoolean();
  Variant holder;
  const Variant& v = resolve(value, holder);
  // A test on Null takes the false branch; the check has to come first, because toBoolean raises
  // on Null.
  return !v.isNull() && toBoolean(v);
}

// ===================================================================================================
// Arithmetic.

Variant add(const Variant& a, const Variant& b) { return arithmetic(a, Op::Add, b); }
Variant subtract(const Variant& a, const Variant& b) { return arithmetic(a, Op::Subtract, b); }
Variant multiply(const Variant& a, const Variant& b) { return arithmetic(a, Op::Multiply, b); }
Variant modulo(const Variant& a, const Variant& b) { return wholeDivision(a, WholeOp::Modulo, b); }
Variant intDivide(const Variant& a, const Variant& b) {
  return wholeDivision(a, WholeOp::Divide, b);
}

// ===================================================================================================
// Text functions.

Text trim(const Text& text) {
  // Removes spaces only, no tabs. Cutting at byte positions is sound because the space byte cannot
  // occur inside a longer UTF-8 character.
  std::string_view s = text.utf8();
  std::size_t first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return Text();
  std::size_t last = s.find_last_not_of(' ');
  // Nothing to cut, so the same text goes back without a new one being built.
  if (first == 0 && last + 1 == s.size()) return text;
  std::string_view kept = s.substr(first, last + 1 - first);
  return Text::joinValid(std::span<const std::string_view>(&kept, 1));
}

// Counted in UTF-16 units, as are the positions in `mid` and `inStr`: a four-byte character counts
// as two.
std::int32_t len(const Text& text) { return static_cast<std::int32_t>(text.length()); }

Text mid(const Text& text, std::int32_t start, std::optional<std::int32_t> length) {
  // Positions start at 1. A start beyond the end is no error and gives an empty text; a negative
  // length is one.
  if (start < 1 || (length && *length < 0)) raise(errors::kInvalidProcedureCall);
  std::size_t total = text.length();
  auto from = static_cast<std::size_t>(start - 1);
  if (from >= total) return Text();
  std::size_t count = total - from;
  // Limited to what is left, so `from + count` cannot pass the end: from 4 for 10 in "hello" gives
  // from = 3, count = 2 and "lo".
  if (length) count = std::min(count, static_cast<std::size_t>(*length));
  if (count == 0) return Text();
  if (count == total) return text;
  std::string_view s = text.utf8();
  // In ASCII a unit is a byte, so offsets serve directly.
  if (text.isAscii()) {
    if (count == 1) return singleAsciiText(s[from]);
    std::string_view kept = s.substr(from, count);
    return Text::joinValid(std::span<const std::string_view>(&kept, 1));
  }
  // A boundary inside a four-byte character keeps only its half: a lone surrogate.
  bool splitBegin = false, splitEnd = false;
  std::size_t b = unitOffsetToByte(text, from, &splitBegin);
  std::size_t e = unitOffsetToByte(text, from + count, &splitEnd);
  // Two buffers, as both ends may fall inside characters and both halves are needed until the
  // join.
  char head[3], tail[3];
  std::string_view pieces[3];
  if (splitBegin) {
    // The range begins with the second half of a pair. That half is written on its own, and `b`
    // then skips the four bytes of the whole character.
    pieces[0] = surrogateBytes(head, unitsOfPair(s.data() + b).second);
    b += 4;
  }
  if (splitEnd) pieces[2] = surrogateBytes(tail, unitsOfPair(s.data() + e).first);
  // Nothing lies between when the range is just one half, as with the second unit of a text that
  // is a single four-byte character: b becomes 4 and e is 4.
  if (e > b) pieces[1] = s.substr(b, e - b);
  return Text::joinValid(pieces);
}

std::int32_t inStr(std::int32_t start, const Text& haystack, const Text& needle) {
  if (start < 1) raise(errors::kInvalidProcedureCall);
  auto total = static_cast<std::size_t>(haystack.length());
  auto from = static_cast<std::size_t>(start - 1);
  // An empty needle is found where the search starts, up to one position past the last unit.
  if (needle.empty()) return from <= total ? start : 0;
  if (from >= total) return 0;
  std::string_view h = haystack.utf8(), n = needle.utf8();
  if (haystack.isAscii()) {
    std::size_t at = h.find(n, from);
    return at == std::string_view::npos ? 0 : static_cast<std::int32_t>(at + 1);
  }
  // A lone half is stored as three bytes starting with ED, a full pair as four other bytes, so a
  // byte search would miss the half inside the pair.
  if (startsWithLowSurrogate(n) || endsWithHighSurrogate(n)) {
    // The needle may match half of a four-byte character: search the code units themselves.
    std::u16string hu = haystack.utf16(), nu = needle.utf16();
    std::size_t at = hu.find(nu, from);
    return at == std::u16string::npos ? 0 : static_cast<std::int32_t>(at + 1);
  }
  bool split = false;
  std::size_t b = unitOffsetToByte(haystack, from, &split);
  if (split) b += 4;  // a match cannot start on the second half of a pair
  // Searches bytes, then turns the hit back into units, since characters before it may take more
  // bytes than units.
  std::size_t at = h.find(n, b);
  return at == std::string_view::npos
             ? 0
             : static_cast<std::int32_t>(byteOffsetToUnit(haystack, at) + 1);
}

// ===================================================================================================
// Dates.

std::optional<double> makeDate(int year, int month, int day, int hour, int minute, double second) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 100 || year > 9999 || month < 1 || month > 12) return std::nullopt;
  // 2000 is a leap year, 1900 is not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int monthDays = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // The test on seconds is negated so that NaN is refused as well.
  if (day < 1 || day > monthDays || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      !(second >= 0 && second < 60)) {
    return std::nullopt;
  }
  auto days = static_cast<double>(
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
      kDateEpochFromUnix);
  // The time as a part of a day: 06:00 is 21600 / 86400 = 0.25.
  double time = (hour * 3600.0 + minute * 60.0 + second) / 86400.0;
  // Before day 0 the whole part counts back and the fraction still forward: -1.25 is 06:00 on the
  // day before.
  return days < 0 ? days - time : days + time;
}

double nowAsDate() {
  std::time_t now = std::time(nullptr);
  // localtime_r fills this local copy, where localtime would share one buffer between threads.
  std::tm local{};
  localtime_r(&now, &local);
  // tm counts years from 1900 and months from 0. A leap second arrives as 60, which makeDate would
  // refuse, so it is held at 59.
  return makeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, std::min(local.tm_sec, 59))
      .value_or(0);
}

}  // namespace asp
