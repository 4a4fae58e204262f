// The recordset conformance suite: one table of cases, run over every test database of
// kTestDatabases below, each test on a database of its own (a SQLite file; a schema of the
// PostgreSQL server named by ASPSERVICE_TEST_POSTGRES; a database of the MariaDB server named by
// ASPSERVICE_TEST_MARIADB_NATIVE, natively, and by ASPSERVICE_TEST_MARIADB, through ODBC; a SQLite
// file through ODBC's SQLite driver; each skipped when its server or driver is not there). A
// backend of detail/backends.h is added to the suite by a row of kTestDatabases, and the build
// fails for a backend without one; a backend may have several, one per driver. Where databases
// differ by design, a case says which it is for. Every member is reached through Dispatch by name,
// spelt in mixed case, as pages reach it.
#include "platform/ado/recordset.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "platform/ado/connection.h"
#include "platform/ado/detail/backends.h"
#include "platform/ado/detail/type_codes.h"
#include "src/automation/ascii.h"
#include "src/automation/operations.h"
#include "src/com/late_bound.h"
#include "tests/support/resident_memory.h"

namespace asp::ado {

namespace {

struct TestDatabase;

Variant call(Dispatch* object, std::string_view name, std::initializer_list<Variant> args = {}) {
  std::vector<Variant> values(args);
  std::vector<Variant*> pointers;
  for (Variant& v : values) pointers.push_back(&v);
  return getByName(object, name, Args(pointers.data(), pointers.size()));
}

Dispatch* objectOf(const Variant& v) { return v.asObject(); }

// "Kind:text" for a value; byte arrays as "Bytes:" and their hex.
std::string render(const Variant& v) {
  if (v.isArray()) {
    std::string out = "Bytes:";
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::uint8_t b : v.asArray().byteData()) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    return out;
  }
  std::string out(typeNameOf(v).utf8());
  out += ':';
  if (!v.isNull()) out += textOf(v).utf8();
  return out;
}

// A column's declared type, the value written into it, its code and the value read back, for one
// database; a null member is the same as for SQLite, a "-" type one the database lacks.
struct Column {
  const char* type = nullptr;
  const char* value = nullptr;
  std::int32_t code = 0;
  const char* expect = nullptr;
};

// One column of a declared type: its code and its value, and NULL as Null. A null `pgType` is the
// same as `sqliteType`, "-" a type the server lacks; null `pgValue` / `pgExpect` and a 0 `pgCode`
// are the same as for SQLite; the ODBC databases' columns are in kOdbcValueCases below.
struct ValueCase {
  const char* sqliteType;
  const char* sqliteValue;
  std::int32_t sqliteCode;
  const char* sqliteExpect;
  const char* pgType = nullptr;
  const char* pgValue = nullptr;
  std::int32_t pgCode = 0;
  const char* pgExpect = nullptr;
};

// An ODBC connection string without its `Database=` key, and with `extra` keys after it.
std::string withOdbcKeys(std::string_view url, std::string_view extra) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= url.size()) {
    const std::size_t end = std::min(url.find(';', pos), url.size());
    const std::string_view pair = url.substr(pos, end - pos);
    const std::string_view key = pair.substr(0, pair.find('='));
    if (!pair.empty() && !equalsIgnoringAsciiCase(key, "Database")) {
      out += pair;
      out += ';';
    }
    pos = end + 1;
  }
  return out + std::string(extra);
}

class RecordsetTest : public testing::TestWithParam<const TestDatabase*> {
 public:
  // Makers of a test's database, one per backend (see kTestDatabases): each sets url_ and what
  // TearDown removes, or skips the test when the backend's server is not there. `tag` is unique
  // in the run.
  void createSqliteDatabase(const std::string& tag) {
    folder_ = std::filesystem::temp_directory_path() / ("ado_test_" + tag);
    std::filesystem::create_directories(folder_);
    url_ = "sqlite:test.db";
    Connection::open(url_ + "?mode=rwc", folder_).execute("PRAGMA journal_mode=WAL");
  }
  void createPostgresDatabase(const std::string& tag) {
    const char* base = std::getenv("ASPSERVICE_TEST_POSTGRES");
    if (base == nullptr || *base == '\0') {
      GTEST_SKIP() << "ASPSERVICE_TEST_POSTGRES is not set; scripts/test starts a server";
    }
    base_ = base;
    schema_ = "ado_" + tag;
    Connection::open(base_).execute("CREATE SCHEMA IF NOT EXISTS " + schema_);
    // Each test process reads and writes its own schema, so parallel tests never meet.
    url_ = base_ + (base_.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
           schema_ + "&application_name=" + schema_;
  }
  void createMariadbDatabase(const std::string& tag) {
    const char* base = std::getenv("ASPSERVICE_TEST_MARIADB");
    if (base == nullptr || *base == '\0') {
      GTEST_SKIP() << "ASPSERVICE_TEST_MARIADB is not set; scripts/test starts a server";
    }
    base_ = base;
    database_ = "ado_" + tag;
    Connection::open(base_).execute("CREATE DATABASE IF NOT EXISTS " + database_ +
                                    " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
    // The suite's SQL joins texts with ||, as standard SQL does, and counts past the thousand
    // rows the server's recursive queries stop at by default.
    url_ =
        withOdbcKeys(base_, "Database=" + database_ +
                                ";InitStmt={SET SESSION sql_mode=CONCAT(@@sql_mode, "
                                "',PIPES_AS_CONCAT'), SESSION max_recursive_iterations=100000000}");
  }
  void createNativeMariadbDatabase(const std::string& tag) {
    const char* base = std::getenv("ASPSERVICE_TEST_MARIADB_NATIVE");
    if (base == nullptr || *base == '\0') {
      GTEST_SKIP() << "ASPSERVICE_TEST_MARIADB_NATIVE is not set; scripts/test starts a server";
    }
    base_ = base;
    database_ = "ado_" + tag;
    Connection::open(base_).execute("CREATE DATABASE IF NOT EXISTS " + database_ +
                                    " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
    // The same database path and session settings as the ODBC database's.
    const std::size_t query = base_.find('?');
    const std::size_t path = base_.find('/', base_.find("://") + 3);
    url_ = base_.substr(0, path) + "/" + database_ +
           (query == std::string::npos ? "?" : base_.substr(query) + "&") +
           "init=SET SESSION sql_mode=CONCAT(@@sql_mode, ',PIPES_AS_CONCAT'), SESSION "
           "max_recursive_iterations=100000000";
  }
  void createSqliteOdbcDatabase(const std::string& tag) {
    folder_ = std::filesystem::temp_directory_path() / ("ado_test_" + tag);
    std::filesystem::create_directories(folder_);
    url_ = "odbc:Driver={SQLite3};Database=" + (folder_ / "test.db").string() + ";Timeout=5000";
    try {
      Connection::open(url_).execute("PRAGMA journal_mode=WAL");
    } catch (const AutomationError& e) {
      if (e.description().find("IM002") == std::string::npos) throw;
      GTEST_SKIP() << "ODBC's SQLite3 driver is not installed (libsqliteodbc): " << e.description();
    }
  }

 protected:
  void SetUp() override;
  void TearDown() override {
    if (!database_.empty()) Connection::open(base_).execute("DROP DATABASE IF EXISTS " + database_);
    if (!schema_.empty())
      Connection::open(base_).execute("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  bool postgres() const;
  bool mariadb() const;
  bool sqliteOdbc() const;
  Column odbcColumn(const ValueCase& c) const;
  Connection open() { return Connection::open(url_, folder_); }
  // Runs statements that give no rows.
  void run(std::initializer_list<std::string_view> statements) {
    Connection c = open();
    for (std::string_view sql : statements) c.execute(sql);
  }
  // Rows of 1..n in column i, written the same for both databases.
  static std::string countingSql(int n) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(n) + ") SELECT i FROM n";
  }
  static std::string firstValue(Dispatch* rs) {
    return render(call(objectOf(call(rs, "fields", {Variant::longInt(0)})), "VALUE"));
  }

  std::filesystem::path folder_;
  std::string base_, schema_, database_, url_;
};

// How the suite makes a database for each backend, by the backend's name in kBackends.
struct TestDatabase {
  std::string_view backend;
  std::string_view testName;  // the suffix of the backend's test names
  void (RecordsetTest::*create)(const std::string& tag);
};

constexpr TestDatabase kTestDatabases[] = {
    {"sqlite", "Sqlite", &RecordsetTest::createSqliteDatabase},
    {"postgresql", "Postgres", &RecordsetTest::createPostgresDatabase},
    {"mariadb", "Mariadb", &RecordsetTest::createNativeMariadbDatabase},
    {"odbc", "OdbcMariadb", &RecordsetTest::createMariadbDatabase},
    {"odbc", "OdbcSqlite", &RecordsetTest::createSqliteOdbcDatabase},
};

// Names the database in a test's description.
void PrintTo(const TestDatabase* database, std::ostream* out) { *out << database->testName; }

constexpr const TestDatabase* testDatabaseOf(std::string_view backend) {
  for (const TestDatabase& database : kTestDatabases) {
    if (database.backend == backend) return &database;
  }
  return nullptr;
}

constexpr bool everyBackendHasATestDatabase() {
  for (const Backend& backend : kBackends) {
    if (testDatabaseOf(backend.name) == nullptr) return false;
  }
  for (const TestDatabase& database : kTestDatabases) {
    if (backendOfName(database.backend) == nullptr) return false;
  }
  return true;
}

static_assert(everyBackendHasATestDatabase(),
              "every row of kBackends needs a row of kTestDatabases, and every row of "
              "kTestDatabases a backend");

void RecordsetTest::SetUp() {
  // Sessions stay pooled by URL after a test, so every test gets a database of its own.
  static int serial = 0;
  const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(++serial);
  (this->*GetParam()->create)(tag);
}

bool RecordsetTest::postgres() const { return GetParam()->backend == "postgresql"; }
// MariaDB natively or through ODBC: the same server, types and dialect.
bool RecordsetTest::mariadb() const {
  return GetParam()->testName == "OdbcMariadb" || GetParam()->backend == "mariadb";
}
bool RecordsetTest::sqliteOdbc() const { return GetParam()->testName == "OdbcSqlite"; }

std::string testDatabaseName(const testing::TestParamInfo<const TestDatabase*>& info) {
  return std::string(info.param->testName);
}

std::vector<const TestDatabase*> testDatabases() {
  std::vector<const TestDatabase*> all;
  for (const TestDatabase& database : kTestDatabases) all.push_back(&database);
  return all;
}

const ValueCase kValueCases[] = {
    {"SMALLINT", "-32768", 2, "Integer:-32768"},
    {"INT2", "12", 2, "Integer:12"},
    {"INTEGER", "2147483647", 3, "Long:2147483647"},
    {"INT4", "-7", 3, "Long:-7"},
    {"MEDIUMINT", "8388607", 3, "Long:8388607", "-"},
    {"INT", "3000000000", 3, "Decimal:3000000000", "-"},  // beyond 32 bits
    {"INT", "'abc'", 3, "String:abc", "-"},               // a text keeps its own kind
    {"REAL", "1.5", 4, "Single:1.5"},
    {"FLOAT4", "-0.25", 4, "Single:-0.25"},
    {"FLOAT", "0.1", 5, "Double:0.1", "FLOAT8"},
    {"DOUBLE PRECISION", "1e300", 5, "Double:1E+300"},
    {"MONEY", "1234.56", 6, "Currency:1234.56"},
    {"MONEY", "-0.25", 6, "Currency:-0.25"},
    {"BOOLEAN", "TRUE", 11, "Boolean:True"},
    {"BOOL", "FALSE", 11, "Boolean:False"},
    {"BIT", "1", 11, "Boolean:True", "BIT(1)", "B'1'"},
    {"TINYINT", "200", 17, "Byte:200", "-"},
    {"BIGINT", "9007199254740993", 20, "Decimal:9007199254740993"},
    {"INT8", "-9223372036854775808", 20, "Decimal:-9223372036854775808"},
    {"UUID", "'{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}'", 72,
     "String:{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11}"},
    {"UNIQUEIDENTIFIER", "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", 72,
     "String:{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11}", "-"},
    {"GUID", "x'a0eebc999c0b4ef8bb6d6bb9bd380a11'", 72,
     "String:{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11}", "-"},
    {"BINARY(4)", "x'00ff1020'", 128, "Bytes:00ff1020", "-"},
    {"VARBINARY", "x''", 128, "Bytes:", "-"},
    {"CHAR(5)", "'ab'", 129, "String:ab", nullptr, nullptr, 0, "String:ab   "},  // padded
    {"CHARACTER(2)", "'xy'", 129, "String:xy"},
    {"NCHAR(3)", "'é'", 130, "String:é", nullptr, nullptr, 129, "String:é  "},
    {"NUMERIC(12,4)", "1234.5678", 131, "Decimal:1234.5678"},
    // SQLite keeps 15 significant digits of a number; the server keeps them all.
    {"DECIMAL(30,10)", "'12345.6789012345'", 131, "Decimal:12345.6789012345", nullptr,
     "'1234567890123456789.012345678'", 0, "Decimal:1234567890123456789.012345678"},
    {"NUMERIC", "0.1", 131, "Decimal:0.1"},
    {"DATE", "'2024-02-29'", 133, "Date:2024-02-29"},
    {"TIME", "'13:45:30'", 134, "Date:13:45:30"},
    {"TIMETZ", "'13:45:30+02'", 134, "Date:13:45:30"},
    {"DATETIME", "'2024-02-29 13:45:30'", 135, "Date:2024-02-29 13:45:30", "TIMESTAMP"},
    {"TIMESTAMP", "'1850-06-01T06:00:00'", 135, "Date:1850-06-01 06:00:00"},
    {"TIMESTAMPTZ", "'2024-02-29 13:45:30+00'", 135, "Date:2024-02-29 13:45:30", nullptr,
     "'2024-02-29 13:45:30+00' AT TIME ZONE current_setting('TimeZone')"},
    // The edges of values. A time is the whole second it falls in, never the next second, day or
    // year: no value in range fails a page.
    {"DATETIME", "'2000-01-01 23:59:59.999999'", 135, "Date:2000-01-01 23:59:59", "TIMESTAMP"},
    {"TIME", "'23:59:59.999999'", 134, "Date:23:59:59"},
    {"TIMESTAMP", "'9999-12-31 23:59:59.999999'", 135, "Date:9999-12-31 23:59:59"},
    // A numeric wider than a Decimal keeps the database's own digits (SQLite's are a double's);
    // one that fits is a Decimal without trailing zeros.
    {"NUMERIC", "1e-33", 131, "Double:1E-33", nullptr, "'0.000000000000000000000000000000001'", 0,
     "String:0.000000000000000000000000000000001"},
    {"DECIMAL(38,10)", "'9999999999999999999999999999.9999999999'", 131,
     "Decimal:10000000000000000000000000000", nullptr, nullptr, 0,
     "String:9999999999999999999999999999.9999999999"},
    {"NUMERIC", "123456789012345678901234567890", 131, "Double:1.23456789012346E+29", nullptr,
     nullptr, 0, "String:123456789012345678901234567890"},
    {"NUMERIC(12,4)", "1.5000", 131, "Decimal:1.5"},
    // A double with 15 significant digits; the largest one's text reads back as infinity.
    {"DOUBLE PRECISION", "0.30000000000000004", 5, "Double:0.3"},
    {"DOUBLE PRECISION", "1.7976931348623157e308", 5, "Double:1.79769313486232E+308"},
    {"YEAR", "0", 131, "Decimal:0", "-"},
    {"DATETIME", "1709214330", 135, "Date:2024-02-29 13:45:30", "-"},  // Unix seconds
    {"DATE", "2460369.5", 133, "Date:2024-02-29", "-"},                // a Julian day
    {"DATE", "'someday'", 133, "String:someday", "-"},
    {"VARCHAR(20)", "'Fish & Chips'", 200, "String:Fish & Chips"},
    {"CHARACTER VARYING(20)", "''", 200, "String:"},
    {"TEXT", "'東京 Crème brûlée 🎉'", 201, "String:東京 Crème brûlée 🎉"},
    {"CLOB", "'a ]]> b'", 201, "String:a ]]> b", "-"},
    {"JSON", "'{\"a\": 1}'", 201, "String:{\"a\": 1}"},
    {"JSONB", "'[1,2]'", 201, "String:[1,2]", nullptr, nullptr, 0, "String:[1, 2]"},
    {"XML", "'<a>b</a>'", 201, "String:<a>b</a>"},
    {"NVARCHAR(10)", "'Ωmega'", 202, "String:Ωmega", "-"},
    {"NTEXT", "'long text'", 203, "String:long text", "-"},
    {"BLOB", "x'deadbeef'", 205, "Bytes:deadbeef", "BYTEA", "'\\xdeadbeef'"},
    {"IMAGE", "x'00'", 205, "Bytes:00", "-"},
    {"POINT", "5", 3, "Long:5", "-"},  // SQLite's affinity: contains INT
    // SQLite's affinity again: INTERVAL contains INT; the text keeps its kind.
    {"INTERVAL", "'1 day'", 3, "String:1 day", nullptr, nullptr, 201, "String:1 day"},
};

// Where ODBC's drivers differ from SQLite for a row of kValueCases (named by its SQLite type and
// value): MariaDB's types and values, and what ODBC's SQLite driver makes of the declared types
// (it describes most of them as VARCHAR, REAL as DOUBLE, and gives a blob in a text column as
// its X'..' text).
struct OdbcValueCase {
  const char* sqliteType;
  const char* sqliteValue;
  Column mariadb;
  Column sqliteOdbc = {};
};

const OdbcValueCase kOdbcValueCases[] = {
    {"INT2", "12", {}, {nullptr, nullptr, 3, "Long:12"}},
    {"INT", "3000000000", {"INT UNSIGNED"}},
    {"INT", "'abc'", {"-"}},
    {"REAL", "1.5", {"FLOAT"}, {nullptr, nullptr, 5, "Double:1.5"}},
    {"FLOAT4", "-0.25", {}, {nullptr, nullptr, 5, "Double:-0.25"}},
    {"FLOAT", "0.1", {"DOUBLE"}},
    {"MONEY", "1234.56", {"-"}},
    {"MONEY", "-0.25", {"-"}},
    {"BOOLEAN", "TRUE", {nullptr, nullptr, 17, "Byte:1"}},
    {"BOOL", "FALSE", {nullptr, nullptr, 17, "Byte:0"}},
    {"TINYINT", "200", {"TINYINT UNSIGNED"}},
    {"INT8", "-9223372036854775808", {}, {nullptr, nullptr, 3}},
    {"UUID",
     "'{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}'",
     {nullptr, "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", 129,
      "String:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
     {nullptr, nullptr, 200, "String:{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}"}},
    {"UNIQUEIDENTIFIER",
     "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'",
     {"-"},
     {nullptr, nullptr, 200, "String:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"}},
    {"GUID",
     "x'a0eebc999c0b4ef8bb6d6bb9bd380a11'",
     {"-"},
     {nullptr, nullptr, 200, "String:X'A0EEBC999C0B4EF8BB6D6BB9BD380A11'"}},
    {"BINARY(4)", "x'00ff1020'", {}, {nullptr, nullptr, 200, "String:X'00FF1020'"}},
    {"VARBINARY", "x''", {"VARBINARY(4)"}},
    {"CHAR(5)", "'ab'", {}, {nullptr, nullptr, 200}},
    {"CHARACTER(2)", "'xy'", {}, {nullptr, nullptr, 200}},
    {"NCHAR(3)", "'é'", {nullptr, nullptr, 129}, {nullptr, nullptr, 200}},
    {"NUMERIC(12,4)", "1234.5678", {}, {nullptr, nullptr, 5, "Double:1234.5678"}},
    {"DECIMAL(30,10)",
     "'12345.6789012345'",
     {nullptr, "'1234567890123456789.012345678'", 0, "Decimal:1234567890123456789.012345678"},
     {nullptr, nullptr, 200, "String:12345.6789012345"}},
    {"NUMERIC", "0.1", {"NUMERIC(10,1)"}, {nullptr, nullptr, 5, "Double:0.1"}},
    {"TIMETZ", "'13:45:30+02'", {"-"}},
    {"TIMESTAMP", "'1850-06-01T06:00:00'", {"DATETIME", "'1850-06-01 06:00:00'"}},
    {"TIMESTAMPTZ", "'2024-02-29 13:45:30+00'", {"-"}},
    {"DATETIME", "'2000-01-01 23:59:59.999999'", {"DATETIME(6)"}},
    {"TIME", "'23:59:59.999999'", {"TIME(6)"}},
    {"TIMESTAMP", "'9999-12-31 23:59:59.999999'", {"DATETIME(6)"}},
    {"NUMERIC",
     "1e-33",
     {"DECIMAL(65,35)", "'0.000000000000000000000000000000001'", 0,
      "String:0.00000000000000000000000000000000100"},
     {nullptr, nullptr, 5}},
    // ODBC's SQLite driver describes a DECIMAL as a text and writes its double's text.
    {"DECIMAL(38,10)",
     "'9999999999999999999999999999.9999999999'",
     {nullptr, nullptr, 0, "String:9999999999999999999999999999.9999999999"},
     {nullptr, nullptr, 200, "String:1.0e+28"}},
    {"NUMERIC",
     "123456789012345678901234567890",
     {"DECIMAL(30,0)", nullptr, 0, "String:123456789012345678901234567890"},
     {nullptr, nullptr, 5}},
    {"NUMERIC(12,4)", "1.5000", {}, {nullptr, nullptr, 5, "Double:1.5"}},
    {"DOUBLE PRECISION", "0.30000000000000004", {"DOUBLE"}},
    // ODBC's SQLite driver writes a double with 15 digits, and the largest reads back as infinity.
    {"DOUBLE PRECISION",
     "1.7976931348623157e308",
     {"DOUBLE"},
     {nullptr, nullptr, 0, "Double:Infinity"}},
    {"YEAR", "0", {nullptr, nullptr, 2, "Integer:0"}, {nullptr, nullptr, 200, "String:0"}},
    {"DATETIME", "1709214330", {"-"}, {nullptr, nullptr, 0, "String:1709214330"}},
    {"DATE", "2460369.5", {"-"}, {nullptr, nullptr, 0, "String:2460369.5"}},
    {"DATE", "'someday'", {"-"}},
    {"CLOB", "'a ]]> b'", {"-"}, {nullptr, nullptr, 200}},
    {"JSON", "'{\"a\": 1}'", {}, {nullptr, nullptr, 200}},
    {"JSONB", "'[1,2]'", {"-"}, {nullptr, nullptr, 200}},
    {"XML", "'<a>b</a>'", {"-"}, {nullptr, nullptr, 200}},
    {"NVARCHAR(10)", "'Ωmega'", {nullptr, nullptr, 200}, {nullptr, nullptr, 200}},
    {"NTEXT", "'long text'", {"-"}, {nullptr, nullptr, 200}},
    {"BLOB", "x'deadbeef'", {}, {nullptr, nullptr, 128}},
    {"IMAGE", "x'00'", {"-"}, {nullptr, nullptr, 200, "String:X'00'"}},
    {"POINT", "5", {"-"}, {nullptr, nullptr, 200, "String:5"}},
    {"INTERVAL", "'1 day'", {"-"}, {nullptr, nullptr, 200}},
};

// This database's column for a row of kValueCases where it is an ODBC one and differs from SQLite;
// else an empty one.
Column RecordsetTest::odbcColumn(const ValueCase& c) const {
  if (!mariadb() && !sqliteOdbc()) return {};
  for (const OdbcValueCase& o : kOdbcValueCases) {
    if (std::string_view(o.sqliteType) == c.sqliteType &&
        std::string_view(o.sqliteValue) == c.sqliteValue) {
      return mariadb() ? o.mariadb : o.sqliteOdbc;
    }
  }
  return {};
}

// A row of kOdbcValueCases that names no row of kValueCases would be left out without a word.
TEST(RecordsetTables, OdbcValueCasesNameRowsOfTheValueTable) {
  for (const OdbcValueCase& o : kOdbcValueCases) {
    const bool found = std::any_of(std::begin(kValueCases), std::end(kValueCases), [&](auto& c) {
      return std::string_view(o.sqliteType) == c.sqliteType &&
             std::string_view(o.sqliteValue) == c.sqliteValue;
    });
    EXPECT_TRUE(found) << o.sqliteType << " holding " << o.sqliteValue;
  }
}

TEST_P(RecordsetTest, DeclaredTypesGiveCodesAndValues) {
  for (const ValueCase& c : kValueCases) {
    const Column own = odbcColumn(c);
    const char* type = own.type ? own.type : postgres() && c.pgType ? c.pgType : c.sqliteType;
    if (std::string_view(type) == "-" && (postgres() || own.type)) continue;
    const char* value = own.value ? own.value : postgres() && c.pgValue ? c.pgValue : c.sqliteValue;
    const std::int32_t code = own.code                 ? own.code
                              : postgres() && c.pgCode ? c.pgCode
                                                       : c.sqliteCode;
    const char* expected = own.expect                 ? own.expect
                           : postgres() && c.pgExpect ? c.pgExpect
                                                      : c.sqliteExpect;
    SCOPED_TRACE(std::string(type) + " holding " + value);
    run({"DROP TABLE IF EXISTS vals", std::string("CREATE TABLE vals (n INTEGER, v ") + type + ")",
         std::string("INSERT INTO vals VALUES (1, ") + value + "), (2, NULL)"});
    Connection c2 = open();
    ComPtr<Recordset> rs = c2.execute("SELECT v FROM vals ORDER BY n");
    Variant field = call(rs.get(), "Fields", {Variant::integer(0)});
    EXPECT_EQ(render(call(objectOf(field), "tYpE")), "Long:" + std::to_string(code));
    EXPECT_EQ(render(call(objectOf(field), "name")), "String:v");
    EXPECT_EQ(render(call(objectOf(field), "Value")), expected);
    call(rs.get(), "movenext");
    EXPECT_EQ(render(call(objectOf(field), "VALUE")), "Null:");
    EXPECT_EQ(render(call(objectOf(field), "ActualSize")), "Long:0");
  }
}

// The same query run again after its table was made anew with another column name: its fields
// take the new name, where a statement's cache that kept the names of the first table would give
// those (and a writer that keeps a tag per name would write them).
TEST_P(RecordsetTest, FieldNamesFollowATableMadeAnew) {
  for (const char* column : {"first", "second", "first"}) {
    SCOPED_TRACE(column);
    run({"DROP TABLE IF EXISTS named", std::string("CREATE TABLE named (") + column + " INTEGER)",
         "INSERT INTO named VALUES (1)"});
    Connection c = open();
    ComPtr<Recordset> rs = c.execute("SELECT * FROM named");
    Variant field = call(rs.get(), "Fields", {Variant::integer(0)});
    EXPECT_EQ(render(call(objectOf(field), "Name")), std::string("String:") + column);
  }
}

TEST_P(RecordsetTest, ExpressionColumnsTakeTheirCodeFromTheValue) {
  struct Case {
    const char* expression;
    std::int32_t sqliteCode;
    std::int32_t pgCode;
    const char* expected;
    std::int32_t odbcCode = 0;  // through either ODBC driver; 0 the same as SQLite
    const char* mariadbExpression = nullptr;
  };
  static constexpr Case kCases[] = {
      {"42", 3, 3, "Long:42"},
      {"'x'", 202, 201, "String:x", 200},
      {"NULL", 202, 201, "Null:", 200},
      {"CAST(2.5 AS DOUBLE PRECISION)", 5, 5, "Double:2.5", 0, "CAST(2.5 AS DOUBLE)"},
  };
  Connection c = open();
  for (const Case& k : kCases) {
    const char* expression =
        mariadb() && k.mariadbExpression != nullptr ? k.mariadbExpression : k.expression;
    SCOPED_TRACE(expression);
    ComPtr<Recordset> rs = c.execute(std::string("SELECT ") + expression + " AS e");
    Variant field = call(rs.get(), "Fields", {Variant::integer(0)});
    const std::int32_t code = (mariadb() || sqliteOdbc()) && k.odbcCode != 0 ? k.odbcCode
                              : postgres()                                   ? k.pgCode
                                                                             : k.sqliteCode;
    EXPECT_EQ(toLong(call(objectOf(field), "Type")), code);
    EXPECT_EQ(render(call(objectOf(field), "Value")), k.expected);
  }
}

TEST_P(RecordsetTest, MoveEofBofAndCounts) {
  struct Case {
    int rows;
    const char* steps;     // "n" MoveNext, "mK" Move(K)
    const char* expected;  // the value at the end, or "EOF"
  };
  static constexpr Case kCases[] = {
      {25, "", "Long:1"},
      {25, "m0", "Long:1"},
      {25, "m3", "Long:4"},
      {25, "n,m10", "Long:12"},
      {25, "m24", "Long:25"},
      {25, "m25", "EOF"},
      {25, "m1000", "EOF"},
      {25, "m24,n", "EOF"},
      {25, "m24,n,m5", "EOF"},
      // Past the batch a server cursor fetches at once.
      {2500, "m999", "Long:1000"},
      {2500, "m1000", "Long:1001"},
      {2500, "m1500,m1500", "EOF"},
      {2500, "m1200,m1000,n", "Long:2202"},
      {2500, "m2499", "Long:2500"},
      {2500, "m2500", "EOF"},
      {1, "n", "EOF"},
  };
  for (CursorKind kind : {CursorKind::Forward, CursorKind::Static}) {
    for (const Case& k : kCases) {
      SCOPED_TRACE(std::to_string(k.rows) + " rows, " + k.steps +
                   (kind == CursorKind::Static ? ", static" : ", forward"));
      Connection c = open();
      ComPtr<Recordset> rs = c.execute(countingSql(k.rows), {}, kind);
      EXPECT_EQ(toLong(call(rs.get(), "recordcount")), kind == CursorKind::Static ? k.rows : -1);
      EXPECT_FALSE(toBoolean(call(rs.get(), "bof")));
      std::string_view steps = k.steps;
      while (!steps.empty()) {
        const std::string_view step = steps.substr(0, steps.find(','));
        steps.remove_prefix(std::min(steps.size(), step.size() + 1));
        if (step == "n") {
          call(rs.get(), "MOVENEXT");
        } else {
          call(rs.get(), "Move", {Variant::longInt(std::stoi(std::string(step.substr(1))))});
        }
      }
      const bool eof = toBoolean(call(rs.get(), "eof"));
      EXPECT_EQ(eof ? "EOF" : firstValue(rs.get()), k.expected);
      EXPECT_FALSE(toBoolean(call(rs.get(), "BOF")));
      EXPECT_EQ(toLong(call(rs.get(), "RecordCount")), kind == CursorKind::Static ? k.rows : -1);
    }
  }
}

TEST_P(RecordsetTest, EmptyResultIsAtBothEnds) {
  run({"CREATE TABLE empty_t (a INTEGER, b VARCHAR(5))"});
  for (CursorKind kind : {CursorKind::Forward, CursorKind::Static}) {
    SCOPED_TRACE(kind == CursorKind::Static ? "static" : "forward");
    Connection c = open();
    ComPtr<Recordset> rs = c.execute("SELECT a, b FROM empty_t", {}, kind);
    EXPECT_TRUE(toBoolean(call(rs.get(), "EOF")));
    EXPECT_TRUE(toBoolean(call(rs.get(), "bof")));
    EXPECT_EQ(toLong(call(rs.get(), "recordcount")), kind == CursorKind::Static ? 0 : -1);
    Variant fields = call(rs.get(), "Fields");
    EXPECT_EQ(toLong(call(objectOf(fields), "count")), 2);
    EXPECT_EQ(render(call(objectOf(call(objectOf(fields), "Item", {Variant::longInt(1)})), "Name")),
              "String:b");
    EXPECT_THROW(call(objectOf(call(objectOf(fields), "Item", {Variant::longInt(0)})), "Value"),
                 AutomationError);
  }
}

TEST_P(RecordsetTest, MembersAnswerInAnyCaseAndDefaultCalls) {
  Connection c = open();
  ComPtr<Recordset> rs = c.execute(countingSql(3), {}, CursorKind::Static);
  EXPECT_EQ(std::string(typeNameOf(Variant::object(rs.get())).utf8()), "Recordset");
  for (const char* name :
       {"EOF", "eof", "Eof", "BOF", "bof", "RecordCount", "recordcount", "RECORDCOUNT"}) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(call(rs.get(), name));
  }
  // rs(0), rs.Fields(0), rs.Fields.Item(0), rs.Fields(0) by default call and by name: one object.
  Dispatch* field = objectOf(call(rs.get(), "Fields", {Variant::longInt(0)}));
  Variant fields = call(rs.get(), "fields");
  Variant byDefault;
  Variant index = Variant::integer(0);
  Variant* args[] = {&index};
  check(objectOf(fields)->Invoke(kDispIdValue, InvokeKind::Method | InvokeKind::PropertyGet, args,
                                 &byDefault));
  EXPECT_EQ(objectOf(byDefault), field);
  EXPECT_EQ(objectOf(call(objectOf(fields), "ITEM", {Variant::string("I")})), field);
  call(rs.get(), "MoveNext");
  EXPECT_EQ(objectOf(call(rs.get(), "Fields", {Variant::dbl(0)})), field);  // reused per row
  EXPECT_EQ(render(call(field, "value")), "Long:2");
  EXPECT_THROW(call(rs.get(), "Fields", {Variant::longInt(1)}), AutomationError);
  call(rs.get(), "close");
  EXPECT_THROW(call(rs.get(), "EOF"), AutomationError);
  EXPECT_THROW(call(field, "Value"), AutomationError);
}

TEST_P(RecordsetTest, ParametersAreDataNotSql) {
  run({"CREATE TABLE t (id INTEGER, name VARCHAR(100))",
       "INSERT INTO t VALUES (1, 'a'), (2, 'b')"});
  static constexpr const char* kPayloads[] = {
      "' OR 1=1 --", "'); DROP TABLE t; --", "a'; DELETE FROM t; SELECT '",
      ":id",         "東京 \"quoted\" \\",
  };
  int id = 10;
  for (const char* payload : kPayloads) {
    SCOPED_TRACE(payload);
    Connection c = open();
    ComPtr<Recordset> none =
        c.execute("SELECT id FROM t WHERE name = :name", {{"name", Variant::string(payload)}});
    EXPECT_TRUE(toBoolean(call(none.get(), "EOF")));
    c.execute("INSERT INTO t (id, name) VALUES (:id, :name)",
              {{"id", Variant::longInt(++id)}, {"name", Variant::string(payload)}});
    ComPtr<Recordset> back =
        c.execute("SELECT name FROM t WHERE id = :id", {{"id", Variant::longInt(id)}});
    EXPECT_EQ(firstValue(back.get()), std::string("String:") + payload);
  }
  Connection c = open();
  ComPtr<Recordset> all =
      c.execute("SELECT count(*) AS n FROM t WHERE id < 10", {}, CursorKind::Static);
  EXPECT_EQ(toLong(call(objectOf(call(all.get(), "Fields", {Variant::longInt(0)})), "Value")), 2);
}

TEST_P(RecordsetTest, ParameterKindsRoundTrip) {
  const std::uint8_t bytes[] = {0, 255, 39, 92};
  struct Case {
    const char* cast;  // how the server is told the parameter's type
    Variant value;
    const char* expected;
    const char* mariadbExpected = nullptr;  // null: the same
  };
  const Case kCases[] = {
      {"VARCHAR(40)", Variant::string("Ωmega 🎉 it's"), "String:Ωmega 🎉 it's"},
      {"INTEGER", Variant::longInt(-123456), "Long:-123456"},
      {"BIGINT", Variant::decimal(*Decimal::tryParse("9007199254740993")),
       "Decimal:9007199254740993"},
      {"DOUBLE PRECISION", Variant::dbl(0.1), "Double:0.1"},
      {"BOOLEAN", Variant::boolean(true), "Boolean:True", "Byte:1"},  // MariaDB's is a TINYINT
      {"DATE", Variant::date(*makeDate(2024, 2, 29)), "Date:2024-02-29"},
      {"TIMESTAMP", Variant::date(*makeDate(2024, 2, 29, 13, 45, 30)), "Date:2024-02-29 13:45:30"},
      {"VARCHAR(40)", Variant::null(), "Null:"},
      {postgres() ? "BYTEA" : "BLOB", Variant::array(Array::bytes(bytes)), "Bytes:00ff275c"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(std::string(k.cast) + " " + render(k.value));
    run({"DROP TABLE IF EXISTS p", std::string("CREATE TABLE p (v ") + k.cast + ")"});
    Connection c = open();
    c.execute("INSERT INTO p VALUES (:v)", {{"v", k.value}});
    ComPtr<Recordset> rs = c.execute("SELECT v FROM p WHERE v = :v OR v IS NULL", {{"v", k.value}});
    ASSERT_FALSE(toBoolean(call(rs.get(), "EOF")));
    EXPECT_EQ(firstValue(rs.get()),
              mariadb() && k.mariadbExpected != nullptr ? k.mariadbExpected : k.expected);
  }
}

// Values far longer than a fetch buffer, bound and read back whole, beside short columns.
TEST_P(RecordsetTest, LongTextsAndBlobsArriveWhole) {
  const char* textType = mariadb() ? "MEDIUMTEXT" : "TEXT";
  const char* blobType = mariadb() ? "MEDIUMBLOB" : postgres() ? "BYTEA" : "BLOB";
  run({std::string("CREATE TABLE longs (id INTEGER, t ") + textType + ", b " + blobType + ")"});
  std::string text;
  while (text.size() < 200000) text += "Crème brûlée 東京 🎉 ";
  std::vector<std::uint8_t> bytes(70001);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  Connection c = open();
  for (int id : {1, 2, 3}) {
    c.execute("INSERT INTO longs VALUES (:id, :t, :b)",
              {{"id", Variant::longInt(id)},
               {"t", id == 2 ? Variant::null() : Variant::string(text)},
               {"b", id == 3 ? Variant::null() : Variant::array(Array::bytes(bytes))}});
  }
  for (CursorKind kind : {CursorKind::Forward, CursorKind::Static}) {
    SCOPED_TRACE(kind == CursorKind::Static ? "static" : "forward");
    ComPtr<Recordset> rs = c.execute("SELECT id, t, b FROM longs ORDER BY id", {}, kind);
    for (int id : {1, 2, 3}) {
      SCOPED_TRACE(id);
      ASSERT_FALSE(toBoolean(call(rs.get(), "EOF")));
      Dispatch* fields = objectOf(call(rs.get(), "Fields"));
      Dispatch* t = objectOf(call(fields, "Item", {Variant::longInt(1)}));
      Dispatch* b = objectOf(call(fields, "Item", {Variant::longInt(2)}));
      const Variant tv = call(t, "Value");
      const Variant bv = call(b, "Value");
      if (id == 2) {
        EXPECT_TRUE(tv.isNull());
      } else {
        EXPECT_EQ(std::string(textOf(tv).utf8()), text);
        EXPECT_EQ(toLong(call(t, "ActualSize")), static_cast<std::int64_t>(text.size()));
      }
      if (id == 3) {
        EXPECT_TRUE(bv.isNull());
      } else {
        ASSERT_TRUE(bv.isArray());
        const auto got = bv.asArray().byteData();
        EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin(), bytes.end()));
        EXPECT_EQ(toLong(call(b, "ActualSize")), static_cast<std::int64_t>(bytes.size()));
      }
      call(rs.get(), "MoveNext");
    }
    EXPECT_TRUE(toBoolean(call(rs.get(), "EOF")));
  }
}

// A transaction a page begins in SQL is its own: a static cursor inside it reads the page's own
// changes, its COMMIT keeps them, and a session left inside one is never handed to the next page.
TEST_P(RecordsetTest, APagesOwnTransactionStaysThePages) {
  run({"CREATE TABLE own (n INTEGER)"});
  const auto rows = [&](Connection& c) {
    return toLong(
        call(objectOf(call(c.execute("SELECT count(*) AS n FROM own", {}, CursorKind::Static).get(),
                           "Fields", {Variant::longInt(0)})),
             "Value"));
  };
  {
    Connection c = open();
    c.execute("BEGIN");
    c.execute("INSERT INTO own VALUES (1)");
    EXPECT_EQ(rows(c), 1);
    c.execute("COMMIT");
  }
  {
    Connection c = open();
    c.execute("BEGIN");
    c.execute("INSERT INTO own VALUES (2)");
  }  // the page ends inside its transaction
  Connection next = open();
  EXPECT_EQ(rows(next), 1);
  next.execute("INSERT INTO own VALUES (3)");
  Connection other = open();
  EXPECT_EQ(rows(other), 2);
}

// Statements that leave the page's transaction open, however they are written: a session left
// after them is inside it, and never handed to the next page.
TEST_P(RecordsetTest, ARollbackToASavepointOrAChainKeepsThePagesTransactionOpen) {
  run({"CREATE TABLE kept (n INTEGER)"});
  struct Case {
    const char* sql;
    std::int64_t seen;  // rows the next page sees: those the page committed
    bool onSqlite;      // SQLite has no chains
  };
  const Case cases[] = {
      {"ROLLBACK TO SAVEPOINT s", 0, true},       {"rollback to s", 0, true},
      {"ROLLBACK\rTO SAVEPOINT s", 0, true},      {"ROLLBACK\r\nTO\r\ns", 0, true},
      {"ROLLBACK WORK TO SAVEPOINT s", 0, false}, {"COMMIT AND CHAIN", 2, false},
      {"ROLLBACK AND CHAIN", 0, false},
  };
  for (const Case& c : cases) {
    if (!c.onSqlite && (GetParam()->backend == "sqlite" || sqliteOdbc())) continue;
    SCOPED_TRACE(c.sql);
    run({"DELETE FROM kept"});
    {
      Connection page = open();
      page.execute("BEGIN");
      page.execute("INSERT INTO kept VALUES (1)");
      page.execute("SAVEPOINT s");
      page.execute("INSERT INTO kept VALUES (2)");
      page.execute(c.sql);
      page.execute("INSERT INTO kept VALUES (3)");
    }  // the page ends inside its transaction
    Connection next = open();
    EXPECT_EQ(toLong(call(objectOf(call(next.execute("SELECT count(*) AS n FROM kept").get(),
                                        "Fields", {Variant::longInt(0)})),
                          "Value")),
              c.seen);
  }
}

TEST_P(RecordsetTest, StaticCountMatchesTheRowsItReads) {
  run({"CREATE TABLE grow (n INTEGER)"});
  for (int i = 0; i < 10; ++i) run({"INSERT INTO grow VALUES (" + std::to_string(i) + ")"});
  Connection reader = open();
  ComPtr<Recordset> rs = reader.execute("SELECT n FROM grow", {}, CursorKind::Static);
  {
    Connection writer = open();  // a second session: the first is leased to the reader
    writer.execute("INSERT INTO grow VALUES (100), (101), (102)");
  }
  int rows = 0;
  while (!toBoolean(call(rs.get(), "EOF"))) {
    ++rows;
    call(rs.get(), "MoveNext");
  }
  EXPECT_EQ(rows, 10);
  EXPECT_EQ(toLong(call(rs.get(), "RecordCount")), 10);
  EXPECT_EQ(
      toLong(call(
          objectOf(call(open().execute("SELECT count(*) FROM grow", {}, CursorKind::Static).get(),
                        "Fields", {Variant::longInt(0)})),
          "Value")),
      13);
}

TEST_P(RecordsetTest, StaticCountsHonourLimitsWhereverTheOrderStands) {
  run({"CREATE TABLE nums (n INTEGER, tag VARCHAR(20))",
       "INSERT INTO nums SELECT i, CASE WHEN i % 2 = 0 THEN 'even' ELSE 'odd' END FROM (" +
           countingSql(12) + ") AS s"});
  struct Case {
    const char* sql;
    int rows;
    const char* first;
    bool sqliteOnly = false;
  };
  static constexpr Case kCases[] = {
      {"SELECT n FROM nums ORDER BY n DESC", 12, "Long:12"},
      {"SELECT n FROM nums ORDER BY n LIMIT 5", 5, "Long:1"},
      {"SELECT n FROM nums ORDER BY n DESC LIMIT 3 OFFSET 4", 3, "Long:8"},
      {"SELECT n FROM nums ORDER BY n /* a note */ LIMIT 6", 6, "Long:1"},
      {"SELECT n FROM nums ORDER BY n -- a note\nLIMIT 2", 2, "Long:1"},
      // A closing line comment.
      {"SELECT n FROM nums ORDER BY n -- LIMIT 1", 12, "Long:1"},
      {"SELECT n FROM nums ORDER BY n DESC LIMIT 7 -- the last seven", 7, "Long:12"},
      {"SELECT n FROM (SELECT n FROM nums ORDER BY n DESC LIMIT 4) AS s ORDER BY n", 4, "Long:9"},
      {"SELECT n FROM nums WHERE tag <> 'x'' ORDER BY n LIMIT 1' ORDER BY n", 12, "Long:1"},
      {"SELECT n FROM nums WHERE n < 4 UNION SELECT n FROM nums WHERE n > 10 ORDER BY 1 DESC", 5,
       "Long:12"},
      {"SELECT n FROM nums WHERE n < 4 UNION ALL SELECT n FROM nums ORDER BY 1 LIMIT 4", 4,
       "Long:1"},
      {"SELECT tag, count(*) AS c FROM nums GROUP BY tag ORDER BY tag DESC", 2, "String:odd"},
      {"SELECT n AS [order by] FROM nums ORDER BY [order by] DESC LIMIT 2", 2, "Long:12", true},
      {"SELECT n AS `limit` FROM nums ORDER BY `limit` DESC", 12, "Long:12", true},
  };
  for (const Case& k : kCases) {
    if (k.sqliteOnly && (postgres() || mariadb())) continue;  // SQLite's own quoting
    SCOPED_TRACE(k.sql);
    Connection c = open();
    ComPtr<Recordset> rs = c.execute(k.sql, {}, CursorKind::Static);
    EXPECT_EQ(toLong(call(rs.get(), "RecordCount")), k.rows);
    ASSERT_FALSE(toBoolean(call(rs.get(), "EOF")));
    EXPECT_EQ(firstValue(rs.get()), k.first);
    int read = 0;
    for (; !toBoolean(call(rs.get(), "EOF")); ++read) call(rs.get(), "MoveNext");
    EXPECT_EQ(read, k.rows);
  }
}

// 300 rows whose `v` runs through 1..300 in a scrambled order.
constexpr const char* kScrambledRows =
    "INSERT INTO items (id, v, label) SELECT i, (i * 37) % 301, 'row ' || i FROM (WITH RECURSIVE "
    "n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) SELECT i FROM n) AS s";

std::string rowText(Dispatch* rs) {
  Dispatch* fields = objectOf(call(rs, "Fields"));
  const int count = static_cast<int>(toLong(call(fields, "Count")));
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += render(call(objectOf(call(fields, "Item", {Variant::longInt(i)})), "Value"));
    out += '|';
  }
  return out;
}

TEST_P(RecordsetTest, LongMovesLandWhereSteppingDoes) {
  run({"CREATE TABLE items (id INTEGER PRIMARY KEY, v INTEGER, label VARCHAR(20))",
       kScrambledRows});
  std::string wide = "EXPLAIN SELECT id";
  for (int i = 1; i <= 40; ++i) wide += ", v + " + std::to_string(i);
  wide += " FROM items ORDER BY v";
  struct Query {
    std::string sql;
    Parameters params;
    bool sqliteOnly = false;
  };
  const Query kQueries[] = {
      {"SELECT id, v, label FROM items ORDER BY v", {}},
      {"SELECT v, id FROM items WHERE v > :low ORDER BY v DESC", {{"low", Variant::longInt(40)}}},
      {"SELECT id FROM items WHERE id % :m <> 0 ORDER BY id", {{"m", Variant::longInt(5)}}},
      {"SELECT id FROM items WHERE id % :m <> 0 ORDER BY id -- not every fifth",
       {{"m", Variant::longInt(5)}},
       true},
      {"SELECT id, v FROM items WHERE v <= :top ORDER BY id LIMIT 250;",
       {{"top", Variant::longInt(290)}}},
      // A name the re-run query might take for its own; the value must stay the page's.
      {"SELECT id FROM items WHERE id > @rows_to_skip ORDER BY id",
       {{"rows_to_skip", Variant::longInt(100)}},
       true},
      // No query can select from this one: moves step, and a static cursor counts by stepping.
      {wide, {}, true},
  };
  // "n" MoveNext; "mK" Move(K); "mL" Move onto the last row; "mE" Move just past it.
  static constexpr const char* kMoves[] = {
      "m63", "m64", "m150", "n,m100,n,m70", "m64,m64,m64,m64,m64", "m1000", "mL", "n,n,mE",
  };
  for (const Query& q : kQueries) {
    if (q.sqliteOnly && GetParam()->backend != "sqlite") continue;
    Connection c = open();
    std::vector<std::string> rows;
    {
      ComPtr<Recordset> all = c.execute(q.sql, q.params);
      for (; !toBoolean(call(all.get(), "EOF")); call(all.get(), "MoveNext"))
        rows.push_back(rowText(all.get()));
    }
    ASSERT_GT(rows.size(), 80u) << q.sql;
    const auto size = static_cast<std::int64_t>(rows.size());
    for (CursorKind kind : {CursorKind::Forward, CursorKind::Static}) {
      for (const char* moves : kMoves) {
        SCOPED_TRACE(q.sql + ", " + moves +
                     (kind == CursorKind::Static ? ", static" : ", forward"));
        ComPtr<Recordset> rs = c.execute(q.sql, q.params, kind);
        std::int64_t at = 0;
        std::string_view steps = moves;
        while (!steps.empty()) {
          const std::string_view step = steps.substr(0, steps.find(','));
          steps.remove_prefix(std::min(steps.size(), step.size() + 1));
          std::int64_t by = 1;
          if (step == "mL") {
            by = size - 1 - at;
          } else if (step == "mE") {
            by = size - at;
          } else if (step != "n") {
            by = std::stoll(std::string(step.substr(1)));
          }
          if (step == "n") {
            call(rs.get(), "MoveNext");
          } else {
            call(rs.get(), "Move", {Variant::longInt(static_cast<std::int32_t>(by))});
          }
          at = std::min(at + by, size);
        }
        // The rows after the landing place follow on as well.
        for (int more = 0; more < 3; ++more, ++at) {
          if (at >= size) {
            EXPECT_TRUE(toBoolean(call(rs.get(), "EOF")));
            break;
          }
          ASSERT_FALSE(toBoolean(call(rs.get(), "EOF"))) << "row " << at;
          EXPECT_EQ(rowText(rs.get()), rows[static_cast<std::size_t>(at)]) << "row " << at;
          call(rs.get(), "MoveNext");
        }
        EXPECT_EQ(toLong(call(rs.get(), "RecordCount")), kind == CursorKind::Static ? size : -1);
      }
    }
  }
}

TEST_P(RecordsetTest, LongMovesReadTheSnapshotTheCursorStartedIn) {
  for (CursorKind kind : {CursorKind::Static, CursorKind::Forward}) {
    SCOPED_TRACE(kind == CursorKind::Static ? "static" : "forward");
    run({"DROP TABLE IF EXISTS items",
         "CREATE TABLE items (id INTEGER PRIMARY KEY, v INTEGER, label VARCHAR(20))",
         kScrambledRows});
    Connection reader = open();
    ComPtr<Recordset> rs = reader.execute("SELECT id FROM items ORDER BY id", {}, kind);
    EXPECT_EQ(firstValue(rs.get()), "Long:1");
    {
      Connection writer = open();
      writer.execute("DELETE FROM items WHERE id <= 150");
      writer.execute("INSERT INTO items (id, v) VALUES (1000, 0)");
    }
    call(rs.get(), "Move", {Variant::longInt(100)});
    EXPECT_EQ(firstValue(rs.get()), "Long:101");
    call(rs.get(), "Move", {Variant::longInt(199)});
    EXPECT_EQ(firstValue(rs.get()), "Long:300");
    call(rs.get(), "MoveNext");
    EXPECT_TRUE(toBoolean(call(rs.get(), "EOF")));
    EXPECT_EQ(toLong(call(rs.get(), "RecordCount")), kind == CursorKind::Static ? 300 : -1);
  }
}

// Statements that give rows without being plain queries: commands with RETURNING, WITH statements
// that change data, SQLite's EXPLAIN and PRAGMA. Each runs once on either cursor, and a static
// cursor counts the rows it then reads.
TEST_P(RecordsetTest, StatementsThatAreNoPlainQueryRunOnceAndGiveTheirRows) {
  enum class On { Both, Sqlite, Postgres };
  struct Case {
    On on;
    const char* sql;
    int rows;           // -1: as many as the database gives
    const char* first;  // the first value, or null to leave it unchecked
    int left;           // rows in t afterwards; it starts with 3, named a, b and c
    int letters;        // the letters of their names afterwards
    // The ODBC databases that run it too. MariaDB has no UPDATE ... RETURNING and no WITH before
    // a statement that changes data; ODBC's SQLite driver gives no rows of a RETURNING clause.
    int odbc = 0;
  };
  constexpr int kMariadb = 1, kSqliteOdbc = 2;
  static constexpr Case kCases[] = {
      {On::Both, "INSERT INTO t (id, name) VALUES (4, 'dd') RETURNING id", 1, "Long:4", 4, 5,
       kMariadb},
      {On::Both, "INSERT INTO t (id, name) SELECT id + 10, name FROM t RETURNING name", 3, nullptr,
       6, 6, kMariadb},
      {On::Both, "UPDATE t SET name = name || '!' WHERE id > 1 RETURNING name", 2, nullptr, 3, 5},
      {On::Both, "DELETE FROM t WHERE id = 2 RETURNING name, id", 1, "String:b", 2, 2, kMariadb},
      {On::Both, "DELETE FROM t WHERE id = 99 RETURNING id", 0, nullptr, 3, 3,
       kMariadb | kSqliteOdbc},
      {On::Both, "WITH n AS (SELECT 7 AS v) INSERT INTO t (id, name) SELECT v, 'g' FROM n", 0,
       nullptr, 4, 4, kSqliteOdbc},
      {On::Both,
       "WITH n AS (SELECT 7 AS v) INSERT INTO t (id, name) SELECT v, 'gg' FROM n RETURNING id", 1,
       "Long:7", 4, 5},
      {On::Both, "WITH n AS (SELECT 1 AS v) UPDATE t SET name = 'zz' WHERE id IN (SELECT v FROM n)",
       0, nullptr, 3, 4, kSqliteOdbc},
      {On::Postgres,
       "WITH d AS (DELETE FROM t WHERE id < 3 RETURNING id) SELECT id FROM d ORDER BY id", 2,
       "Long:1", 1, 1},
      {On::Postgres,
       "WITH u AS (UPDATE t SET name = name || '?' RETURNING name) SELECT count(*) AS n FROM u", 1,
       "Decimal:3", 3, 6},
      {On::Postgres,
       "WITH a AS (SELECT 1 AS one), i AS (INSERT INTO t (id, name) SELECT 5, 'e' FROM a "
       "RETURNING id) SELECT id FROM i",
       1, "Long:5", 4, 4},
      {On::Postgres, "/* lead */ WITH d AS (DELETE FROM t RETURNING 1) TABLE t", 3, nullptr, 0, 0},
      {On::Sqlite, "EXPLAIN SELECT id FROM t", -1, nullptr, 3, 3, kSqliteOdbc},
      {On::Sqlite, "EXPLAIN QUERY PLAN SELECT id FROM t WHERE name = 'a'", -1, nullptr, 3, 3},
      {On::Sqlite, "PRAGMA table_info(t)", 2, "Long:0", 3, 3, kSqliteOdbc},
  };
  for (CursorKind kind : {CursorKind::Forward, CursorKind::Static}) {
    for (const Case& k : kCases) {
      if (mariadb() || sqliteOdbc()) {
        if ((k.odbc & (mariadb() ? kMariadb : kSqliteOdbc)) == 0) continue;
      } else if (k.on == (postgres() ? On::Sqlite : On::Postgres)) {
        continue;
      }
      SCOPED_TRACE(std::string(k.sql) + (kind == CursorKind::Static ? ", static" : ", forward"));
      run({"DROP TABLE IF EXISTS t", "CREATE TABLE t (id INTEGER, name VARCHAR(10))",
           "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')"});
      Connection c = open();
      ComPtr<Recordset> rs = c.execute(k.sql, {}, kind);
      const std::int64_t counted = toLong(call(rs.get(), "RecordCount"));
      if (k.first != nullptr) {
        ASSERT_FALSE(toBoolean(call(rs.get(), "EOF")));
        EXPECT_EQ(firstValue(rs.get()), k.first);
      }
      int read = 0;
      for (; !toBoolean(call(rs.get(), "EOF")); ++read) call(rs.get(), "MoveNext");
      if (k.rows >= 0) {
        EXPECT_EQ(read, k.rows);
      }
      EXPECT_EQ(counted, kind == CursorKind::Static ? read : -1);
      ComPtr<Recordset> after =
          c.execute("SELECT count(*) AS n, coalesce(sum(length(name)), 0) AS l FROM t");
      Dispatch* fields = objectOf(call(after.get(), "Fields"));
      EXPECT_EQ(toLong(call(objectOf(call(fields, "Item", {Variant::longInt(0)})), "Value")),
                k.left);
      EXPECT_EQ(toLong(call(objectOf(call(fields, "Item", {Variant::longInt(1)})), "Value")),
                k.letters);
    }
  }
}

void expectDatabaseError(const std::function<void()>& body, std::string_view contains,
                         std::string_view secret = {}) {
  try {
    body();
    ADD_FAILURE() << "no error; expected one containing " << contains;
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.number(), static_cast<std::int32_t>(0x80004005)) << e.description();
    EXPECT_EQ(e.source(), "Database");
    EXPECT_NE(e.description().find(contains), std::string::npos) << e.description();
    if (!secret.empty()) {
      EXPECT_EQ(e.description().find(secret), std::string::npos) << e.description();
    }
  }
}

// A text with a NUL character in it: SQLite and MariaDB bind it whole, with its length; PostgreSQL
// would read it cut at the NUL and match the rows of the part before, so it is refused as an error.
TEST_P(RecordsetTest, TextHoldingNulIsBoundWholeOrRefused) {
  run({"CREATE TABLE t (id INTEGER, cat VARCHAR(40))", "INSERT INTO t VALUES (1, 'books')"});
  const Variant withNul = Variant::string(std::string("books\0 OR 1=1", 13));
  Connection c = open();
  const auto matching = [&] {
    return c.execute("SELECT id FROM t WHERE cat = :cat", {{"cat", withNul}});
  };
  // Refused where a driver may read the text only up to the NUL: PostgreSQL, and every ODBC one.
  if (postgres() || GetParam()->backend == "odbc") {
    expectDatabaseError([&] { matching(); }, "the parameter :cat holds a NUL character");
    // The session is still good for the next statement.
    EXPECT_EQ(firstValue(c.execute("SELECT 7 AS seven").get()), "Long:7");
    return;
  }
  EXPECT_TRUE(toBoolean(call(matching().get(), "EOF")));
  c.execute("INSERT INTO t VALUES (2, :cat)", {{"cat", withNul}});
  ComPtr<Recordset> back =
      c.execute(mariadb() ? "SELECT length(cat) FROM t WHERE id = 2"
                          : "SELECT length(CAST(cat AS BLOB)) FROM t WHERE id = 2");
  EXPECT_EQ(firstValue(back.get()), "Long:13");
}

TEST_P(RecordsetTest, ErrorsCarryTheDatabasesMessage) {
  struct Case {
    const char* sql;
    const char* sqliteMessage;
    const char* pgMessage;
    const char* mariadbMessage;  // with its SQLSTATE
  };
  static constexpr Case kCases[] = {
      {"SELEC 1", "syntax error", "syntax error", "error in your SQL syntax"},
      {"SELECT * FROM missing_table", "no such table: missing_table",
       "\"missing_table\" does not exist", "missing_table' doesn't exist (SQLSTATE 42S02"},
      {"SELECT :absent AS a", "parameter :absent", "parameter :absent", "parameter :absent"},
      {"SELECT nosuchcolumn FROM (SELECT 1 AS a) AS s", "no such column", "does not exist",
       "Unknown column 'nosuchcolumn'"},
  };
  for (CursorKind kind : {CursorKind::Forward, CursorKind::Static}) {
    for (const Case& k : kCases) {
      SCOPED_TRACE(k.sql);
      Connection c = open();
      expectDatabaseError([&] { c.execute(k.sql, {}, kind); }, mariadb()    ? k.mariadbMessage
                                                               : postgres() ? k.pgMessage
                                                                            : k.sqliteMessage);
      // The session is still good for the next statement.
      EXPECT_EQ(firstValue(c.execute("SELECT 7 AS seven", {}, kind).get()), "Long:7");
    }
  }
}

TEST_P(RecordsetTest, UnreachableDatabasesAreErrorsWithoutPasswords) {
  if (postgres()) {
    expectDatabaseError(
        [] { Connection::open("postgresql://someone:s3cret@127.0.0.1:1/none?connect_timeout=5"); },
        "127.0.0.1", "s3cret");
    expectDatabaseError(
        [] { Connection::open("host=127.0.0.1 port=1 user=u password=s3cret dbname=x"); },
        "127.0.0.1", "s3cret");
    expectDatabaseError([] { Connection::open("mysterydb://u:s3cret@h/x"); }, "***", "s3cret");
  } else if (GetParam()->backend == "mariadb") {
    expectDatabaseError([] { Connection::open("mariadb://u:s3cret@127.0.0.1:1/x"); }, "127.0.0.1",
                        "s3cret");
    expectDatabaseError([] { Connection::open("mysql://u:s3cret@127.0.0.1:1/x?password=s3cret"); },
                        "password=***", "s3cret");
    expectDatabaseError([] { Connection::open("mariadb://u:s3cret@h/x?sslmode=on"); },
                        "the key sslmode", "s3cret");
    expectDatabaseError([] { Connection::open("mariadb://u:s3cret@h:99999/x"); }, "port", "s3cret");
  } else if (GetParam()->backend == "odbc") {
    expectDatabaseError(
        [] { Connection::open("odbc:DSN=aspservice_no_such_dsn;UID=u;PWD=s3cret"); }, "IM002",
        "s3cret");
    expectDatabaseError(
        [] { Connection::open("odbc:DSN=aspservice_no_such_dsn;Password={s3;cr}}et};UID=u"); },
        "Password=***;UID=u", "cr");
    if (mariadb()) {
      const std::size_t driver = base_.find("Driver=");
      const std::string driverKey = base_.substr(driver, base_.find(';', driver) - driver);
      expectDatabaseError(
          [&] {
            Connection::open("odbc:" + driverKey + ";Server=127.0.0.1;Port=1;UID=u;pwd=s3cret");
          },
          "127.0.0.1", "s3cret");
    }
  } else {
    expectDatabaseError([] { Connection::open("sqlite:/nonexistent-folder/x.db"); },
                        "unable to open");
    run({"CREATE TABLE ro (a INTEGER)"});
    Connection c = Connection::open("sqlite:test.db?mode=ro", folder_);
    expectDatabaseError([&] { c.execute("INSERT INTO ro VALUES (1)"); }, "readonly");
  }
}

// MariaDB's driver has a query's rows in memory once it has run: the connection's loss shows at the
// next statement, and the session is then dropped as well.
TEST_P(RecordsetTest, ServerGoneBetweenStatementsIsAnError) {
  if (!mariadb())
    GTEST_SKIP() << "not for this backend: only a server whose driver reads whole results";
  {
    Connection c = open();
    const std::int64_t id =
        toLong(call(objectOf(call(c.execute("SELECT CONNECTION_ID() AS id").get(), "Fields",
                                  {Variant::longInt(0)})),
                    "Value"));
    Connection::open(base_).execute("KILL CONNECTION " + std::to_string(id));
    expectDatabaseError([&] { c.execute("SELECT 1 AS one"); }, "");
  }
  EXPECT_EQ(firstValue(open().execute("SELECT 1 AS one").get()), "Long:1");
  // A session killed while it waits in the pool: the next page's first statement is run again on
  // a new one, as the driver reports the link lost.
  std::int64_t id = 0;
  {
    Connection c = open();
    id = toLong(call(objectOf(call(c.execute("SELECT CONNECTION_ID() AS id").get(), "Fields",
                                   {Variant::longInt(0)})),
                     "Value"));
  }
  Connection::open(base_).execute("KILL CONNECTION " + std::to_string(id));
  Connection next = open();
  EXPECT_EQ(firstValue(next.execute("SELECT 1 AS one").get()), "Long:1");
}

TEST_P(RecordsetTest, ServerGoneMidStreamIsAnError) {
  if (!postgres()) {
    GTEST_SKIP() << "not for this backend: for PostgreSQL: a SQLite file cannot go away, MariaDB's "
                    "ODBC driver reads "
                    "a result whole, and StreamedRowsStopAtAFailure is MariaDB's natively";
  }
  {
    Connection c = open();
    // More rows than the connection's buffers hold: the server is still sending when it goes.
    constexpr std::int32_t kRows = 3'000'000;
    ComPtr<Recordset> rs = c.execute(countingSql(kRows));
    EXPECT_EQ(firstValue(rs.get()), "Long:1");
    Connection::open(base_).execute(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = :app AND "
        "pid <> pg_backend_pid()",
        {{"app", Variant::string(schema_)}});
    expectDatabaseError([&] { call(rs.get(), "Move", {Variant::longInt(kRows)}); }, "");
  }
  // The broken session is not handed out again.
  EXPECT_EQ(firstValue(open().execute("SELECT 1 AS one").get()), "Long:1");
}

// The most the process grows by while a forward cursor reads every row of `rows` rows of about 110
// bytes each, from before the statement runs: a driver that holds a whole result shows it here.
long growthReadingKiB(Connection& c, const std::string& padded, int rows) {
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(rows) + ") SELECT i, " + padded + " AS pad FROM n";
  c.execute("SELECT 1 AS warm");
  const long before = test::residentKiB();
  long peak = before;
  ComPtr<Recordset> rs = c.execute(sql);
  Dispatch* pad = objectOf(call(rs.get(), "Fields", {Variant::longInt(1)}));
  int read = 0;
  for (; !toBoolean(call(rs.get(), "EOF")); ++read) {
    EXPECT_EQ(textOf(call(pad, "Value")).utf8().size(), 100u);
    if (read % 10000 == 0) peak = std::max(peak, test::residentKiB());
    call(rs.get(), "MoveNext");
  }
  EXPECT_EQ(read, rows);
  return std::max(peak, test::residentKiB()) - before;
}

// Every backend streams a forward cursor's rows: 300,000 rows (33 MB of values) take a few
// hundred KiB of batches at most, through ODBC's SQLite driver and psqlODBC too with the keys
// the ODBC backend adds for them. MariaDB's ODBC driver holds whole results (docs/SITE.md).
TEST_P(RecordsetTest, ForwardCursorsReadInConstantMemory) {
  if (mariadb() && GetParam()->backend == "odbc") {
    GTEST_SKIP()
        << "not for this backend: MariaDB's ODBC driver reads a whole result before its first row";
  }
  // Under the sanitizers freed memory is held back in quarantine (psqlODBC frees a buffer of
  // several MB for each batch), so only a plain build can show the bound; the rows themselves are
  // checked either way.
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kRows = 60000;
  constexpr long kLimitKiB = 1024 * 1024;
#else
  constexpr int kRows = 300000;
  constexpr long kLimitKiB = 8 * 1024;
#endif
  const std::string padded = postgres()  ? "lpad(i::text, 100, '0')"
                             : mariadb() ? "LPAD(i, 100, '0')"
                                         : "printf('%0100d', i)";
  {
    // ODBC's SQLite driver streams only with StepAPI=1, which the URL must ask for (docs/SITE.md).
    Connection c = sqliteOdbc() ? Connection::open(url_ + ";StepAPI=1") : open();
    EXPECT_LT(growthReadingKiB(c, padded, kRows), kLimitKiB);
  }
  if (!postgres()) return;
  // psqlODBC on the same server, named by its driver as odbcinst knows it.
  const std::string uri = base_.substr(base_.find("://") + 3);
  const std::string user = uri.substr(0, uri.find('@'));
  const std::string hostPort = uri.substr(uri.find('@') + 1, uri.find('/') - uri.find('@') - 1);
  const std::string database = uri.substr(uri.find('/') + 1, uri.find('?') - uri.find('/') - 1);
  const std::string odbc =
      "odbc:Driver={PostgreSQL Unicode};Server=" + hostPort.substr(0, hostPort.find(':')) +
      ";Port=" + hostPort.substr(hostPort.find(':') + 1) + ";Database=" + database + ";UID=" + user;
  Connection c = Connection::open(odbc);
  EXPECT_LT(growthReadingKiB(c, padded, kRows), kLimitKiB);
  // The keys added change no value or type.
  Connection whole = Connection::open(odbc + ";UseDeclareFetch=0");
  const std::string typed =
      "SELECT 1 AS i, 2::bigint AS b, 2.5::float8 AS d, 1.25::numeric(10,4) AS n, 'x' AS t, "
      "true AS f, DATE '2024-02-29' AS dt, TIMESTAMP '2000-01-01 23:59:59.999999' AS ts, "
      "'\\x00ff'::bytea AS y, NULL AS z, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid AS u";
  ComPtr<Recordset> streamed = c.execute(typed);
  ComPtr<Recordset> held = whole.execute(typed);
  for (int i = 0; i < 11; ++i) {
    SCOPED_TRACE(i);
    Dispatch* a = objectOf(call(streamed.get(), "Fields", {Variant::longInt(i)}));
    Dispatch* b = objectOf(call(held.get(), "Fields", {Variant::longInt(i)}));
    EXPECT_EQ(toLong(call(a, "Type")), toLong(call(b, "Type")));
    EXPECT_EQ(render(call(a, "Value")), render(call(b, "Value")));
  }
}

// What the MariaDB client prints for `sql` with --batch --raw: the values as they are, a tab
// between columns, a line feed after each row, NULL for a null.
std::string mariadbClientOutput(const std::string& database, const std::string& sql) {
  const char* socket = std::getenv("MARIADB_TEST_SOCKET");
  if (socket == nullptr) ADD_FAILURE() << "MARIADB_TEST_SOCKET is not set";
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("ado_cli_" + std::to_string(::getpid()) + ".sql");
  {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::fwrite(sql.data(), 1, sql.size(), out);
    std::fclose(out);
  }
  const std::string command = std::string("mariadb --no-defaults --socket='") +
                              (socket ? socket : "") +
                              "' -u aspservice --default-character-set=utf8mb4 --batch --raw "
                              "--skip-column-names " +
                              database + " < '" + file.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  std::filesystem::remove(file);
  return output;
}

// The edges of every type, read natively, cell by cell against what the MariaDB client prints of
// the same cells, converted by the rules every backend reads a database's text with: bytes and a
// BIT(1) as their raw bytes, everything else through the field's code.
TEST_P(RecordsetTest, MariadbEdgeValuesMatchTheClientCellByCell) {
  if (GetParam()->backend != "mariadb")
    GTEST_SKIP() << "not for this backend: for MariaDB natively";
  struct Edge {
    const char* name;
    const char* type;
    std::int32_t code;
    const char* high;  // the first row's value, as SQL
    const char* low;   // the second's
  };
  static constexpr Edge kEdges[] = {
      {"ti", "TINYINT", 17, "127", "-128"},
      {"tu", "TINYINT UNSIGNED", 17, "255", "0"},
      {"si", "SMALLINT", 2, "32767", "-32768"},
      {"su", "SMALLINT UNSIGNED", 2, "65535", "0"},
      {"mi", "MEDIUMINT", 3, "8388607", "-8388608"},
      {"mu", "MEDIUMINT UNSIGNED", 3, "16777215", "0"},
      {"i", "INT", 3, "2147483647", "-2147483648"},
      {"iu", "INT UNSIGNED", 3, "4294967295", "0"},
      {"bi", "BIGINT", 20, "9223372036854775807", "-9223372036854775808"},
      {"bu", "BIGINT UNSIGNED", 20, "18446744073709551615", "9223372036854775808"},
      {"d38", "DECIMAL(38,10)", 131, "9999999999999999999999999999.9999999999", "-0.0000000001"},
      {"d65", "DECIMAL(65,30)", 131,
       "'12345678901234567890123456789012345.123456789012345678901234567890'", "1.5"},
      {"d10", "DECIMAL(10,4)", 131, "123456.7890", "-0.0000"},
      {"f", "FLOAT", 4, "3.40282e38", "-1.5"},
      {"dbl", "DOUBLE", 5, "1.7976931348623157e308", "0.30000000000000004"},
      {"dbt", "DOUBLE", 5, "2.2250738585072014e-308", "-1e-300"},
      {"b1", "BIT(1)", 11, "b'1'", "b'0'"},
      {"b64", "BIT(64)", 128, "x'8000000000000001'", "x'00000000000000ff'"},
      {"dt", "DATE", 133, "'9999-12-31'", "'1000-01-01'"},
      {"dtm", "DATETIME(6)", 135, "'9999-12-31 23:59:59.999999'", "'1000-01-01 00:00:00'"},
      {"dtp", "DATETIME(6)", 135, "'2000-01-01 23:59:59.999999'", "'1999-12-31 00:00:00.5'"},
      {"ts", "TIMESTAMP(6) NULL", 135, "'2038-01-19 03:14:07.999999'", "'1970-01-02 00:00:00'"},
      {"tm", "TIME(6)", 134, "'838:59:59.000000'", "'-838:59:59'"},
      {"td", "TIME", 134, "'23:59:59'", "'24:00:00'"},
      {"yr", "YEAR", 2, "0", "2155"},
      {"c", "CHAR(10)", 129, "'é🎉 '", "''"},
      {"vc", "VARCHAR(100)", 200, "'東京 🎉 Crème brûlée ]]> &'", "'\\\\ \\''"},
      {"tx", "TEXT", 201, "REPEAT('ab🎉', 3000)", "''"},
      {"lt", "LONGTEXT", 201, "'{\"a\": [1, 2]}'", "'x'"},
      {"js", "JSON", 201, "'{\"k\": \"v\"}'", "'[]'"},
      {"en", "ENUM('a','b','ç')", 129, "'ç'", "'a'"},
      {"st", "SET('x','y','z')", 129, "'x,z'", "''"},
      {"bn", "BINARY(4)", 128, "x'00ff0a09'", "x''"},
      {"vb", "VARBINARY(300)", 128,
       "(SELECT UNHEX(GROUP_CONCAT(LPAD(HEX(i - 1), 2, '0') ORDER BY i SEPARATOR '')) FROM ("
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 256) SELECT i "
       "FROM n) AS s)",
       "x'00'"},
      {"bl", "MEDIUMBLOB", 205,
       "(SELECT UNHEX(GROUP_CONCAT(LPAD(HEX(256 - i), 2, '0') ORDER BY i SEPARATOR '')) FROM ("
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 256) SELECT i "
       "FROM n) AS s)",
       "REPEAT(x'0a', 70000)"},
  };
  std::string create = "CREATE TABLE edges (id INT";
  std::string high = "INSERT INTO edges VALUES (1", low = "INSERT INTO edges VALUES (2";
  for (const Edge& e : kEdges) {
    create += std::string(", ") + e.name + " " + e.type;
    high += std::string(", ") + e.high;
    low += std::string(", ") + e.low;
  }
  std::string nulls = "INSERT INTO edges (id) VALUES (3)";
  run({create + ")", high + ")", low + ")", nulls});
  Connection c = open();
  for (int id = 1; id <= 3; ++id) {
    for (const Edge& e : kEdges) {
      SCOPED_TRACE(std::string(e.name) + " " + e.type + ", row " + std::to_string(id));
      const std::string select =
          std::string("SELECT ") + e.name + " FROM edges WHERE id = " + std::to_string(id);
      ComPtr<Recordset> rs = c.execute(select);
      Variant field = call(rs.get(), "Fields", {Variant::integer(0)});
      EXPECT_EQ(toLong(call(objectOf(field), "Type")), e.code);
      std::string printed = mariadbClientOutput(database_, select + ";\n");
      ASSERT_FALSE(printed.empty());
      printed.pop_back();  // the row's line feed
      Variant expected;
      if (printed == "NULL") {
        expected = Variant::null();
      } else if (e.code == 128 || e.code == 205) {
        expected = Variant::array(Array::bytes(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(printed.data()), printed.size())));
      } else if (e.code == 11) {
        expected = Variant::boolean(printed == std::string(1, '\1'));
      } else {
        assignText(expected, printed, e.code);
      }
      EXPECT_EQ(render(call(objectOf(field), "Value")), render(expected)) << printed;
    }
  }
}

// MariaDB natively streams a result off the connection: a row that fails, or the server ending
// the session, fails the cursor where it stands, after the rows before it were read; the broken
// session is dropped and the next page gets a new one.
TEST_P(RecordsetTest, StreamedRowsStopAtAFailure) {
  if (GetParam()->backend != "mariadb")
    GTEST_SKIP() << "not for this backend: for one that streams off the link";
  {
    Connection c = open();
    ComPtr<Recordset> rs =
        c.execute("SELECT i, IF(i = 3000, (SELECT 1 UNION ALL SELECT 2), i) AS v FROM (" +
                  countingSql(5000) + ") AS n ORDER BY i");
    int read = 0;
    const auto readAll = [&] {
      for (; !toBoolean(call(rs.get(), "EOF")); ++read) call(rs.get(), "MoveNext");
    };
    expectDatabaseError(readAll, "more than 1 row");
    EXPECT_GT(read, 0);
    EXPECT_LT(read, 3000);
    EXPECT_EQ(firstValue(c.execute("SELECT 7 AS seven").get()), "Long:7");
  }
  {
    Connection c = open();
    const std::int64_t id =
        toLong(call(objectOf(call(c.execute("SELECT CONNECTION_ID() AS id").get(), "Fields",
                                  {Variant::longInt(0)})),
                    "Value"));
    // More than the socket's buffers hold, so that the server is still sending when it goes.
    ComPtr<Recordset> rs =
        c.execute("SELECT i, REPEAT('x', 200) AS pad FROM (" + countingSql(500000) + ") AS n");
    EXPECT_EQ(firstValue(rs.get()), "Long:1");
    Connection::open(base_).execute("KILL CONNECTION " + std::to_string(id));
    expectDatabaseError([&] { call(rs.get(), "Move", {Variant::longInt(499000)}); }, "");
  }
  EXPECT_EQ(firstValue(open().execute("SELECT 1 AS one").get()), "Long:1");
}

// A static cursor keeps the rows of a SQLite statement that changes data in memory, up to a limit;
// beyond it the statement is undone and the error says why, on its own or inside the page's
// transaction. A forward cursor streams the same rows.
TEST_P(RecordsetTest, StaticCursorUndoesAChangeWhoseRowsPassTheLimit) {
  if (postgres())
    GTEST_SKIP() << "not for this backend: the server hands back such rows in one result";
  if (sqliteOdbc())
    GTEST_SKIP()
        << "not for this backend: ODBC's SQLite driver gives no rows of a RETURNING clause";
  const std::string insert = std::string("INSERT INTO big (b) SELECT ") +
                             (mariadb() ? "REPEAT('x', 1048576)" : "randomblob(1048576)") +
                             " FROM (" + countingSql(9) + ") AS n RETURNING b";
  run({mariadb() ? "CREATE TABLE big (b LONGBLOB)" : "CREATE TABLE big (b BLOB)"});
  const auto rowsInBig = [&](Connection& c) {
    return toLong(call(objectOf(call(c.execute("SELECT count(*) FROM big").get(), "Fields",
                                     {Variant::longInt(0)})),
                       "Value"));
  };
  {
    Connection c = open();
    expectDatabaseError([&] { c.execute(insert, {}, CursorKind::Static); }, "forward cursor");
    EXPECT_EQ(rowsInBig(c), 0);
    c.execute("BEGIN");
    c.execute("INSERT INTO big (b) VALUES (x'01')");
    expectDatabaseError([&] { c.execute(insert, {}, CursorKind::Static); }, "forward cursor");
    c.execute("COMMIT");
    EXPECT_EQ(rowsInBig(c), 1);  // the page's own insert stays
  }
  Connection c = open();
  ComPtr<Recordset> rs = c.execute(insert, {}, CursorKind::Forward);
  int read = 0;
  for (; !toBoolean(call(rs.get(), "EOF")); ++read) call(rs.get(), "MoveNext");
  EXPECT_EQ(read, 9);
  EXPECT_EQ(rowsInBig(c), 10);
}

TEST_P(RecordsetTest, MoveRejectsANegativeCount) {
  Connection c = open();
  ComPtr<Recordset> rs = c.execute(countingSql(3));
  expectDatabaseError([&] { call(rs.get(), "Move", {Variant::longInt(-1)}); }, "negative");
  EXPECT_EQ(firstValue(rs.get()), "Long:1");
}

// A field fetched by an index out of range, a value read past the end and any fetch from a closed
// recordset fail with their own messages; a closed recordset says so before it looks at the index.
TEST_P(RecordsetTest, FieldFetchesOutsideTheRowsFailWithTheirReason) {
  struct Case {
    // "fetch" Fields(index).Name, "value" Fields(0).Value, "end", "close", "reopen" (a new
    // recordset, on its first row)
    const char* step;
    Variant index;
    const char* expected;  // the Name read, or the error's description
  };
  const Case kCases[] = {
      {"fetch", Variant::integer(1), "b"},
      {"fetch", Variant::longInt(1), "b"},
      {"fetch", Variant::integer(-1), "no field at index -1 (the recordset has 2)"},
      {"fetch", Variant::integer(-32768), "no field at index -32768 (the recordset has 2)"},
      {"fetch", Variant::integer(2), "no field at index 2 (the recordset has 2)"},
      {"fetch", Variant::longInt(-1), "no field at index -1 (the recordset has 2)"},
      {"end", {}, ""},
      {"fetch", Variant::integer(0), "a"},
      {"value", Variant::integer(0), "Value: the recordset is past its last row"},
      {"close", {}, ""},
      {"fetch", Variant::integer(0), "the recordset is closed"},
      {"fetch", Variant::integer(7), "the recordset is closed"},
      {"fetch", Variant::string("nosuch"), "the recordset is closed"},
      {"value", Variant::integer(0), "the recordset is closed"},
      {"reopen", {}, ""},
      {"value", Variant::integer(0), "Long:1"},
      {"close", {}, ""},
      {"value", Variant::integer(0), "the recordset is closed"},
      {"fetch", Variant::integer(0), "the recordset is closed"},
  };
  Connection c = open();
  ComPtr<Recordset> rs = c.execute("SELECT 1 AS a, 'x' AS b");
  // Fetched before the close: a field stays valid, and closed, once its recordset is.
  Variant first = call(rs.get(), "Fields", {Variant::integer(0)});
  for (const Case& k : kCases) {
    SCOPED_TRACE(std::string(k.step) + " " + std::string(textOf(k.index).utf8()));
    const std::string_view step = k.step;
    if (step == "end") {
      call(rs.get(), "MoveNext");
      continue;
    }
    if (step == "close") {
      call(rs.get(), "Close");
      continue;
    }
    if (step == "reopen") {
      rs = c.execute("SELECT 1 AS a, 'x' AS b");
      first = call(rs.get(), "Fields", {Variant::integer(0)});
      continue;
    }
    try {
      const std::string got =
          step == "value"
              ? render(call(objectOf(first), "Value"))
              : std::string(
                    textOf(call(objectOf(call(rs.get(), "Fields", {k.index})), "Name")).utf8());
      EXPECT_EQ(got, k.expected);
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), static_cast<std::int32_t>(0x80004005));
      EXPECT_EQ(e.source(), "Database");
      EXPECT_EQ(e.description(), k.expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, RecordsetTest, testing::ValuesIn(testDatabases()),
                         testDatabaseName);

}  // namespace
}  // namespace asp::ado
