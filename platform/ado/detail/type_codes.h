// Type codes of fields and the value conversions that go with them.
//
// A field's code comes from its declared column type, matched without regard to case on the name
// before any "(" (blanks inside the name are collapsed, so "double  precision" is "DOUBLE
// PRECISION"):
//
//   SMALLINT INT2 -> 2                          NCHAR -> 130
//   INT INTEGER INT4 MEDIUMINT -> 3             NUMERIC DECIMAL -> 131
//   REAL FLOAT4 -> 4                            DATE -> 133
//   FLOAT DOUBLE DOUBLE PRECISION FLOAT8 -> 5   TIME TIMETZ -> 134
//   MONEY -> 6                                  DATETIME TIMESTAMP TIMESTAMPTZ -> 135
//   BOOLEAN BOOL BIT -> 11                      VARCHAR CHARACTER VARYING -> 200
//   TINYINT -> 17                               TEXT CLOB JSON JSONB XML -> 201
//   BIGINT INT8 -> 20                           NVARCHAR -> 202
//   UUID UNIQUEIDENTIFIER GUID -> 72            NTEXT -> 203
//   BINARY VARBINARY -> 128                     BLOB IMAGE BYTEA -> 205
//   CHAR CHARACTER BPCHAR -> 129
//
// Any other SQLite declared type follows SQLite's affinity rules (contains INT -> 3; CHAR, CLOB or
// TEXT -> 201; BLOB -> 205; REAL, FLOA or DOUB -> 5; else 131); any other PostgreSQL type is 201.
//
// Values (see the backends for where each comes from): 2 Integer, 3 Long (Decimal beyond 32 bits),
// 17 Byte, 20 Decimal, 4 Single, 5 Double, 6 Currency, 131 Decimal (exact), 11 Boolean,
// 133/134/135 Date, 72 String "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", 128/205 Byte array, the
// text codes String. A value that does not read as its code's kind (a date text that is no date, a
// numeric text that is "NaN") keeps its own text as a String.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace asp {
class Variant;
}

namespace asp::ado {

namespace code {
inline constexpr std::int32_t kSmallInt = 2;
inline constexpr std::int32_t kInteger = 3;
inline constexpr std::int32_t kSingle = 4;
inline constexpr std::int32_t kDouble = 5;
inline constexpr std::int32_t kCurrency = 6;
inline constexpr std::int32_t kBoolean = 11;
inline constexpr std::int32_t kTinyInt = 17;
inline constexpr std::int32_t kBigInt = 20;
inline constexpr std::int32_t kGuid = 72;
inline constexpr std::int32_t kBinary = 128;
inline constexpr std::int32_t kChar = 129;
inline constexpr std::int32_t kWChar = 130;
inline constexpr std::int32_t kNumeric = 131;
inline constexpr std::int32_t kDate = 133;
inline constexpr std::int32_t kTime = 134;
inline constexpr std::int32_t kTimestamp = 135;
inline constexpr std::int32_t kVarChar = 200;
inline constexpr std::int32_t kLongVarChar = 201;
inline constexpr std::int32_t kVarWChar = 202;
inline constexpr std::int32_t kLongVarWChar = 203;
inline constexpr std::int32_t kLongVarBinary = 205;
}  // namespace code

// The code of a declared type name in the table above; nullopt when the table lacks it.
std::optional<std::int32_t> typeCodeOfName(std::string_view declared);
// A SQLite declared type: the table, else the affinity rules.
std::int32_t sqliteTypeCode(std::string_view declared);

bool isTextCode(std::int32_t code) noexcept;

// --- reading values ---

// An integer as the code's kind: Byte (17), Integer (2) or Long, each widening to the next kind and
// finally Decimal when out of range; Decimal for 20; Single, Double, Currency, Boolean for 4, 5, 6,
// 11; Decimal for 131. Any other code: Long, or Decimal beyond 32 bits.
void assignInteger(Variant& out, std::int64_t value, std::int32_t code);
// The same for a floating-point value; `text` is the database's own shortest text of it, which
// gives 131 its exact Decimal. Codes without a floating kind give Double.
void assignReal(Variant& out, double value, std::string_view text, std::int32_t code);
// assignReal with the value's shortest text (what std::to_chars writes), for a database that keeps
// the value as a double. A short decimal takes its Decimal without going through text.
void assignShortestReal(Variant& out, double value, std::int32_t code);
// A value as the database writes it in text: the code's kind when the text reads as one, else the
// text itself as a String.
void assignText(Variant& out, std::string_view text, std::int32_t code);

// An automation date from ISO text: "YYYY-MM-DD", "HH:MM[:SS[.fff]]", or both joined by a blank or
// "T"; a trailing zone ("Z", "+02", "-05:30") is ignored. nullopt when it is no such date.
std::optional<double> parseIsoDate(std::string_view text) noexcept;
// Unix seconds and Julian day numbers, the two numeric forms SQLite's date functions use.
std::optional<double> dateOfUnixSeconds(double seconds) noexcept;
std::optional<double> dateOfJulianDay(double day) noexcept;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case from a GUID text with or without braces;
// nullopt when the text is not a GUID.
std::optional<std::string> normaliseGuid(std::string_view text);
// The same from the 16 bytes of a GUID in written order.
std::string guidOfBytes(std::span<const std::uint8_t> bytes);

}  // namespace asp::ado
