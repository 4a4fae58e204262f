/*
 * Turns the TOML text of a page file into a PageSpec together with the faults found in it.
 * PageReader works in two steps: readKeys reads each key on its own into the spec, then
 * checkCombination judges how the keys fit together and fills in the writer and cursor. Faults do
 * not stop the reading; they gather in the TOML reader and are handed over at the end, so one pass
 * can report several. A spec is therefore complete only when its list of errors is empty. The
 * writers' table decides which writer names are accepted, the default cursor and whether paging
 * applies.
 */
#include "platform/pages/page_file.h"

#include <toml++/toml.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/ado/connection.h"
#include "platform/ado/sql_names.h"
#include "platform/pages/detail/writers.h"
#include "platform/web/response_format.h"
#include "platform/web/toml_reader.h"
#include "src/automation/ascii.h"
#include "src/automation/operations.h"

namespace asp::pages {

namespace fs = std::filesystem;

// The kind of a source is told by the type held in source_: a plain string is a request variable,
// a ServerName a server variable, a Variant a fixed value.
ValueSource ValueSource::variable(std::string name) {
  ValueSource s;
  s.source_ = std::move(name);
  return s;
}

// The ServerName wrapper is what keeps this apart from a request variable, whose name is held as a
// bare string.
ValueSource ValueSource::serverVariable(std::string name) {
  ValueSource s;
  s.source_ = ServerName{std::move(name)};
  return s;
}

ValueSource ValueSource::constant(Variant value) {
  ValueSource s;
  s.source_ = std::move(value);
  return s;
}

// Null is an ordinary constant, so it needs no kind of its own.
ValueSource ValueSource::null() { return constant(Variant::null()); }

namespace {

// Letter case is ignored, so another spelling of an identity name is refused as well.
bool isIdentityVariable(std::string_view name) {
  for (const std::string_view identity : kIdentityVariables) {
    if (equalsIgnoringAsciiCase(name, identity)) return true;
  }
  return false;
}

// `{ var = NAME }`, refused for the names a client could shadow.
std::optional<ValueSource> requestVariable(web::TomlReader& reader, const toml::node& node,
                                           const std::string& key) {
  // When the value is not text, this returns nothing and the caller counts the key as refused.
  const std::optional<std::string> name = reader.text(node, key);
  if (!name) return std::nullopt;
  if (isIdentityVariable(*name)) {
    reader.fault(node, key,
                 *name +
                     " carries the client's identity or address, and a query variable, form "
                     "field or cookie of that name would shadow it: read it with { server = \"" +
                     *name + "\" }");
    return std::nullopt;
  }
  // Only as many leading characters as the prefix has are compared, so every name under it is
  // refused and not just the one the host reads now. The length test comes first because a shorter
  // name cannot be under the prefix.
  if (name->size() >= web::kReservedVariablePrefix.size() &&
      equalsIgnoringAsciiCase(
          std::string_view(*name).substr(0, web::kReservedVariablePrefix.size()),
          web::kReservedVariablePrefix)) {
    reader.fault(node, key,
                 *name + " is under " + std::string(web::kReservedVariablePrefix) +
                     ", the names the host keeps for itself (" +
                     std::string(web::kFormatParameter) + " chooses the response's format)");
    return std::nullopt;
  }
  return ValueSource::variable(*name);
}

// The names of the writers `pick` accepts, as a message lists them: "a", "a or b", "a, b or c".
template <typename Pick>
std::string writerNames(Pick pick, bool quoted) {
  // The names are gathered first because the separator depends on which one is last.
  std::vector<std::string_view> names;
  for (const WriterEntry& entry : kWriters) {
    if (pick(entry)) names.push_back(entry.name);
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // With two names, i = 1 is the last and gives "a or b"; with three, i = 1 gives the comma and
    // i = 2 the " or ".
    if (i != 0) out += i + 1 == names.size() ? " or " : ", ";
    if (quoted) out += '"';
    out += names[i];
    if (quoted) out += '"';
  }
  return out;
}

// Accepts each row, for messages that list all the writers.
const auto everyWriter = [](const WriterEntry&) { return true; };

// The keys a page file wrote, each read on its own; the nodes stay for the faults of how the keys
// combine, and point into the parsed table.
struct WrittenKeys {
  // Null means the key was not written. A key whose value was refused still has its node here, so
  // it is not reported a second time as missing.
  const toml::node* connection = nullptr;
  const toml::node* sql = nullptr;
  const toml::node* writer = nullptr;
  const toml::node* cursor = nullptr;
  const toml::node* result = nullptr;
  const toml::node* params = nullptr;
  const toml::node* paging = nullptr;
  // Also null when `writer` was written with an unknown name; test `writer` to learn whether the
  // key is there.
  const WriterEntry* writerEntry = nullptr;  // when `writer` names one
  std::optional<Cursor> cursorValue;         // when `cursor` names one
};

// Reads one page file: first each key into its PageSpec (readKeys), then how the keys fit together
// (checkCombination).
class PageReader {
 public:
  // Keeps a reference to `connections`, which must outlive the reader; `file` goes to the TOML
  // reader.
  PageReader(const fs::path& file, const Connections& connections)
      : reader_(file), connections_(connections) {}

  // Text and file differ only in how they are parsed; both go through the same checks in `read`.
  PageReading readText(std::string_view document) { return read(reader_.parse(document)); }
  PageReading readFile() { return read(reader_.parseFile()); }

 private:
  PageReading read(const std::optional<toml::table>& root);
  WrittenKeys readKeys(const toml::table& root, PageSpec& spec);
  // Takes the spec that readKeys has filled and may still change its writer and cursor.
  void checkCombination(const WrittenKeys& written, PageSpec& spec);

  void connection(const toml::node& node, const std::string& key, PageSpec& spec);
  std::optional<ValueSource> source(const toml::node& node, const std::string& key);
  std::optional<Variant> constant(const toml::node& node, const std::string& key);

  // Collects the faults of both steps until `read` takes them.
  web::TomlReader reader_;
  const Connections& connections_;
};

// readKeys runs while the arguments are prepared, and the second argument is a reference to the
// same spec, so checkCombination sees it filled.
PageReading PageReader::read(const std::optional<toml::table>& root) {
  PageReading out;
  // Without a table there are no keys to check, and the errors are then whatever the parser
  // recorded.
  if (root) checkCombination(readKeys(*root, out.spec), out.spec);
  // Must come after both steps, or the faults they add would be left behind in the reader.
  out.errors = reader_.takeFaults();
  return out;
}

// Accepts either a database URL written in the page or a name such as "main", which is looked up
// among the site's connections. A name not found leaves the URL unset and adds a fault.
void PageReader::connection(const toml::node& node, const std::string& key, PageSpec& spec) {
  const auto text = reader_.text(node, key);
  if (!text) return;
  // The name is for messages, so a URL written in the page keeps its password out of them.
  spec.connectionName = isConnectionUrl(*text) ? ado::maskPassword(*text) : *text;
  if (isConnectionUrl(*text)) {
    spec.connectionUrl = *text;
  } else if (auto found = connections_.find(*text); found != connections_.end()) {
    spec.connectionUrl = found->second;
  } else {
    reader_.fault(node, key, "site.toml [connections] has no connection named '" + *text + "'");
  }
}

// Converts a TOML value to the Variant a page would hold, or records a fault and returns nothing.
std::optional<Variant> PageReader::constant(const toml::node& node, const std::string& key) {
  switch (node.type()) {
    case toml::node_type::integer: {
      // The narrowest type that holds the number is chosen: 5 becomes a 16-bit integer, 40000 a
      // 32-bit one and 3000000000 a double. A double holds every integer only up to 2^53, so
      // larger ones may be rounded.
      const std::int64_t v = node.as_integer()->get();
      if (v >= std::numeric_limits<std::int16_t>::min() &&
          v <= std::numeric_limits<std::int16_t>::max()) {
        return Variant::integer(static_cast<std::int16_t>(v));
      }
      if (v >= std::numeric_limits<std::int32_t>::min() &&
          v <= std::numeric_limits<std::int32_t>::max()) {
        return Variant::longInt(static_cast<std::int32_t>(v));
      }
      return Variant::dbl(static_cast<double>(v));
    }
    case toml::node_type::floating_point:
      return Variant::dbl(node.as_floating_point()->get());
    case toml::node_type::string:
      return Variant::string(std::string_view(node.as_string()->get()));
    case toml::node_type::boolean:
      return Variant::boolean(node.as_boolean()->get());
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
      // Day zero of an automation Date. A time written alone keeps this day, so 06:00:00 becomes
      // 0.25, a time with no date part; a date written alone keeps the zero time, midnight.
      toml::date d{1899, 12, 30};
      toml::time t{};
      if (const auto* date = node.as_date()) {
        d = date->get();
      } else if (const auto* time = node.as_time()) {
        t = time->get();
      } else {
        const toml::date_time& dt = node.as_date_time()->get();
        // An automation Date has no place for an offset, and dropping it silently would change the
        // moment that was meant.
        if (dt.offset) {
          reader_.fault(node, key,
                        "a date-time with a time offset has no Date value; write a local one");
          return std::nullopt;
        }
        d = dt.date;
        t = dt.time;
      }
      // The nanoseconds are added as a fraction of the second: 30 s and 500000000 ns are passed as
      // 30.5.
      const auto date =
          makeDate(d.year, d.month, d.day, t.hour, t.minute, t.second + t.nanosecond / 1e9);
      if (!date) {
        reader_.fault(node, key, "the date is outside the years 100 to 9999");
        return std::nullopt;
      }
      return Variant::date(*date);
    }
    // Arrays and tables end up here, having no single value to bind.
    default:
      reader_.fault(node, key, "must be an integer, float, string, boolean or date-time");
      return std::nullopt;
  }
}

// Reads a table such as { var = "cat" } into a source. It returns nothing after any fault, and the
// fault is recorded by then, so callers only skip the value.
std::optional<ValueSource> PageReader::source(const toml::node& node, const std::string& key) {
  const auto* table = node.as_table();
  if (!table) {
    reader_.fault(node, key,
                  "must be a value source: { var = \"NAME\" }, { server = \"NAME\" }, "
                  "{ value = X } or { null = true }");
    return std::nullopt;
  }
  std::optional<ValueSource> found;
  // Counts the kinds written, while `bad` remembers that one was refused. Both are needed so that
  // a refused value is neither reported as missing nor overlooked beside a second kind.
  std::size_t kinds = 0;
  bool bad = false;
  // Each kind written counts, whether its value fits (taken) or not (refused).
  const auto taken = [&](ValueSource one) {
    ++kinds;
    found = std::move(one);
  };
  const auto refused = [&] {
    ++kinds;
    bad = true;
  };
  // Each handler must call exactly one of taken and refused, or the count below is wrong.
  const bool known = reader_.readKeys(*table, key,
                                      {
                                          {"var",
                                           [&](auto& n, auto& k) {
                                             if (auto one = requestVariable(reader_, n, k)) {
                                               taken(std::move(*one));
                                             } else {
                                               refused();
                                             }
                                           }},
                                          {"server",
                                           [&](auto& n, auto& k) {
                                             if (auto name = reader_.text(n, k)) {
                                               taken(ValueSource::serverVariable(std::move(*name)));
                                             } else {
                                               refused();
                                             }
                                           }},
                                          {"value",
                                           [&](auto& n, auto& k) {
                                             if (auto value = constant(n, k)) {
                                               taken(ValueSource::constant(std::move(*value)));
                                             } else {
                                               refused();
                                             }
                                           }},
                                          {"null",
                                           [&](auto& n, auto& k) {
                                             // Both null = false and null = "x" are refused: the
                                             // pointer is null for a value that is not a boolean,
                                             // and it is tested before it is read.
                                             if (const auto* b = n.as_boolean(); b && b->get()) {
                                               taken(ValueSource::null());
                                             } else {
                                               reader_.fault(n, k, "must be true");
                                               refused();
                                             }
                                           }},
                                      },
                                      "a value source takes var, server, value or null");
  // With an unknown key, { vra = "cat" } would otherwise also be told that it needs one of the
  // four, a second message for one slip.
  if (!known) bad = true;
  // { var = "a", value = 1 } counts two and is refused, although each part is fine alone. This is
  // also tested before `bad`, so it is told even when one of the two was refused.
  if (kinds > 1) {
    reader_.fault(node, key, "a value source takes exactly one of var, server, value, null");
    return std::nullopt;
  }
  // Reached with no kind counted, as for the empty table {}; `found` is still unset, so nothing is
  // returned.
  if (!found && !bad)
    reader_.fault(node, key, "a value source needs one of var, server, value, null");
  if (bad) return std::nullopt;
  return found;
}

// Handles each key without looking at the others, so the result does not depend on the order in
// which they are visited. Anything that needs two keys, such as the default cursor of a writer,
// waits for checkCombination.
WrittenKeys PageReader::readKeys(const toml::table& root, PageSpec& spec) {
  WrittenKeys written;
  const auto writer = [&](const toml::node& node, const std::string& key) {
    // Recorded before the value is read, so a writer with a faulty value still counts as written.
    written.writer = &node;
    const auto name = reader_.text(node, key);
    if (!name) return;
    // Only the row is kept; the spec gets its writer in checkCombination. A null row leads to a
    // message listing the names from the table.
    written.writerEntry = findWriter(*name);
    if (!written.writerEntry) reader_.fault(node, key, "must be " + writerNames(everyWriter, true));
  };
  const auto cursor = [&](const toml::node& node, const std::string& key) {
    written.cursor = &node;
    const auto name = reader_.text(node, key);
    if (!name) return;
    if (*name == "static") {
      // Kept apart from the spec so that a cursor the page chose can be told from one it left to
      // the writer.
      written.cursorValue = Cursor::Static;
    } else if (*name == "forward") {
      written.cursorValue = Cursor::Forward;
    } else {
      reader_.fault(node, key, "must be \"static\" or \"forward\"");
    }
  };
  const auto params = [&](const toml::node& node, const std::string& key) {
    written.params = &node;
    const toml::table* table = reader_.table(node, key);
    if (!table) return;
    // Each entry is read on its own, so one bad source does not hide faults in the others. A
    // refused one is left out of spec.params but stays in the node, which checkCombination
    // consults.
    for (auto&& [name, item] : *table) {
      if (auto s = source(item, web::dottedKey(key, name))) {
        spec.params.emplace(name.str(), std::move(*s));
      }
    }
  };
  const auto paging = [&](const toml::node& node, const std::string& key) {
    written.paging = &node;
    const toml::table* table = reader_.table(node, key);
    if (!table) return;
    reader_.readKeys(*table, key,
                     {
                         {"pagesizes",
                          [&](auto& n, auto& k) {
                            // A missing or refused value leaves the spec's own default in place;
                            // neither paging key is demanded here.
                            if (auto s = source(n, k)) spec.pagesizes = std::move(*s);
                          }},
                         {"currentPage",
                          [&](auto& n, auto& k) {
                            if (auto s = source(n, k)) spec.currentPage = std::move(*s);
                          }},
                     },
                     "[paging] takes pagesizes and currentPage");
  };
  reader_.readKeys(root, "",
                   {
                       {"connection",
                        [&](auto& n, auto& k) {
                          written.connection = &n;
                          connection(n, k, spec);
                        }},
                       {"sql",
                        [&](auto& n, auto& k) {
                          written.sql = &n;
                          // Stays unset when the value is not text, while written.sql is set;
                          // checkCombination tells the two cases apart.
                          if (auto s = reader_.text(n, k)) spec.sql = std::move(*s);
                        }},
                       {"writer", writer},
                       {"cursor", cursor},
                       {"log", [&](auto& n, auto& k) { spec.log = source(n, k); }},
                       {"result",
                        [&](auto& n, auto& k) {
                          written.result = &n;
                          if (auto s = source(n, k)) spec.result = std::move(*s);
                        }},
                       {"params", params},
                       {"paging", paging},
                   });
  return written;
}

// A key that would have no effect is a fault: it is a mistake.
void PageReader::checkCombination(const WrittenKeys& written, PageSpec& spec) {
  // Does nothing for a null node, so it can be called for each key without first asking whether it
  // was written.
  const auto unused = [&](const toml::node* node, const char* key, const std::string& why) {
    if (node) reader_.fault(*node, key, why);
  };
  if (!written.sql) {
    // An empty file is what a page looks like while it is being written: never a page.
    if (!written.result) {
      // No key can be pointed at, so the fault is given an empty region and an empty key.
      reader_.fault(toml::source_region{}, "",
                    "a page needs sql or result, and this one has neither");
    }
    // `log` is not among these keys because a page can log without running a statement.
    const char* why = "has no effect without sql";
    unused(written.connection, "connection", why);
    unused(written.writer, "writer", why);
    unused(written.cursor, "cursor", why);
    unused(written.params, "params", why);
    unused(written.paging, "paging", why);
    // The writer and cursor are not settled for such a page, as it sends only its result.
    return;
  }
  const toml::node& sql = *written.sql;
  unused(written.result, "result", "a page has either sql or result, not both");
  if (!written.connection) reader_.fault(sql, "sql", "sql needs a connection");
  if (!written.writer) {
    reader_.fault(sql, "sql", "sql needs a writer (" + writerNames(everyWriter, true) + ")");
  }
  // Unset when `sql` was written with a value that is not text; that has its own fault, and there
  // is no statement to search for parameters.
  if (spec.sql) {
    const toml::table* params = written.params ? written.params->as_table() : nullptr;
    // For "select * from items where cat = :cat" the names hold "cat", and a page without
    // params.cat gets a fault here instead of an unbound parameter when it runs.
    for (const std::string& param : ado::numberParameters(*spec.sql).names) {
      // A parameter written with a faulty source has its fault already.
      if (!spec.params.contains(param) && !(params && params->contains(param))) {
        reader_.fault(sql, "sql", "the parameter :" + param + " has no source in [params]");
      }
    }
  }
  // With no valid writer named, the spec keeps the writer it started with; writerEntry below still
  // needs one that has a row.
  if (written.writerEntry) spec.writer = written.writerEntry->writer;
  const WriterEntry& writer = writerEntry(spec.writer);
  // A cursor named by the page wins. Without one, result gets a forward cursor and resultpage a
  // static one.
  spec.cursor = written.cursorValue.value_or(writer.defaultCursor);
  // Asked only when the writer's name was recognised: with a misspelt writer it is unknown whether
  // paging was meant, and a second fault could mislead.
  if (written.writerEntry && !writer.paged()) {
    const auto paged = [](const WriterEntry& entry) { return entry.paged(); };
    unused(written.paging, "paging",
           "[paging] is for the " + writerNames(paged, false) + " writer only");
  }
}

}  // namespace

// Reads from text already in memory; `file` is still needed to construct the reader that records
// the faults.
PageReading readPage(std::string_view source, const fs::path& file,
                     const Connections& connections) {
  return PageReader(file, connections).readText(source);
}

// Makes a new reader for each call, so faults never carry over from one page file to the next.
PageReading readPageFile(const fs::path& file, const Connections& connections) {
  return PageReader(file, connections).readFile();
}

bool isConnectionUrl(std::string_view connection) { return ado::isDatabaseUrl(connection); }

}  // namespace asp::pages
