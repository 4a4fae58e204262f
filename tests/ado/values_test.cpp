// The pure parts of the recordset library: declared-type codes, text forms of dates and GUIDs,
// parameter numbering for PostgreSQL, the count form of a SQLite query and password masking.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/ado/connection.h"
#include "platform/ado/detail/backends.h"
#include "platform/ado/detail/type_codes.h"
#include "platform/ado/sql_names.h"
#include "src/automation/operations.h"

namespace asp::ado {
namespace {

TEST(SqliteTypeCode, NamesAndAffinity) {
  struct Case {
    const char* declared;
    std::int32_t code;
  };
  static constexpr Case kCases[] = {
      {"varchar(40)", 200},
      {"NVARCHAR (40)", 202},
      {"Double  Precision", 5},
      {"character varying(9)", 200},
      {"decimal(12,2)", 131},
      {"TIMESTAMPTZ", 135},
      {"bit", 11},
      {"tinyint", 17},
      {"UNIQUEIDENTIFIER", 72},
      // Not in the table: SQLite's affinity rules, INT winning over the others.
      {"UNSIGNED BIG INT", 3},
      {"FLOATING POINT", 3},
      {"VARYING CHARACTER", 201},
      {"LONGBLOB", 205},
      {"DOUBLE_FLOAT", 5},
      {"STRING", 131},
      {"DATETIME2", 131},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.declared);
    EXPECT_EQ(sqliteTypeCode(c.declared), c.code);
  }
  EXPECT_EQ(typeCodeOfName("POINT"), std::nullopt);
}

std::string dateText(std::optional<double> date) {
  return date ? std::string(textOf(Variant::date(*date)).utf8()) : "none";
}

TEST(ParseIsoDate, FormsAndRejects) {
  struct Case {
    const char* text;
    const char* expected;
  };
  static constexpr Case kCases[] = {
      {"2024-02-29", "2024-02-29"},
      {"2024-02-29 13:45:30", "2024-02-29 13:45:30"},
      {"2024-02-29T13:45:30.25Z", "2024-02-29 13:45:30"},
      {"2024-02-29 13:45:30+05:30", "2024-02-29 13:45:30"},
      {"13:45", "13:45:00"},
      {"13:45:30-08", "13:45:30"},
      {"1850-06-01 06:00:00", "1850-06-01 06:00:00"},
      {"2023-02-29", "none"},
      {"2024-13-01", "none"},
      {"25:00:00", "none"},
      {"infinity", "none"},
      {"2024-02-29 13:45:30 BC", "none"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dateText(parseIsoDate(c.text)), c.expected);
  }
}

TEST(NumericDates, UnixSecondsAndJulianDays) {
  EXPECT_EQ(dateText(dateOfUnixSeconds(1709214330)), "2024-02-29 13:45:30");
  EXPECT_EQ(dateText(dateOfUnixSeconds(-86400)), "1969-12-31");
  EXPECT_EQ(dateText(dateOfJulianDay(2460370.0729166665)), "2024-02-29 13:45:00");
}

// A database's time is the whole second it falls in: never the next second, day or year, and
// never out of a Date's range.
TEST(ParseIsoDate, FractionsOfASecondAreDropped) {
  struct Case {
    const char* text;
    const char* expected;
  };
  static constexpr Case kCases[] = {
      {"2000-01-01 23:59:59.999999", "2000-01-01 23:59:59"},
      {"2000-01-01 12:00:00.5", "2000-01-01 12:00:00"},
      {"23:59:59.999999", "23:59:59"},
      {"9999-12-31 23:59:59.999999", "9999-12-31 23:59:59"},
      {"9999-12-31T23:59:59.9999999999+00", "9999-12-31 23:59:59"},
      {"1850-06-01 06:00:00.999", "1850-06-01 06:00:00"},
      {"2024-02-29 13:45:30.", "none"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dateText(parseIsoDate(c.text)), c.expected);
  }
  EXPECT_EQ(dateText(dateOfUnixSeconds(946771199.9)), "2000-01-01 23:59:59");
  EXPECT_EQ(dateText(dateOfUnixSeconds(253402300799.999)), "9999-12-31 23:59:59");
}

// A date in the forms databases write keeps the fields it was read as, and its text is written
// from them: the same text as its value's alone, at midnight, on day 0 (its time alone), before
// it, at the range's ends. A text in such a form that is no date stays a text.
TEST(AssignText, DatesKeepTheFieldsTheyWereReadAs) {
  struct Case {
    const char* text;
    const char* expected;
    bool keepsFields;
  };
  static constexpr Case kCases[] = {
      {"2024-02-29 13:45:30", "Date:2024-02-29 13:45:30", true},
      {"2024-02-29T13:45:30", "Date:2024-02-29 13:45:30", true},
      {"2024-02-29 00:00:00", "Date:2024-02-29", true},
      {"2024-02-29", "Date:2024-02-29", true},
      {"2000-01-01 00:10:17", "Date:2000-01-01 00:10:17", true},
      {"0100-01-01", "Date:0100-01-01", true},
      {"0100-01-02 00:00:01", "Date:0100-01-02 00:00:01", true},
      {"9999-12-31 23:59:59", "Date:9999-12-31 23:59:59", true},
      {"1899-12-29 18:00:00", "Date:1899-12-29 18:00:00", true},
      {"1899-12-31", "Date:1899-12-31", true},
      {"1899-12-30 10:00:00", "Date:10:00:00", false},
      {"1899-12-30", "Date:00:00:00", false},
      // Other forms: read as before, without fields.
      {"2024-02-29 13:45", "Date:2024-02-29 13:45:00", false},
      {"2024-02-29 13:45:30.5", "Date:2024-02-29 13:45:30", false},
      {"2024-02-29 13:45:30Z", "Date:2024-02-29 13:45:30", false},
      // No dates.
      {"2023-02-29 10:00:00", "String:2023-02-29 10:00:00", false},
      {"2024-02-29 24:00:00", "String:2024-02-29 24:00:00", false},
      {"2024-02-29 13:60:00", "String:2024-02-29 13:60:00", false},
      {"0099-12-31", "String:0099-12-31", false},
      {"2024-1a-29", "String:2024-1a-29", false},
      {"2024-02-29 13:45:3x", "String:2024-02-29 13:45:3x", false},
      {"2024-02-29x13:45:30", "String:2024-02-29x13:45:30", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Variant v;
    assignText(v, c.text, 135);
    EXPECT_EQ(std::string(typeNameOf(v).utf8()) + ":" + std::string(textOf(v).utf8()), c.expected);
    if (v.kind() != Kind::Date) continue;
    EXPECT_EQ(v.dateFields() != 0, c.keepsFields);
    EXPECT_EQ(textOf(v).utf8(), textOf(Variant::date(v.asDate())).utf8());
    EXPECT_EQ(dateText(parseIsoDate(c.text)), std::string(textOf(v).utf8()));
  }
  // The earliest day's times lie before its midnight as a Date counts: no text either way.
  Variant early;
  assignText(early, "0100-01-01 00:00:01", 135);
  ASSERT_EQ(early.kind(), Kind::Date);
  EXPECT_THROW(textOf(early), AutomationError);
  EXPECT_THROW(textOf(Variant::date(early.asDate())), AutomationError);
}

// Numerics as the database writes them: a Decimal when it holds every digit, else the database's
// own digits as they are; what a Decimal holds is written as before.
TEST(AssignText, NumericsWiderThanADecimalKeepTheirDigits) {
  struct Case {
    const char* text;
    std::int32_t code;
    const char* expected;
  };
  static constexpr Case kCases[] = {
      {"9999999999999999999999999999.9999999999", 131,
       "String:9999999999999999999999999999.9999999999"},
      {"123456789012345678901234567890", 131, "String:123456789012345678901234567890"},
      {"-123456789012345678901234567890.5", 131, "String:-123456789012345678901234567890.5"},
      {"0.000000000000000000000000000000001", 131, "String:0.000000000000000000000000000000001"},
      {"0.12345678901234567890123456789", 131, "String:0.12345678901234567890123456789"},
      // What fits: the Decimal, trailing zeros dropped.
      {"1.5000000000", 131, "Decimal:1.5"},
      {"-0.0000000000", 131, "Decimal:0"},
      {"0001234.5678", 131, "Decimal:1234.5678"},
      {"0.0000000000000000000000000001", 131, "Decimal:0.0000000000000000000000000001"},
      {"9999999999999999999999999999", 131, "Decimal:9999999999999999999999999999"},
      {"79228162514264337593543950335", 131, "Decimal:79228162514264337593543950335"},
      {"12345678901234567890123456789.0000000000", 131, "Decimal:12345678901234567890123456789"},
      {"18446744073709551615", 20, "Decimal:18446744073709551615"},
      // 29 digits past 2^96, and 29 whose last a Decimal would round.
      {"79228162514264337593543950336", 131, "String:79228162514264337593543950336"},
      {"8.2345678901234567890123456789", 131, "String:8.2345678901234567890123456789"},
      {"1.2345678901234567890123456789", 131, "Decimal:1.2345678901234567890123456789"},
      // Other forms as before: an exponent reads as a double, a word keeps its text.
      {"1.5e10", 131, "Double:15000000000"},
      {"NaN", 131, "String:NaN"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Variant v;
    assignText(v, c.text, c.code);
    EXPECT_EQ(std::string(typeNameOf(v).utf8()) + ":" + std::string(textOf(v).utf8()), c.expected);
  }
}

// A double in a numeric column: the Decimal of its 15 digits, unless the Decimal's places after
// the point would drop some of them.
TEST(AssignShortestReal, TinyNumericsStayDoubles) {
  struct Case {
    double value;
    const char* expected;
  };
  const Case kCases[] = {
      {1e-33, "Double:1E-33"},
      {1.2345e-27, "Double:1.2345E-27"},
      {1e-5, "Decimal:0.00001"},
      {1.5e-27, "Decimal:0.0000000000000000000000000015"},
      {1e28, "Decimal:10000000000000000000000000000"},
      {1.2345678901234567e29, "Double:1.23456789012346E+29"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expected);
    Variant v;
    assignShortestReal(v, c.value, 131);
    EXPECT_EQ(std::string(typeNameOf(v).utf8()) + ":" + std::string(textOf(v).utf8()), c.expected);
  }
}

TEST(NormaliseGuid, BracesAndCase) {
  EXPECT_EQ(normaliseGuid("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"),
            "{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11}");
  EXPECT_EQ(normaliseGuid("{a0eebc999c0b4ef8bb6d6bb9bd380a11}"),
            "{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11}");
  EXPECT_EQ(normaliseGuid("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a1g"), std::nullopt);
  EXPECT_EQ(normaliseGuid("{a0eebc99-9c0b-4ef8-bb6d}"), std::nullopt);
}

TEST(NumberParameters, OnlyRealParametersAreNumbered) {
  struct Case {
    const char* sql;
    const char* text;
    const char* names;  // joined with ','
  };
  static constexpr Case kCases[] = {
      {"SELECT * FROM t WHERE a = :a AND b = :b OR a2 = :a",
       "SELECT * FROM t WHERE a = $1 AND b = $2 OR a2 = $1", "a,b"},
      {"SELECT ':a', \":b\", :c", "SELECT ':a', \":b\", $1", "c"},
      {"SELECT 'it''s :x', :y", "SELECT 'it''s :x', $1", "y"},
      {"SELECT E'\\' :x', :y", "SELECT E'\\' :x', $1", "y"},
      {"SELECT :v::text, x::int", "SELECT $1::text, x::int", "v"},
      {"SELECT 1 -- :gone\n, :kept", "SELECT 1 -- :gone\n, $1", "kept"},
      {"SELECT /* :a /* :b */ :c */ :d", "SELECT /* :a /* :b */ :c */ $1", "d"},
      {"SELECT $q$ :a $q$, $$ :b $$, :c, $1", "SELECT $q$ :a $q$, $$ :b $$, $1, $1", "c"},
      {"SELECT arr[1:2] FROM t", "SELECT arr[1:2] FROM t", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    const NumberedSql out = numberParameters(c.sql);
    EXPECT_EQ(out.text, c.text);
    std::string names;
    for (const std::string& n : out.names) names += (names.empty() ? "" : ",") + n;
    EXPECT_EQ(names, c.names);
  }
}

// ODBC's `?` markers: one per use of a name, with the MySQL dialect's backslash escapes when asked
// for, and a `;` outside literals reported as a second statement.
TEST(PositionParameters, EachUseTakesAPositionAndLiteralsStayAlone) {
  struct Case {
    const char* sql;
    bool backslashes;
    const char* text;
    const char* names;  // joined with ','
    bool several = false;
  };
  static constexpr Case kCases[] = {
      {"SELECT * FROM t WHERE a = :a AND b = :b OR a2 = :a", false,
       "SELECT * FROM t WHERE a = ? AND b = ? OR a2 = ?", "a,b,a"},
      {"SELECT ':a', \":b\", `:c`, :d", false, "SELECT ':a', \":b\", `:c`, ?", "d"},
      {"SELECT 'it''s :x', :y", false, "SELECT 'it''s :x', ?", "y"},
      // A backslash ends nothing in standard SQL; in MySQL's it escapes the quote.
      {"SELECT 'C:\\', :x", false, "SELECT 'C:\\', ?", "x"},
      {"SELECT 'it\\'s :x', :y", true, "SELECT 'it\\'s :x', ?", "y"},
      {"SELECT \"a\\\" :x\", :y", true, "SELECT \"a\\\" :x\", ?", "y"},
      {"SELECT :v::text, x::int", false, "SELECT ?::text, x::int", "v"},
      {"SELECT 1 -- :gone\n, :kept", true, "SELECT 1 -- :gone\n, ?", "kept"},
      {"SELECT /* :a; */ :d", false, "SELECT /* :a; */ ?", "d"},
      {"SELECT ';', :a", true, "SELECT ';', ?", "a"},
      {"SELECT 1; DROP TABLE t", false, "SELECT 1; DROP TABLE t", "", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    const PositionedSql out = positionParameters(c.sql, c.backslashes);
    EXPECT_EQ(out.text, c.text);
    std::string names;
    for (const std::string& n : out.names) names += (names.empty() ? "" : ",") + n;
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(out.severalStatements, c.several);
  }
}

// What the row count of a SQLite query may run instead of the query: the same text without a
// trailing top-level ORDER BY, or the text unchanged whenever the order could pick the rows or the
// scanner cannot tell.
TEST(WithoutTrailingOrderBy, DropsOnlyAnOrderThatCannotChangeTheCount) {
  struct Case {
    const char* sql;
    const char* kept;  // null: unchanged
  };
  static constexpr Case kCases[] = {
      {"SELECT a FROM t ORDER BY a", "SELECT a FROM t"},
      {"select a from t order  by a desc, b collate nocase asc", "select a from t"},
      {"SELECT a FROM t\n  Order\n  /* why */ By a NULLS LAST", "SELECT a FROM t"},
      {"SELECT a FROM t -- newest first\nORDER BY a DESC -- by age",
       "SELECT a FROM t -- newest first"},
      {"SELECT a FROM t UNION SELECT b FROM u ORDER BY 1", "SELECT a FROM t UNION SELECT b FROM u"},
      {"SELECT a, count(*) FROM t GROUP BY a HAVING count(*) > 1 ORDER BY a",
       "SELECT a, count(*) FROM t GROUP BY a HAVING count(*) > 1"},
      {"SELECT * FROM (SELECT a FROM t ORDER BY a LIMIT 3) ORDER BY a",
       "SELECT * FROM (SELECT a FROM t ORDER BY a LIMIT 3)"},
      {"SELECT \"order\", [by], `limit` FROM t ORDER BY \"order\"",
       "SELECT \"order\", [by], `limit` FROM t"},
      {"SELECT a FROM t WHERE b = :order ORDER BY t.a", "SELECT a FROM t WHERE b = :order"},
      {"WITH w AS (SELECT a FROM t ORDER BY a LIMIT 2) SELECT a FROM w ORDER BY a",
       "WITH w AS (SELECT a FROM t ORDER BY a LIMIT 2) SELECT a FROM w"},
      // The order picks the rows, or the query has no top-level order at all.
      {"SELECT a FROM t ORDER BY a LIMIT 5", nullptr},
      {"SELECT a FROM t ORDER BY a LIMIT 5 OFFSET 2", nullptr},
      {"SELECT a FROM t ORDER BY a -- x\n LIMIT 5", nullptr},
      {"SELECT a FROM t UNION ALL SELECT b FROM u ORDER BY 1 LIMIT 4", nullptr},
      {"SELECT a FROM t", nullptr},
      {"SELECT * FROM (SELECT a FROM t ORDER BY a)", nullptr},
      {"SELECT row_number() OVER (ORDER BY a) FROM t", nullptr},
      {"SELECT a FROM t WHERE b = 'x ORDER BY a'", nullptr},
      {"SELECT a FROM t WHERE b = 'it''s' -- ORDER BY a", nullptr},
      {"SELECT a FROM t /* ORDER BY a */", nullptr},
      {"SELECT a AS \"ORDER BY\" FROM t", nullptr},
      {"SELECT a FROM t WHERE b = [ORDER BY]", nullptr},
      {"SELECT a FROM t WHERE border BY a", nullptr},  // a whole word only
      // An expression after the order, or text the scanner cannot close: left alone.
      {"SELECT a FROM t ORDER BY abs(a)", nullptr},
      {"SELECT a FROM t ORDER BY (SELECT max(b) FROM u)", nullptr},
      {"SELECT a FROM t ORDER BY a /* open", nullptr},
      {"SELECT a FROM t ORDER BY 'open", nullptr},
      {"SELECT a FROM t ORDER BY [open", nullptr},
      {"SELECT a FROM t) ORDER BY a", nullptr},
      {"SELECT (a FROM t ORDER BY a", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(withoutTrailingOrderBy(c.sql), c.kept ? c.kept : c.sql);
  }
}

// Which WITH statements the server must run as commands: those whose main statement or a part of
// which changes data. Any doubt leaves the statement a query, as every WITH was before.
TEST(WithChangesData, FindsTheStatementsThatChangeData) {
  struct Case {
    const char* sql;
    bool changes;
  };
  static constexpr Case kCases[] = {
      {"WITH t AS (SELECT 1 AS n) INSERT INTO x SELECT n FROM t", true},
      {"with t as (select 1) update x set a = 1 returning a", true},
      {"WITH t(n) AS (VALUES (1)) DELETE FROM x USING t WHERE x.a = t.n", true},
      {"WITH s AS (SELECT 1 AS id) MERGE INTO x USING s ON x.a = s.id WHEN MATCHED THEN DELETE",
       true},
      {"WITH d AS (DELETE FROM x RETURNING *) SELECT count(*) FROM d", true},
      {"WITH a AS (SELECT 1), u AS (UPDATE x SET a = 2 RETURNING a) SELECT * FROM u", true},
      {"WITH RECURSIVE r AS (SELECT 1), i AS MATERIALIZED (INSERT INTO x VALUES (1) RETURNING a) "
       "TABLE i",
       true},
      {"WITH i AS NOT MATERIALIZED ((INSERT INTO x VALUES (1) RETURNING a)) SELECT 1", true},
      {"WITH \"Odd ( name\" AS (SELECT ')') INSERT INTO x VALUES (1)", true},
      {"WITH t AS (SELECT $q$ ) $q$ AS s) /* ) */ -- )\n DELETE FROM x", true},
      {"WITH t AS (SELECT E'\\' )' AS s) UPDATE x SET a = 1", true},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) "
       "SEARCH DEPTH FIRST BY n SET ord CYCLE n SET looped USING path INSERT INTO x SELECT n FROM "
       "r",
       true},
      {"  /* lead */ (WITH t AS (SELECT 1) INSERT INTO x SELECT 1 FROM t)", true},
      // Queries, whatever words their parts hold.
      {"WITH t AS (SELECT 1 AS n) SELECT n FROM t", false},
      {"WITH t AS (SELECT 'DELETE' AS s) SELECT s FROM t", false},
      {"WITH t AS (SELECT 1 AS \"insert\") SELECT \"insert\" FROM t", false},
      {"WITH t AS (SELECT a FROM x) SELECT a FROM t FOR UPDATE", false},
      {"WITH t AS (SELECT $$ ) INSERT $$ AS s) SELECT s FROM t", false},
      {"WITH t AS (SELECT 1 -- ) UPDATE x\n) SELECT 2", false},
      {"WITH t AS (SELECT (SELECT 1) AS n), u AS (VALUES (2)) (SELECT * FROM t)", false},
      {"WITH t AS (SELECT 1) TABLE t", false},
      {"SELECT 1", false},
      {"INSERT INTO x VALUES (1)", false},  // not a WITH: the first word says what it is
      // Text the scanner does not read as it expects.
      {"WITH t AS (SELECT 1", false},
      {"WITH t SELECT 1 DELETE", false},
      {"WITH t AS SELECT 1; DELETE FROM x", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(withChangesData(c.sql), c.changes);
  }
}

// The keys that make a known ODBC driver stream, added only where the string sets none of its own.
TEST(WithStreamingOptions, AddsTheKnownDriversKeysUnlessTheStringSaysOtherwise) {
  struct Case {
    const char* connection;
    const char* expected;
  };
  static constexpr Case kCases[] = {
      {"Driver={SQLite3};Database=/srv/a.db", "Driver={SQLite3};Database=/srv/a.db"},
      {"Driver={PostgreSQL Unicode};Server=h;Database=d",
       "Driver={PostgreSQL Unicode};Server=h;Database=d;UseDeclareFetch=1;Fetch=1000"},
      {"DRIVER={PostgreSQL ANSI};Server=h; UseDeclareFetch = 0",
       "DRIVER={PostgreSQL ANSI};Server=h; UseDeclareFetch = 0"},
      {"Driver=psqlodbcw.so;Server=h", "Driver=psqlodbcw.so;Server=h;UseDeclareFetch=1;Fetch=1000"},
      {"Driver={MariaDB Unicode};Server=h", "Driver={MariaDB Unicode};Server=h"},
      {"DSN=shop;PWD={a;UseDeclareFetch=0}", "DSN=shop;PWD={a;UseDeclareFetch=0}"},
      {"Driver={PostgreSQL Unicode};PWD={x;UseDeclareFetch=0};Database=d",
       "Driver={PostgreSQL Unicode};PWD={x;UseDeclareFetch=0};Database=d;UseDeclareFetch=1;"
       "Fetch=1000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.connection);
    EXPECT_EQ(withStreamingOptions(c.connection), c.expected);
  }
}

TEST(MaskPassword, NeverShowsThePassword) {
  struct Case {
    const char* url;
    const char* masked;
  };
  static constexpr Case kCases[] = {
      {"postgresql://user:s3cret@db.local:5432/app", "postgresql://user:***@db.local:5432/app"},
      {"postgresql://user:s3cr@t@db/app", "postgresql://user:***@db/app"},
      {"postgresql://user@db/app?sslmode=disable&password=s3cret",
       "postgresql://user@db/app?sslmode=disable&password=***"},
      {"host=db user=u password=s3cret dbname=app", "host=db user=u password=*** dbname=app"},
      {"host=db password = 's3 cr\\'et' dbname=app", "host=db password = *** dbname=app"},
      {"postgresql://user@db/app", "postgresql://user@db/app"},
      {"sqlite:data/app.db", "sqlite:data/app.db"},
      // A key=value string whose dbname is itself a URL, and a second URL after the first.
      {"host=db dbname=postgresql://u:s3cret@db/app", "host=db dbname=postgresql://u:***@db/app"},
      {"a=postgres://x@h b=postgres://u:s3cret@h:1:2/",
       "a=postgres://x@h b=postgres://u:***@h:1:2/"},
      {"postgresql://a:p1@h/x?dbname=postgresql://b:p2@h/y",
       "postgresql://a:***@h/x?dbname=postgresql://b:***@h/y"},
      // ODBC connection strings: PWD and Password in any case, plain or in braces.
      {"odbc:DSN=shop;UID=u;PWD=s3cret", "odbc:DSN=shop;UID=u;PWD=***"},
      {"odbc:Driver={FreeTDS};Server=h;pwd=s3cret;Database=x",
       "odbc:Driver={FreeTDS};Server=h;pwd=***;Database=x"},
      {"odbc:DSN=shop; Password = {s3;cr}}et} ;UID=u", "odbc:DSN=shop; Password = ***;UID=u"},
      {"odbc:DSN=shop;PASSWORD=a;PWD=b", "odbc:DSN=shop;PASSWORD=***;PWD=***"},
      {"odbc:DSN=shop;PWD=", "odbc:DSN=shop;PWD=***"},
      {"odbc:DSN=shop;UID=pwd", "odbc:DSN=shop;UID=pwd"},
      // A braced ODBC password holds bytes the URL forms read otherwise (an '@', a ';', a space):
      // the ODBC string is masked first, so no piece of it shows.
      {"odbc:DSN=a;Server=h://u:x;PWD={p@ss}", "odbc:DSN=a;Server=h://u:x;PWD=***"},
      {"odbc:DSN=a;Server=h://u:x;PWD=p@ss;UID=u", "odbc:DSN=a;Server=h://u:x;PWD=***;UID=u"},
      {"odbc:DSN=a; password={a;b c};PWD=z", "odbc:DSN=a; password=***"},
      {"odbc:DSN=a;Server=h?password=s3cret", "odbc:DSN=a;Server=h?password=***"},
      // MariaDB and MySQL URLs: the user-info password and the password key.
      {"mariadb://app:s3cret@db:3306/shop", "mariadb://app:***@db:3306/shop"},
      {"mysql://app@db/shop?password=s3cret&socket=/run/m.sock",
       "mysql://app@db/shop?password=***&socket=/run/m.sock"},
      {"mariadb://app@/shop?socket=/run/m.sock", "mariadb://app@/shop?socket=/run/m.sock"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(maskPassword(c.url), c.masked);
  }
}

}  // namespace
}  // namespace asp::ado
