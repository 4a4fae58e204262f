#include "platform/pages/page_file.h"

#include <toml++/toml.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <tuple>

#include "platform/ado/connection.h"
#include "platform/ado/sql_names.h"
#include "src/automation/operations.h"

namespace asp::pages {

namespace fs = std::filesystem;

std::string PageError::text() const {
  std::string out = file.string();
  if (line != 0) {
    out += ':' + std::to_string(line);
    if (column != 0) out += ':' + std::to_string(column);
  }
  out += ": ";
  if (!key.empty()) out += "key '" + key + "': ";
  return out + message;
}

ValueSource ValueSource::variable(std::string name) {
  ValueSource s;
  s.source_ = std::move(name);
  return s;
}

ValueSource ValueSource::constant(Variant value) {
  ValueSource s;
  s.source_ = std::move(value);
  return s;
}

ValueSource ValueSource::null() { return constant(Variant::null()); }

namespace {

// Collects faults while one file is read.
class Reader {
 public:
  Reader(const fs::path& file, const Connections& connections)
      : file_(file), connections_(connections) {}

  PageReading read(std::string_view document);

 private:
  void fault(const toml::source_region& where, std::string key, std::string message) {
    errors_.push_back({file_, static_cast<std::uint32_t>(where.begin.line),
                       static_cast<std::uint32_t>(where.begin.column), std::move(key),
                       std::move(message)});
  }
  void fault(const toml::node& node, std::string key, std::string message) {
    fault(node.source(), std::move(key), std::move(message));
  }

  std::optional<std::string> text(const toml::node& node, const std::string& key);
  std::optional<ValueSource> source(const toml::node& node, const std::string& key);
  std::optional<Variant> constant(const toml::node& node, const std::string& key);
  void sources(const toml::node& node, const std::string& key,
               const std::function<void(const toml::key&, const toml::node&)>& each);

  const fs::path& file_;
  const Connections& connections_;
  std::vector<PageError> errors_;
};

std::optional<std::string> Reader::text(const toml::node& node, const std::string& key) {
  if (const auto* s = node.as_string()) return s->get();
  fault(node, key, "must be a string");
  return std::nullopt;
}

std::optional<Variant> Reader::constant(const toml::node& node, const std::string& key) {
  switch (node.type()) {
    case toml::node_type::integer: {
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
      toml::date d{1899, 12, 30};
      toml::time t{};
      if (const auto* v = node.as_date()) {
        d = v->get();
      } else if (const auto* v = node.as_time()) {
        t = v->get();
      } else {
        const toml::date_time& dt = node.as_date_time()->get();
        if (dt.offset) {
          fault(node, key, "a date-time with a time offset has no Date value; write a local one");
          return std::nullopt;
        }
        d = dt.date;
        t = dt.time;
      }
      const auto date =
          makeDate(d.year, d.month, d.day, t.hour, t.minute, t.second + t.nanosecond / 1e9);
      if (!date) {
        fault(node, key, "the date is outside the years 100 to 9999");
        return std::nullopt;
      }
      return Variant::date(*date);
    }
    default:
      fault(node, key, "must be an integer, float, string, boolean or date-time");
      return std::nullopt;
  }
}

std::optional<ValueSource> Reader::source(const toml::node& node, const std::string& key) {
  const auto* table = node.as_table();
  if (!table) {
    fault(node, key,
          "must be a value source: { var = \"NAME\" }, { value = X } or { null = true }");
    return std::nullopt;
  }
  std::optional<ValueSource> found;
  std::size_t kinds = 0;
  bool bad = false;
  for (auto&& [name, item] : *table) {
    const std::string itemKey = key + "." + std::string(name.str());
    std::optional<ValueSource> one;
    if (name == "var") {
      if (auto s = text(item, itemKey)) one = ValueSource::variable(std::move(*s));
    } else if (name == "value") {
      if (auto v = constant(item, itemKey)) one = ValueSource::constant(std::move(*v));
    } else if (name == "null") {
      if (const auto* b = item.as_boolean(); b && b->get()) {
        one = ValueSource::null();
      } else {
        fault(item, itemKey, "must be true");
      }
    } else {
      fault(name.source(), itemKey, "unknown key (a value source takes var, value or null)");
      bad = true;
      continue;
    }
    ++kinds;
    if (one) {
      found = std::move(one);
    } else {
      bad = true;
    }
  }
  if (kinds > 1) {
    fault(node, key, "a value source takes exactly one of var, value, null");
    return std::nullopt;
  }
  if (!found && !bad) fault(node, key, "a value source needs one of var, value, null");
  if (bad) return std::nullopt;
  return found;
}

void Reader::sources(const toml::node& node, const std::string& key,
                     const std::function<void(const toml::key&, const toml::node&)>& each) {
  const auto* table = node.as_table();
  if (!table) {
    fault(node, key, "must be a table");
    return;
  }
  for (auto&& [name, item] : *table) each(name, item);
}

PageReading Reader::read(std::string_view document) {
  PageReading out;
  toml::table root;
  try {
    root = toml::parse(document, file_.string());
  } catch (const toml::parse_error& e) {
    fault(e.source(), "", "invalid TOML: " + std::string(e.description()));
    out.errors = std::move(errors_);
    return out;
  }

  PageSpec& spec = out.spec;
  const toml::node* connectionNode = nullptr;
  const toml::node* writerNode = nullptr;
  const toml::node* cursorNode = nullptr;
  const toml::node* resultNode = nullptr;
  const toml::node* pagingNode = nullptr;
  const toml::node* paramsNode = nullptr;
  const toml::node* sqlNode = nullptr;
  std::optional<Writer> writer;
  std::optional<Cursor> cursor;

  for (auto&& [name, node] : root) {
    const std::string key(name.str());
    if (key == "connection") {
      connectionNode = &node;
      if (auto s = text(node, key)) {
        // The name is for messages, so a URL written in the page keeps its password out of them.
        spec.connectionName = isConnectionUrl(*s) ? ado::maskPassword(*s) : *s;
        if (isConnectionUrl(*s)) {
          spec.connectionUrl = *s;
        } else if (auto found = connections_.find(std::string(*s)); found != connections_.end()) {
          spec.connectionUrl = found->second;
        } else {
          fault(node, key, "site.toml [connections] has no connection named '" + *s + "'");
        }
      }
    } else if (key == "sql") {
      sqlNode = &node;
      if (auto s = text(node, key)) spec.sql = std::move(*s);
    } else if (key == "writer") {
      writerNode = &node;
      if (auto s = text(node, key)) {
        if (*s == "result") {
          writer = Writer::Result;
        } else if (*s == "resultpage") {
          writer = Writer::ResultPage;
        } else {
          fault(node, key, "must be \"result\" or \"resultpage\"");
        }
      }
    } else if (key == "cursor") {
      cursorNode = &node;
      if (auto s = text(node, key)) {
        if (*s == "static") {
          cursor = Cursor::Static;
        } else if (*s == "forward") {
          cursor = Cursor::Forward;
        } else {
          fault(node, key, "must be \"static\" or \"forward\"");
        }
      }
    } else if (key == "log") {
      spec.log = source(node, key);
    } else if (key == "result") {
      resultNode = &node;
      if (auto s = source(node, key)) spec.result = std::move(*s);
    } else if (key == "params") {
      paramsNode = &node;
      sources(node, key, [&](const toml::key& param, const toml::node& item) {
        const std::string paramKey = key + "." + std::string(param.str());
        if (auto s = source(item, paramKey)) spec.params.emplace(param.str(), std::move(*s));
      });
    } else if (key == "paging") {
      pagingNode = &node;
      sources(node, key, [&](const toml::key& item, const toml::node& value) {
        const std::string itemKey = key + "." + std::string(item.str());
        if (item == "pagesizes") {
          if (auto s = source(value, itemKey)) spec.pagesizes = std::move(*s);
        } else if (item == "currentPage") {
          if (auto s = source(value, itemKey)) spec.currentPage = std::move(*s);
        } else {
          fault(item.source(), itemKey, "unknown key ([paging] takes pagesizes and currentPage)");
        }
      });
    } else {
      fault(name.source(), key, "unknown key");
    }
  }

  // How the keys fit together. A key that would have no effect is a fault: it is a mistake.
  const auto unused = [&](const toml::node* node, const std::string& key, const char* why) {
    if (node) fault(*node, key, why);
  };
  if (sqlNode) {
    if (resultNode) fault(*resultNode, "result", "a page has either sql or result, not both");
    if (!connectionNode) fault(*sqlNode, "sql", "sql needs a connection");
    if (!writerNode) fault(*sqlNode, "sql", "sql needs a writer (\"result\" or \"resultpage\")");
    if (spec.sql) {
      for (const std::string& param : ado::numberParameters(*spec.sql).names) {
        if (!spec.params.contains(param) &&
            !(paramsNode && paramsNode->as_table() && paramsNode->as_table()->contains(param))) {
          fault(*sqlNode, "sql", "the parameter :" + param + " has no source in [params]");
        }
      }
    }
    if (writer) spec.writer = *writer;
    spec.cursor =
        cursor.value_or(spec.writer == Writer::ResultPage ? Cursor::Static : Cursor::Forward);
    if (writer == Writer::Result) {
      unused(pagingNode, "paging", "[paging] is for the resultpage writer only");
    }
  } else {
    // An empty file is what a page looks like while it is being written: never a page.
    if (!resultNode) {
      errors_.push_back({file_, 0, 0, "", "a page needs sql or result, and this one has neither"});
    }
    const char* why = "has no effect without sql";
    unused(connectionNode, "connection", why);
    unused(writerNode, "writer", why);
    unused(cursorNode, "cursor", why);
    unused(paramsNode, "params", why);
    unused(pagingNode, "paging", why);
  }

  // Tables do not keep the order of their keys: report in the order of the file.
  std::stable_sort(errors_.begin(), errors_.end(), [](const PageError& a, const PageError& b) {
    return std::tie(a.line, a.column) < std::tie(b.line, b.column);
  });
  out.errors = std::move(errors_);
  return out;
}

}  // namespace

PageReading readPage(std::string_view source, const fs::path& file,
                     const Connections& connections) {
  return Reader(file, connections).read(source);
}

PageReading readPageFile(const fs::path& file, const Connections& connections) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in) {
    PageReading out;
    out.errors.push_back({file, 0, 0, "", "cannot be read"});
    return out;
  }
  return readPage(text.str(), file, connections);
}

bool isConnectionUrl(std::string_view connection) {
  return connection.starts_with("sqlite:") || connection.starts_with("postgresql://") ||
         connection.starts_with("postgres://") || connection.find('=') != std::string_view::npos;
}

}  // namespace asp::pages
