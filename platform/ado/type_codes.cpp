/*
 * Maps the type names that databases declare for columns to numeric type codes, and stores
 * integer, real and text column values in a Variant of the kind each code calls for. A caller
 * first gets a code from typeCodeOfName or sqliteTypeCode, then passes it with the value to the
 * assign function that suits the value's form. A value that does not fit its code is not reported
 * as an error: it moves to a wider number, a double or the plain text. Date values from text, Unix
 * seconds and Julian days all end in makeDate, and the parsing helpers answer nullopt, false or -1
 * so that the assign functions can fall back. No mutable state is shared between calls.
 */
#include "platform/ado/detail/type_codes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "src/automation/ascii.h"
#include "src/automation/date_text.h"
#include "src/automation/decimal_digits.h"
#include "src/automation/operations.h"
#include "src/automation/status.h"
#include "src/automation/variant.h"

namespace asp::ado {

namespace {

struct NamedCode {
  std::string_view name;
  std::int32_t code;
};

// Names are compared exactly with the output of normaliseName, so an entry must be in upper case
// with single blanks inside, or it will not be found. The scan stops at the first match.
constexpr NamedCode kNamedCodes[] = {
    {"SMALLINT", code::kSmallInt},
    {"INT2", code::kSmallInt},
    {"INT", code::kInteger},
    {"INTEGER", code::kInteger},
    {"INT4", code::kInteger},
    {"MEDIUMINT", code::kInteger},
    {"REAL", code::kSingle},
    {"FLOAT4", code::kSingle},
    {"FLOAT", code::kDouble},
    {"DOUBLE", code::kDouble},
    {"DOUBLE PRECISION", code::kDouble},
    {"FLOAT8", code::kDouble},
    {"MONEY", code::kCurrency},
    {"BOOLEAN", code::kBoolean},
    {"BOOL", code::kBoolean},
    {"BIT", code::kBoolean},
    {"TINYINT", code::kTinyInt},
    {"BIGINT", code::kBigInt},
    {"INT8", code::kBigInt},
    {"UUID", code::kGuid},
    {"UNIQUEIDENTIFIER", code::kGuid},
    {"GUID", code::kGuid},
    {"BINARY", code::kBinary},
    {"VARBINARY", code::kBinary},
    {"CHAR", code::kChar},
    {"CHARACTER", code::kChar},
    {"BPCHAR", code::kChar},
    {"NCHAR", code::kWChar},
    {"NUMERIC", code::kNumeric},
    {"DECIMAL", code::kNumeric},
    {"DATE", code::kDate},
    {"TIME", code::kTime},
    {"TIMETZ", code::kTime},
    {"DATETIME", code::kTimestamp},
    {"TIMESTAMP", code::kTimestamp},
    {"TIMESTAMPTZ", code::kTimestamp},
    {"VARCHAR", code::kVarChar},
    {"CHARACTER VARYING", code::kVarChar},
    {"TEXT", code::kLongVarChar},
    {"CLOB", code::kLongVarChar},
    {"JSON", code::kLongVarChar},
    {"JSONB", code::kLongVarChar},
    {"XML", code::kLongVarChar},
    {"NVARCHAR", code::kVarWChar},
    {"NTEXT", code::kLongVarWChar},
    {"BLOB", code::kLongVarBinary},
    {"IMAGE", code::kLongVarBinary},
    {"BYTEA", code::kLongVarBinary},
};

bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Upper case, blanks trimmed and collapsed to one.
std::string normaliseName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingBlank = false;
  for (char c : text) {
    if (isBlank(c)) {
      // A blank is only noted here and written before the next non-blank character, so leading and
      // trailing blanks never reach the result: " double \t precision " becomes "DOUBLE
      // PRECISION".
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) out += ' ';
    pendingBlank = false;
    out += upperAscii(c);
  }
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) noexcept {
  return haystack.find(needle) != std::string_view::npos;
}

// Long when the value fits 32 bits, else Decimal.
void assignLong(Variant& out, std::int64_t value) {
  // 2147483647 stays a Long, while 2147483648 becomes a Decimal.
  if (value >= std::numeric_limits<std::int32_t>::min() &&
      value <= std::numeric_limits<std::int32_t>::max()) {
    out = Variant::longInt(static_cast<std::int32_t>(value));
  } else {
    out = Variant::decimal(Decimal::fromInt64(value));
  }
}

template <class T>
bool parseWhole(std::string_view text, T& value) noexcept {
  const char* end = text.data() + text.size();
  const char* first = text.data();
  // std::from_chars does not accept a leading plus, so it is stepped over first.
  if (first != end && *first == '+') ++first;
  const auto [ptr, ec] = std::from_chars(first, end, value);
  // The whole text must be consumed: "12.5" or "12 " fails at the first character left over, and a
  // number too large for T fails through ec.
  return ec == std::errc() && ptr == end && first != end;
}

bool parseFloating(std::string_view text, double& value) noexcept {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  const char* first = text.data();
  if (*first == '+') ++first;
  const auto [ptr, ec] = std::from_chars(first, end, value);
  // std::from_chars also takes exponents, "inf" and "nan", so a caller that needs a finite number
  // must test for it. A magnitude out of range, as in "1e999", gives false.
  return ec == std::errc() && ptr == end;
}

// A numeric text in plain form, "[-+]digits[.digits]", read as a Decimal when the Decimal holds
// it exactly (trailing zeros of the fraction aside); nullopt when the text has another form, or
// more digits than a Decimal keeps (past 28 significant digits or 28 after the point).
struct PlainNumber {
  // True with `exact` empty means a well-formed number that a Decimal cannot hold in full;
  // assignText then keeps the text instead of trying a double.
  bool plain = false;
  std::optional<Decimal> exact;
};

PlainNumber readPlainNumber(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  const std::size_t dot = digits.find('.');
  std::string_view whole = digits.substr(0, dot);
  std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : digits.substr(dot + 1);
  // An empty text, a lone sign and a lone point are refused here, but ".5" and "5." pass, since
  // one side of the point is enough.
  if (whole.empty() && fraction.empty()) return {};
  for (const std::string_view part : {whole, fraction}) {
    for (const char c : part) {
      if (c < '0' || c > '9') return {};
    }
  }
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  // Zeros directly after the point do not count as significant when the whole part is empty:
  // "0.00120" is cut to the fraction "0012", whose first non-zero digit is at 2, leaving 4 - 2 = 2
  // significant digits.
  std::size_t significant = whole.size() + fraction.size();
  if (whole.empty()) {
    const std::size_t leading = fraction.find_first_not_of('0');
    significant = leading == std::string_view::npos ? 0 : fraction.size() - leading;
  }
  PlainNumber out{.plain = true, .exact = std::nullopt};
  // 28 digits always fit the 96 bits (10^28 < 2^96); 29 only below 2^96, which tryParse checks,
  // rounding a fraction it cannot hold: that one is read again to see whether it kept every digit.
  if (fraction.size() > Decimal::kMaxScale || significant > 29) return out;
  out.exact = Decimal::tryParse(text);
  if (out.exact && significant == 29) {
    // The digits are rebuilt without sign and outer zeros, to be compared with what the Decimal
    // writes. Any difference means that a digit was rounded away, so `exact` is cleared while
    // `plain` stays true.
    std::string kept(whole);
    if (!fraction.empty()) (kept += '.') += fraction;
    if (kept.front() == '.') kept.insert(0, "0");
    std::string written = out.exact->toString();
    if (!written.empty() && written.front() == '-') written.erase(0, 1);
    if (written != kept) out.exact.reset();
  }
  return out;
}

// The double nearest to `value` written with 15 significant digits.
double roundedTo15Digits(double value) noexcept {
  // A precision of 14 counts the digits after the point, which with the one before it makes 15.
  // The longest such text, with sign and a three-digit exponent, takes 22 characters, so the
  // buffer cannot run out.
  char text[32];
  const auto written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, 14);
  double read = 0;
  std::from_chars(text, written.ptr, read);
  return read;
}

std::optional<Currency> currencyOfDecimal(const Decimal& value) {
  try {
    // The amount is multiplied up to the integer units a Currency stores before rounding, so
    // digits finer than one unit are rounded and not refused. An empty result means the units do
    // not fit 64 bits.
    const std::optional<std::int64_t> scaled =
        (value * Decimal::fromInt64(Currency::kScale)).roundToInt64();
    if (!scaled) return std::nullopt;
    return Currency{*scaled};
  } catch (const AutomationError&) {
    return std::nullopt;  // beyond the range of a Decimal product
  }
}

// A money text as the database writes it: "$1,234.50", "-$1.00", "($1.00)", "1234.5".
std::optional<Currency> parseMoney(std::string_view text) {
  // Only digits and points are collected, so currency signs, group commas and the closing
  // parenthesis drop out: "($1,234.50)" leaves "1234.50" with `negative` set.
  std::string digits;
  bool negative = false;
  for (char c : text) {
    if ((c >= '0' && c <= '9') || c == '.') {
      digits += c;
    } else if (c == '-' || c == '(') {
      negative = true;
    }
  }
  if (digits.empty()) return std::nullopt;
  const std::optional<Decimal> value = Decimal::tryParse(digits);
  if (!value) return std::nullopt;
  std::optional<Currency> result = currencyOfDecimal(*value);
  // The sign is applied last. The collected digits carry none, so the scaled amount is not below
  // zero and negating it cannot overflow.
  if (result && negative) result->scaled = -result->scaled;
  return result;
}

int digitsAt(std::string_view text, std::size_t pos, std::size_t count) noexcept {
  // Exactly `count` digits must be present. A text that ends early gives -1, just as a non-digit
  // does, so callers need only test for a negative result.
  if (pos + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool isLeap(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
// The month must already be known to lie in 1 to 12, because it indexes the table directly.
int daysInMonth(int year, int month) noexcept {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// "HH:MM[:SS[.fff]]" then an optional zone, which is read and dropped, as the fraction is.
std::optional<TimeOfDay> parseTime(std::string_view text) noexcept {
  // For "14:05:09.75 +02:00" the position moves from 5 to 8 after the seconds and to 11 after the
  // fraction; the rest is the zone. The result is 14:05:09, with the hour not shifted by the zone.
  TimeOfDay t;
  t.hour = digitsAt(text, 0, 2);
  // The length test comes before the look at text[2], since the two hour digits alone only prove a
  // length of two.
  if (t.hour < 0 || text.size() < 5 || text[2] != ':') return std::nullopt;
  t.minute = digitsAt(text, 3, 2);
  if (t.minute < 0) return std::nullopt;
  std::size_t pos = 5;
  if (pos < text.size() && text[pos] == ':') {
    const int whole = digitsAt(text, pos + 1, 2);
    if (whole < 0) return std::nullopt;
    t.second = whole;
    pos += 3;
    // A fraction of a second is read and dropped: a time is the whole second it falls in, so
    // that 23:59:59.999999 stays on its day (and 9999-12-31 within the range of a Date).
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      const std::size_t start = pos;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
      // A point must be followed by at least one digit, so "12:00:00." is refused.
      if (pos == start) return std::nullopt;
    }
  }
  std::string_view zone = text.substr(pos);
  // One blank may stand between time and zone; a second one is left in place and makes the text
  // fail below.
  if (!zone.empty() && zone.front() == ' ') zone.remove_prefix(1);
  if (zone == "Z") {
    zone = {};
  } else if (!zone.empty() && (zone.front() == '+' || zone.front() == '-')) {
    zone.remove_prefix(1);
    for (char c : zone) {
      if (!((c >= '0' && c <= '9') || c == ':')) return std::nullopt;
    }
    // A sign with nothing after it is not a zone.
    if (zone.empty()) return std::nullopt;
    zone = {};
  }
  if (!zone.empty()) return std::nullopt;
  // digitsAt lets through any two digits, such as 99, so the ranges are checked here. A leap
  // second written as 60 is refused.
  if (t.hour > 23 || t.minute > 59 || t.second >= 60) return std::nullopt;
  return t;
}

}  // namespace

std::optional<std::int32_t> typeCodeOfName(std::string_view declared) {
  // The length or precision and all that follows it are cut off, so "VARCHAR(50)" is looked up as
  // "VARCHAR". Without a parenthesis `paren` is npos and substr keeps the whole text.
  const std::size_t paren = declared.find('(');
  const std::string name = normaliseName(declared.substr(0, paren));
  for (const NamedCode& entry : kNamedCodes) {
    if (entry.name == name) return entry.code;
  }
  return std::nullopt;
}

std::int32_t sqliteTypeCode(std::string_view declared) {
  // An exact name wins over the substring tests below, which would give BIGINT the code of a plain
  // integer.
  if (const std::optional<std::int32_t> known = typeCodeOfName(declared)) return *known;
  const std::string name = normaliseName(declared);
  // The order of these tests decides names that match several: "FLOATING POINT" contains both
  // "INT" and "FLOA" and becomes an integer. A name that matches none, an empty one included, ends
  // as kNumeric.
  if (contains(name, "INT")) return code::kInteger;
  if (contains(name, "CHAR") || contains(name, "CLOB") || contains(name, "TEXT")) {
    return code::kLongVarChar;
  }
  if (contains(name, "BLOB")) return code::kLongVarBinary;
  if (contains(name, "REAL") || contains(name, "FLOA") || contains(name, "DOUB")) {
    return code::kDouble;
  }
  return code::kNumeric;
}

// Binary and GUID codes do not count as text here, even though assignText can leave a string in
// the Variant for them.
bool isTextCode(std::int32_t c) noexcept {
  return c == code::kChar || c == code::kWChar || c == code::kVarChar || c == code::kLongVarChar ||
         c == code::kVarWChar || c == code::kLongVarWChar;
}

void assignInteger(Variant& out, std::int64_t value, std::int32_t c) {
  // Small codes widen step by step until the value fits. For kTinyInt, 200 becomes a byte, 300 or
  // -5 a 16-bit Integer, 40000 a Long and 5000000000 a Decimal.
  switch (c) {
    case code::kTinyInt:
      if (value >= 0 && value <= 255) {
        out = Variant::byte(static_cast<std::uint8_t>(value));
        return;
      }
      [[fallthrough]];
    case code::kSmallInt:
      if (value >= std::numeric_limits<std::int16_t>::min() &&
          value <= std::numeric_limits<std::int16_t>::max()) {
        out = Variant::integer(static_cast<std::int16_t>(value));
        return;
      }
      break;
    case code::kBigInt:
    case code::kNumeric:
      // Even a small value becomes a Decimal here, so the kind of the result does not change from
      // row to row with the size of the number.
      out = Variant::decimal(Decimal::fromInt64(value));
      return;
    case code::kSingle:
      // A float holds whole numbers exactly only up to 2^24, so 16777217 is stored as 16777216.
      out = Variant::single(static_cast<float>(value));
      return;
    case code::kDouble:
      out = Variant::dbl(static_cast<double>(value));
      return;
    case code::kCurrency:
      // The limits are divided by the scale instead of multiplying the value first, so the test
      // itself cannot overflow and the product below is known to fit.
      if (value >= std::numeric_limits<std::int64_t>::min() / Currency::kScale &&
          value <= std::numeric_limits<std::int64_t>::max() / Currency::kScale) {
        out = Variant::currency(Currency{value * Currency::kScale});
      } else {
        out = Variant::decimal(Decimal::fromInt64(value));
      }
      return;
    case code::kBoolean:
      out = Variant::boolean(value != 0);
      return;
    case code::kDate:
    case code::kTime:
    case code::kTimestamp:
      // An integer in a date column is read as seconds since 1970, whereas assignReal reads a real
      // as a Julian day. One that gives no date is stored as a number.
      if (const std::optional<double> date = dateOfUnixSeconds(static_cast<double>(value))) {
        out = Variant::date(*date);
        return;
      }
      break;
    default:
      break;
  }
  // Reached by kInteger, by codes with no case of their own and by values that did not fit their
  // case.
  assignLong(out, value);
}

void assignReal(Variant& out, double value, std::string_view text, std::int32_t c) {
  // Only the kNumeric case looks at `text`; realUsesText must be changed together with this switch
  // if another case starts to use it.
  switch (c) {
    case code::kSingle:
      out = Variant::single(static_cast<float>(value));
      return;
    case code::kCurrency:
      // NaN, infinities and magnitudes from 9.2e14 up are kept as doubles.
      if (std::isfinite(value) && std::fabs(value) < 9.2e14) {
        out = Variant::currency(Currency::fromDouble(value));
        return;
      }
      break;
    case code::kNumeric:
      // The written digits are preferred to the binary value, which is converted only when the
      // text cannot be read as a Decimal.
      if (const std::optional<Decimal> exact = Decimal::tryParse(text)) {
        out = Variant::decimal(*exact);
        return;
      }
      if (std::isfinite(value) && std::fabs(value) < 7.9e28) {
        // The double's 15 digits, unless the Decimal's 28 places after the point drop some of
        // them (1e-33 would be 0): then the double itself.
        const Decimal rounded = Decimal::fromDouble(value);
        if (rounded.toDouble() == roundedTo15Digits(value)) {
          out = Variant::decimal(rounded);
          return;
        }
      }
      break;
    case code::kBoolean:
      out = Variant::boolean(value != 0);
      return;
    case code::kDate:
    case code::kTime:
    case code::kTimestamp:
      // A real that gives no date, such as NaN, falls through to the plain double at the end.
      if (const std::optional<double> date = dateOfJulianDay(value)) {
        out = Variant::date(*date);
        return;
      }
      break;
    default:
      break;
  }
  out = Variant::dbl(value);
}

namespace {

// Whether assignReal reads `text` for `code`; for every other code any text gives the same value.
constexpr bool realUsesText(std::int32_t code) noexcept { return code == code::kNumeric; }

int digitCount(std::uint64_t n) noexcept { return static_cast<int>(digits::countOf(n)); }

// Whether the shortest text of digits / 10^scale is its fixed form: std::to_chars writes the
// shorter of the fixed and the exponent form, the fixed one when both are as long.
bool shortestIsFixed(std::uint64_t digits, int scale) noexcept {
  const int length = digitCount(digits);
  // With digits on both sides the point adds one character; otherwise "0." stands before `scale`
  // places. So 12345 with scale 2 takes 6 characters ("123.45"), and 1 with scale 3 takes 5
  // ("0.001").
  const int fixed = scale == 0 ? length : (length > scale ? length + 1 : scale + 2);
  // `digits` must not be zero, since the loop that strips trailing zeros would then never end.
  std::uint64_t significant = digits;
  while (significant % 10 == 0) significant /= 10;
  const int kept = digitCount(significant);
  const int exponent = length - 1 - scale;
  const int exponentDigits =
      std::max(2, digitCount(static_cast<std::uint64_t>(std::abs(exponent))));
  // The exponent form takes its kept digits, a point if there is more than one, "e" with a sign,
  // and at least two exponent digits. 0.001 needs 5 characters either way and stays fixed; 0.00001
  // needs 7 against 5 for "1e-05", so it does not.
  return fixed <= kept + (kept > 1 ? 1 : 0) + 2 + exponentDigits;
}

}  // namespace

void assignShortestReal(Variant& out, double value, std::int32_t c) {
  // Codes that ignore the text get an empty one, which saves formatting the number.
  if (!realUsesText(c)) return assignReal(out, value, {}, c);
  std::uint64_t digits = 0;
  int scale = 0;
  if (shortDecimalOf(value, digits, scale) && shortestIsFixed(digits, scale)) {
    // What reading the fixed text gives: its digits, the point where the text has it.
    Decimal exact;
    exact.lo = digits;
    exact.scale = static_cast<std::uint8_t>(scale);
    // The digits are unsigned, so the sign has to come from the value itself.
    exact.negative = value < 0;
    out = Variant::decimal(exact);
    return;
  }
  // The shortest text of a double takes at most 24 characters, so 32 are enough.
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  assignReal(out, value, std::string_view(text, static_cast<std::size_t>(written.ptr - text)), c);
}

namespace {

// The two digits at `at` as a number (below 128), or kNotDigits when either is not a digit.
constexpr unsigned kNotDigits = 128;

// A character below '0' wraps round to a huge unsigned number, so one comparison rejects both
// sides of the digit range. A valid pair is at most 99 and leaves bit 7 clear, which lets
// kNotDigits serve as a flag in that bit.
unsigned digitPair(const char* at) noexcept {
  const auto tens = static_cast<unsigned>(static_cast<unsigned char>(at[0]) - '0');
  const auto ones = static_cast<unsigned>(static_cast<unsigned char>(at[1]) - '0');
  return tens < 10 && ones < 10 ? tens * 10 + ones : kNotDigits;
}

// "YYYY-MM-DD" and "YYYY-MM-DD HH:MM:SS" (or with a "T"), the forms databases write, read
// directly: the same date as parseIsoDate's general reading, which makeDate checks as it does
// there, and the fields it was read from (packDateFields; 0 for 1899-12-30, whose text is its
// time alone). `common` is false for text of another form.
struct CommonDate {
  bool common = false;
  std::optional<double> date;
  std::uint64_t fields = 0;
};

CommonDate readCommonDate(std::string_view text) noexcept {
  CommonDate read;
  // The length is tested first, which makes the fixed positions read below valid.
  if (!((text.size() == 10 || text.size() == 19) && text[4] == '-' && text[7] == '-')) return read;
  const char* t = text.data();
  const unsigned century = digitPair(t);
  const unsigned ofCentury = digitPair(t + 2);
  const unsigned month = digitPair(t + 5);
  const unsigned day = digitPair(t + 8);
  // Combining the pairs with a bitwise or lets one test of the kNotDigits bit find a bad pair
  // among them all.
  unsigned all = century | ofCentury | month | day;
  unsigned hour = 0, minute = 0, second = 0;
  if (text.size() == 19) {
    if (!((t[10] == ' ' || t[10] == 'T') && t[13] == ':' && t[16] == ':')) return read;
    hour = digitPair(t + 11);
    minute = digitPair(t + 14);
    second = digitPair(t + 17);
    all |= hour | minute | second;
  }
  // Set before the digits are checked: a text of this shape with a letter in it is settled as no
  // date, and callers do not try the general reading.
  read.common = true;
  if (all & kNotDigits) return read;
  const unsigned year = century * 100 + ofCentury;
  read.date = makeDate(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                       static_cast<int>(hour), static_cast<int>(minute), second);
  if (read.date && !(year == 1899 && month == 12 && day == 30)) {
    // The time is packed as the second of the day, so 23:59:59 becomes 86399.
    read.fields = packDateFields(year, month, day, hour * 3600 + minute * 60 + second);
  }
  return read;
}

}  // namespace

void assignText(Variant& out, std::string_view text, std::int32_t c) {
  switch (c) {
    case code::kSmallInt:
    case code::kInteger:
    case code::kTinyInt: {
      std::int64_t value = 0;
      // A number too wide for its code is still stored as a number: "70000" for kSmallInt becomes
      // a Long. Text that is not a whole number, such as "12.5", stays text.
      if (parseWhole(text, value)) return assignInteger(out, value, c);
      break;
    }
    case code::kBigInt:
    case code::kNumeric: {
      const PlainNumber number = readPlainNumber(text);
      if (number.exact) {
        out = Variant::decimal(*number.exact);
        return;
      }
      // Wider than a Decimal: the database's own digits, which rounding would change.
      if (number.plain) break;
      // Other forms, such as "1.5e10", become a double for kNumeric but stay text for kBigInt.
      // "NaN" and "inf" stay text for both.
      if (c == code::kNumeric) {
        double value = 0;
        if (parseFloating(text, value) && std::isfinite(value)) {
          out = Variant::dbl(value);
          return;
        }
      }
      break;
    }
    case code::kSingle:
    case code::kDouble: {
      double value = 0;
      // Unlike the kNumeric case, this one lets infinities and NaN through as numbers.
      if (parseFloating(text, value)) {
        out = c == code::kSingle ? Variant::single(static_cast<float>(value)) : Variant::dbl(value);
        return;
      }
      break;
    }
    case code::kCurrency:
      if (const std::optional<Currency> money = parseMoney(text)) {
        out = Variant::currency(*money);
        return;
      }
      break;
    case code::kBoolean:
      // Case is ignored, but the whole text must match one of the words; any other value, such as
      // "2", is kept as text.
      for (std::string_view t : {"t", "true", "1", "y", "yes", "on"}) {
        if (equalsIgnoringAsciiCase(text, t)) {
          out = Variant::boolean(true);
          return;
        }
      }
      for (std::string_view f : {"f", "false", "0", "n", "no", "off"}) {
        if (equalsIgnoringAsciiCase(text, f)) {
          out = Variant::boolean(false);
          return;
        }
      }
      break;
    case code::kDate:
    case code::kTime:
    case code::kTimestamp: {
      const CommonDate read = readCommonDate(text);
      // parseIsoDate is called only for text of another shape, such as a time alone or one with a
      // zone or fraction; `fields` is then 0.
      if (const std::optional<double> date = read.common ? read.date : parseIsoDate(text)) {
        out = Variant::date(*date, read.fields);
        return;
      }
      break;
    }
    case code::kGuid:
      if (const std::optional<std::string> guid = normaliseGuid(text)) {
        out.assignText(*guid);
        return;
      }
      break;
    default:
      break;
  }
  // Takes the text codes, codes without a case and every text its case could not read, so the
  // database's own characters are kept.
  out.assignText(text);
}

std::optional<double> parseIsoDate(std::string_view text) noexcept {
  if (const CommonDate read = readCommonDate(text); read.common) return read.date;
  if (text.size() >= 10 && text[4] == '-' && text[7] == '-') {
    const int year = digitsAt(text, 0, 4);
    const int month = digitsAt(text, 5, 2);
    const int day = digitsAt(text, 8, 2);
    // The month is checked before daysInMonth is called, because the conditions run from left to
    // right and its table needs a valid month.
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) {
      return std::nullopt;
    }
    TimeOfDay t;
    if (text.size() > 10) {
      if (text[10] != ' ' && text[10] != 'T') return std::nullopt;
      // When nothing follows the separator, parseTime gets an empty text and refuses it, so
      // "2024-05-01T" is no date.
      const std::optional<TimeOfDay> parsed = parseTime(text.substr(11));
      if (!parsed) return std::nullopt;
      t = *parsed;
    }
    return makeDate(year, month, day, t.hour, t.minute, t.second);
  }
  const std::optional<TimeOfDay> t = parseTime(text);
  if (!t) return std::nullopt;
  // A time alone is placed on 1899-12-30, day zero of an automation Date, so that only the
  // fraction of the day remains.
  return makeDate(1899, 12, 30, t->hour, t->minute, t->second);
}

std::optional<double> dateOfUnixSeconds(double seconds) noexcept {
  // The limit also keeps the day count, about 3.5 million at most, well within the integer
  // conversions below.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 3.0e11) return std::nullopt;
  // To the millisecond, which a Julian day's double carries at best, then the whole second that
  // holds it, as for a time read from text.
  const double rounded = std::floor(std::round(seconds * 1000.0) / 1000.0);
  // Rounding down instead of towards zero keeps the time of day positive before 1970: -1 gives day
  // -1 and 86399 seconds left, which become 23:59:59 on 1969-12-31.
  const double days = std::floor(rounded / 86400.0);
  double ofDay = rounded - days * 86400.0;
  const CivilDate civil = civilFromDays(static_cast<std::int64_t>(days));
  const int hour = static_cast<int>(ofDay / 3600);
  ofDay -= hour * 3600.0;
  const int minute = static_cast<int>(ofDay / 60);
  ofDay -= minute * 60.0;
  return makeDate(static_cast<int>(civil.year), static_cast<int>(civil.month),
                  static_cast<int>(civil.day), hour, minute, ofDay);
}

std::optional<double> dateOfJulianDay(double day) noexcept {
  if (!std::isfinite(day)) return std::nullopt;
  // 2440587.5 is the Julian day of midnight on 1970-01-01. Julian days begin at noon, so 2440588.0
  // gives 43200 seconds, which is 12:00.
  return dateOfUnixSeconds((day - 2440587.5) * 86400.0);
}

std::optional<std::string> normaliseGuid(std::string_view text) {
  // The braces are removed only as a pair; with just one of them the length test below fails.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  std::string hex;
  hex.reserve(32);
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // These are the hyphen positions in the 36-character text. The loop that writes the result
      // uses 8, 12, 16 and 20, because it counts hex digits alone.
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (text[i] != '-') return std::nullopt;
      } else {
        hex += text[i];
      }
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return std::nullopt;
  }
  std::string out = "{";
  for (std::size_t i = 0; i < hex.size(); ++i) {
    const char c = upperAscii(hex[i]);
    // Both accepted forms are checked here, so a stray hyphen or letter copied above still ends in
    // nullopt.
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return std::nullopt;
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += c;
  }
  out += '}';
  return out;
}

std::string guidOfBytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "{";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, and the bytes are written in the order given, with
    // no group swapped. 16 bytes give 38 characters with the braces, the same form as
    // normaliseGuid returns.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  out += '}';
  return out;
}

}  // namespace asp::ado
