// The explorer's route: its built-in files and the index of the site's page files.
#include "platform/pages/explorer.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/pages/detail/explorer_files.h"
#include "platform/pages/page_site.h"
#include "src/automation/operations.h"
#include "src/automation/status.h"

namespace asp::pages {

namespace {

namespace fs = std::filesystem;

void appendJson(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
        // there, compare below 0x20 and be escaped as a control character.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string json(std::string_view text) {
  std::string out;
  appendJson(out, text);
  return out;
}

// The fixed value is asked for only once both kinds of variable are ruled out. It is always
// written as text with its type name beside it, so the number 5 and the string "5" can be told
// apart.
std::string sourceJson(const ValueSource& source) {
  if (source.isVariable()) return "{\"var\":" + json(source.variableName()) + "}";
  if (source.isServerVariable()) return "{\"server\":" + json(source.serverVariableName()) + "}";
  const Variant& value = source.fixedValue();
  if (value.isNull()) return "{\"null\":true}";
  if (value.isEmpty()) return "{\"empty\":true}";
  return "{\"value\":" + json(textOf(value).utf8()) +
         ",\"type\":" + json(typeNameOf(value).utf8()) + "}";
}

// Keeps the order of first use and adds a name once. The comparison is exact, so "cat" and "Cat"
// are two entries.
void noteVariable(std::vector<std::string>& variables, const ValueSource& source) {
  if (!source.isVariable()) return;
  if (std::find(variables.begin(), variables.end(), source.variableName()) == variables.end()) {
    variables.push_back(source.variableName());
  }
}

// One page's entry in the index. A file with faults returns early with its faults, because its
// spec may be only partly filled.
std::string pageJson(const fs::path& site, const fs::path& file, const Connections& connections) {
  const std::string relative = file.lexically_relative(site).generic_string();
  std::string out = "{\"path\":" + json(pagePathOf(site, file)) + ",\"file\":" + json(relative);
  const PageReading reading = readPageFile(file, connections);
  if (!reading.errors.empty()) {
    out += ",\"faults\":[";
    for (std::size_t i = 0; i < reading.errors.size(); ++i) {
      if (i > 0) out += ',';
      appendJson(out, reading.errors[i].text());
    }
    return out + "]}";
  }
  const PageSpec& spec = reading.spec;
  std::vector<std::string> variables;
  if (spec.sql) {
    // The connection's name is written, never its URL; the page reader has already masked the
    // password when the name is itself a URL.
    out += ",\"connection\":" + json(spec.connectionName) + ",\"sql\":" + json(*spec.sql);
    out += std::string(",\"writer\":\"") +
           (spec.writer == Writer::ResultPage ? "resultpage" : "result") + "\"";
    out += std::string(",\"cursor\":\"") + (spec.cursor == Cursor::Static ? "static" : "forward") +
           "\"";
    out += ",\"params\":[";
    bool first = true;
    for (const auto& [name, source] : spec.params) {
      if (!first) out += ',';
      first = false;
      out += "{\"name\":" + json(name) + ",\"source\":" + sourceJson(source) + "}";
      noteVariable(variables, source);
    }
    out += "]";
    if (spec.writer == Writer::ResultPage) {
      out += ",\"paging\":{\"pagesizes\":" + sourceJson(spec.pagesizes) +
             ",\"currentPage\":" + sourceJson(spec.currentPage) + "}";
      noteVariable(variables, spec.pagesizes);
      noteVariable(variables, spec.currentPage);
    }
  } else {
    out += ",\"result\":" + sourceJson(spec.result);
    noteVariable(variables, spec.result);
  }
  // The log applies with or without sql, so it is handled after both branches, and a variable
  // first seen in a parameter keeps that earlier place.
  if (spec.log) {
    out += ",\"log\":" + sourceJson(*spec.log);
    noteVariable(variables, *spec.log);
  }
  out += ",\"variables\":[";
  for (std::size_t i = 0; i < variables.size(); ++i) {
    if (i > 0) out += ',';
    appendJson(out, variables[i]);
  }
  return out + "]}";
}

// Goes by the suffix alone, in lower case; an unlisted suffix falls back to plain bytes.
std::string_view contentTypeOf(std::string_view name) {
  const auto endsWith = [&](std::string_view end) { return name.ends_with(end); };
  if (endsWith(".html")) return "text/html; charset=utf-8";
  if (endsWith(".js")) return "text/javascript; charset=utf-8";
  if (endsWith(".css")) return "text/css; charset=utf-8";
  if (endsWith(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

void answer(web::PageObjects& page, std::string_view contentType, std::string_view body) {
  check(page.Response->put_ContentType(Text(contentType)));
  check(page.Response->WriteText(body));
}

}  // namespace

// A page file with faults still gets its entry, so one bad file does not hide the others.
std::string explorerIndex(const fs::path& site, const Connections& connections) {
  const std::vector<fs::path> files = pageFilesBelow(site);
  std::string out = "{\"pages\":[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += ',';
    out += pageJson(site, files[i], connections);
  }
  return out + "]}\n";
}

// An empty name is replaced before the search, so the content type is also worked out from
// "index.html". On false both out parameters are left untouched.
bool explorerFile(std::string_view name, std::string_view& bytes, std::string_view& contentType) {
  if (name.empty()) name = "index.html";
  for (const detail::EmbeddedFile& file : detail::explorerFiles()) {
    if (file.name == name) {
      bytes = file.bytes;
      contentType = contentTypeOf(name);
      return true;
    }
  }
  return false;
}

// The handler holds its own copies of the site and connections, because it runs long after this
// call has returned.
void addExplorer(web::Host& host, fs::path site, Connections connections) {
  host.addAdminRoute(
      std::string(kExplorerRoute), [site = std::move(site), connections = std::move(connections)](
                                       web::PageObjects& page, std::string_view rest) {
        // Tested before the embedded files, so the index wins over a built-in file of the same
        // name.
        if (rest == "pages.json") {
          answer(page, "application/json; charset=utf-8", explorerIndex(site, connections));
          return;
        }
        std::string_view bytes;
        std::string_view contentType;
        if (explorerFile(rest, bytes, contentType)) {
          answer(page, contentType, bytes);
          return;
        }
        // The status is set before the body is written, since a response's status line precedes
        // its content.
        page.Response->setStatus(Variant::string("404 Not Found"));
        answer(page, "text/plain; charset=utf-8", "Not found.\n");
      });
}

}  // namespace asp::pages
