// The run-time operations on Variants, as a script's statements perform them.
//
// Each operation either gives its outcome or raises AutomationError with the run time's number:
// type mismatch 13, overflow 6, division by zero 11, invalid use of Null 94. The rules by kind
// live once, in operations.cpp; an unhandled pair of kinds fails loudly (type mismatch).
//
// Texts read as numbers: optional blanks around, optional sign, digits with an optional '.'
// fraction and optional exponent, or the &H / &O forms; no group separators, no locale.
//
// An object operand stands for its default value (member 0, read as a property); an object
// without one raises 438, Nothing raises 91 where a value is needed.
//
// Text forms (textOf): integers in decimal; Single and Double as the shortest text of at most 7 /
// 15 significant digits, in exponent form ("1E+21", "1E-07") outside 1E-5 <= |x| < 1E15 (1E7 for
// Single); Currency and Decimal exact, no trailing zeros; Boolean "True" / "False"; Date
// "YYYY-MM-DD HH:MM:SS", the date alone when the time is 0, the time alone when the date is
// 1899-12-30 (so the date 0 is "00:00:00"), rounded to the second; Error "Error N". The number
// and date texts are written by number_text.h and date_text.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/automation/variant.h"

namespace asp {

// --- objects ---

// An object's default value: member 0 read as a property (or called). Nothing raises 91; an object
// without one raises 438; a failing call raises the object's own error. The value is not followed
// further when it is an object itself.
Variant defaultValueOf(Dispatch* object);

// --- names and texts ---

// "Empty", "Null", "Boolean", "Byte", "Integer", "Long", "Single", "Double", "Currency",
// "Decimal", "Date", "String", "Error"; an object's class name (its TypeInfo), "Nothing" for an
// empty reference, "Object" for an object without type information; an array: the element kind's
// name and "()" ("Byte()", "Variant()").
Text typeNameOf(const Variant& value);

// The value's text. Empty gives ""; Null raises 94; an array raises 13; an object gives its default
// value's text.
Text textOf(const Variant& value);
// Appends the text form of `value` as UTF-8 (the same rules as textOf) without building a Text.
void appendTextOf(std::string& out, const Variant& value);
// The text form of a value of a plain kind: Boolean, a number, Date or Error (not Empty, Null,
// String, Object or Array, which raise type mismatch), as textOf gives it, written into `out`,
// which has room for kPlainTextBytes. Gives its length; the text is ASCII.
inline constexpr std::size_t kPlainTextBytes = 48;
std::size_t writePlainText(char* out, const Variant& value);
// The kinds writePlainText takes.
inline bool isPlainKind(const Variant& value) noexcept {
  return value.isNumber() || value.kind() == Kind::Boolean || value.kind() == Kind::Date ||
         value.kind() == Kind::Error;
}

// a & b & ...: a String; Empty and Null add nothing, other values their textOf.
Variant concat(const Variant& a, const Variant& b);
Variant concat(std::initializer_list<const Variant*> pieces);

// --- numbers read from text ---

// The number a text reads as, or nullopt.
std::optional<double> tryParseNumber(std::string_view text) noexcept;

// --- conversions ---

// 16-bit and 32-bit conversion: halves round to even; a text converts when it reads as a number,
// else 13; Empty gives 0; Boolean -1 / 0; Null raises 94; out of range raises 6.
std::int16_t toInteger(const Variant& value);
std::int32_t toLong(const Variant& value);
double toDouble(const Variant& value);  // the same rules, without rounding or range
// A condition's truth: numbers non-zero, texts "True"/"False" (any case) or a number; Empty false;
// Null raises 94 (use `condition` for If-statements).
bool toBoolean(const Variant& value);

// --- comparison ---

enum class Relation { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual };

// v compared with a typed number constant: by value. Boolean as -1/0, Empty as 0, Date as its
// number, a text that reads as a number as that number, other texts raise 13. Null gives Null.
// Outcome: a Boolean Variant, or Null.
Variant compareNumber(const Variant& v, Relation relation, double constant);
// v compared with a typed text constant: ordinal by UTF-16 code unit; a number by its textOf; Empty
// as "". Null gives Null.
Variant compareText(const Variant& v, Relation relation, const Text& constant);
// Two Variants: numbers (Boolean, Date, Empty as 0 included) by value; two texts ordinally; a text
// and a number: the number is less; Empty and a text: Empty as "". Null on either side gives Null.
Variant compare(const Variant& a, Relation relation, const Variant& b);

// --- logic with Null ---

// Not: a Boolean gives its opposite, a number its bitwise complement, Null gives Null.
Variant logicalNot(const Variant& v);
// And / Or: three-valued; Null And False is False, Null Or True is True, otherwise Null with Null.
Variant logicalAnd(const Variant& a, const Variant& b);
Variant logicalOr(const Variant& a, const Variant& b);
// How an If-statement reads an outcome: Null counts as false.
bool condition(const Variant& v);

// --- arithmetic ---

// +, -, *: numeric, Empty as 0, a text read as a Double (two texts + join instead); Null gives
// Null. The result takes the wider kind of the two operands (Byte < Integer < Long < Single <
// Double, Currency, Decimal); a result too big for its kind widens (Integer to Long to Double).
Variant add(const Variant& a, const Variant& b);
Variant subtract(const Variant& a, const Variant& b);
Variant multiply(const Variant& a, const Variant& b);
// Mod and integer division: operands rounded to whole numbers (half to even) as Long or Integer;
// quotient truncated toward 0, remainder with the dividend's sign; a divisor of 0 raises 11. The
// outcome is an Integer, or a Long when either operand is wider than Integer. Null gives Null.
Variant modulo(const Variant& a, const Variant& b);
Variant intDivide(const Variant& a, const Variant& b);

// --- text functions (UTF-16 code unit positions, counted from 1) ---

// Removes spaces (U+0020 only) at both ends.
Text trim(const Text& text);
std::int32_t len(const Text& text);
// Characters from `start` (1-based), `length` of them or to the end; 5 when start < 1 or
// length < 0.
Text mid(const Text& text, std::int32_t start, std::optional<std::int32_t> length = {});
// Position of `needle` in `haystack` from `start` (binary comparison); 0 when absent; `start`
// when the needle is empty and start <= len + 1.
std::int32_t inStr(std::int32_t start, const Text& haystack, const Text& needle);

// --- dates ---

// The current local date and time as an automation date.
double nowAsDate();
// Date from its parts; nullopt when out of range (years 100 to 9999).
std::optional<double> makeDate(int year, int month, int day, int hour = 0, int minute = 0,
                               double second = 0);

}  // namespace asp
