// Page files: a declarative page written in TOML, read and checked into a `PageSpec`.
//
// A page file names a connection, a SQL statement with `:name` parameters, where each parameter's
// value comes from, and which of the component's writers sends the rows; or, without SQL, a single
// value handed to `result`. A page has one of the two: a file with neither (an empty one, as a file
// still being written is) is a fault. Keys:
//
//   connection = "main"              a name from site.toml [connections], or a URL
//   sql = "SELECT ... WHERE c = :c"  parameters are bound from [params], never spliced into the SQL
//   writer = "result"                or "resultpage"; required with sql
//   cursor = "static"                or "forward"; by default static for resultpage, else forward
//   log = <source>                   handed to writelog before the writer runs
//   result = <source>                the single value of a page without sql
//   [params]  name = <source>        one for every :name in sql
//   [paging]  pagesizes = <source>, currentPage = <source>   (resultpage only)
//
// A <source> is `{ var = "NAME" }` (the request variable NAME, as Request.Item gives it),
// `{ server = "NAME" }` (the server variable NAME alone, which no query variable, form field or
// cookie can shadow), `{ value = X }` (a constant) or `{ null = true }`; a source that is not
// written is Empty. `var` is refused for the names that carry the client's identity or address
// (kIdentityVariables): a client could shadow them, so they are read with `server`.
//
// Reading never stops at the first fault: every fault found is reported, each with the file, the
// line and column and the key it concerns, in the form site.toml's faults take too (TomlFault).
// Pure functions; a PageSpec is a plain value that any thread may read.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/web/toml_fault.h"
#include "src/automation/variant.h"

namespace asp::pages {

// site.toml [connections]: name -> URL (relative SQLite paths are taken from the site folder).
using Connections = std::map<std::string, std::string>;

// One fault of a page file.
using PageError = web::TomlFault;

// The server variables a page may bind only with `{ server = ... }`, in upper case (request
// variable names are matched without regard to ASCII case).
inline constexpr std::string_view kIdentityVariables[] = {"AUTH_USER", "REMOTE_USER", "LOGON_USER",
                                                          "AUTH_TYPE", "REMOTE_ADDR"};

// Where a Variant handed to the component comes from.
class ValueSource {
 public:
  // Empty.
  ValueSource() = default;
  static ValueSource variable(std::string name);
  static ValueSource serverVariable(std::string name);
  static ValueSource constant(Variant value);
  static ValueSource null();

  bool isVariable() const noexcept { return std::holds_alternative<std::string>(source_); }
  // Requires: isVariable().
  const std::string& variableName() const { return std::get<std::string>(source_); }
  bool isServerVariable() const noexcept { return std::holds_alternative<ServerName>(source_); }
  // Requires: isServerVariable().
  const std::string& serverVariableName() const { return std::get<ServerName>(source_).name; }
  // The value of a source that needs no request: the constant, Null or Empty.
  // Requires: neither isVariable() nor isServerVariable().
  const Variant& fixedValue() const { return std::get<Variant>(source_); }

 private:
  struct ServerName {
    std::string name;
  };
  std::variant<Variant, std::string, ServerName> source_;
};

// The writers a page may name; each has its row, in this order, in detail/writers.h.
enum class Writer { Result, ResultPage };
enum class Cursor { Static, Forward };

struct PageSpec {
  // With sql: the connection URL, resolved from site.toml when the page named a connection.
  std::string connectionUrl;
  std::string connectionName;  // as the page wrote it, for messages (never shows a password)
  std::optional<std::string> sql;
  Writer writer = Writer::Result;
  Cursor cursor = Cursor::Forward;
  std::map<std::string, ValueSource, std::less<>> params;
  ValueSource pagesizes;
  ValueSource currentPage;
  std::optional<ValueSource> log;
  ValueSource result;  // without sql
};

struct PageReading {
  PageSpec spec;  // meaningful only when `errors` is empty
  std::vector<PageError> errors;
};

// Reads the page file text `source`, reporting faults against `file`.
PageReading readPage(std::string_view source, const std::filesystem::path& file,
                     const Connections& connections);
// Reads the file itself; a file that cannot be read is one fault.
PageReading readPageFile(const std::filesystem::path& file, const Connections& connections);

// Whether `connection` is written as a URL rather than as a name of site.toml [connections].
bool isConnectionUrl(std::string_view connection);

}  // namespace asp::pages
