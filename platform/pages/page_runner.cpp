#include "platform/pages/detail/page_runner.h"

#include <optional>

#include "platform/ado/connection.h"
#include "platform/ado/open_error.h"
#include "platform/ado/recordset.h"
#include "platform/pages/detail/writers.h"
#include "src/automation/error_state.h"
#include "src/automation/operations.h"
#include "src/com/late_bound.h"

namespace asp::pages {

// A server variable is looked up in ServerVariables alone, while a request variable goes through
// Item, which searches the request's collections. Both yield an object whose default value is the
// result; fixed sources need no request.
Variant evaluate(const ValueSource& source, host::IRequest& request) {
  if (source.isServerVariable()) {
    Variant name(Text(source.serverVariableName()));
    Variant* args[] = {&name};
    const Variant item = getByName(&request, "ServerVariables", Args(args));
    return defaultValueOf(item.asObject());
  }
  if (!source.isVariable()) return source.fixedValue();
  ComPtr<Dispatch> item;
  check(request.get_Item(Text(source.variableName()), item.put()));
  return defaultValueOf(item.get());
}

namespace {

void call(Dispatch& component, std::string_view name, std::initializer_list<Variant*> args) {
  invokeByName(&component, name, InvokeKind::Method, Args(args.begin(), args.size()));
}

// The connection as the client is told of it: by the name the page gave it (a URL written in the
// page may hold a full path or a server's address, so it is not repeated).
std::string connectionLabel(const PageSpec& spec) {
  return isConnectionUrl(spec.connectionName) ? std::string("the page's connection")
                                              : "the connection '" + spec.connectionName + "'";
}

// What the client is told of a database file that cannot be opened: the connection, the file
// relative to the site folder when it lies inside it, and the database's reason.
AutomationError forClient(const ado::DatabaseFileError& e, const PageSpec& spec,
                          const std::filesystem::path& siteFolder) {
  std::string description = "cannot open the SQLite database of " + connectionLabel(spec);
  const std::filesystem::path relative =
      std::filesystem::path(e.file()).lexically_relative(siteFolder);
  if (!relative.empty() && *relative.begin() != "..") description += " (" + relative.string() + ")";
  description += ": " + e.reason();
  return AutomationError(e.number(), std::move(description), e.source());
}

// What the client is told of a database server that cannot be reached or refuses the login: the
// connection and the database's message, never its host, port, user or database names.
AutomationError forClient(const ado::DatabaseConnectError& e, const PageSpec& spec) {
  return AutomationError(
      e.number(), "cannot connect to the database of " + connectionLabel(spec) + ": " + e.reason(),
      e.source());
}

}  // namespace

// The unused parameters give it the same signature as callWithPaging, so runPage can call either
// through the writer's row.
void callWithRecords(Dispatch& component, std::string_view method, Variant& records,
                     const PageSpec&, host::IRequest&) {
  call(component, method, {&records});
}

void callWithPaging(Dispatch& component, std::string_view method, Variant& records,
                    const PageSpec& page, host::IRequest& request) {
  Variant pagesizes = evaluate(page.pagesizes, request);
  Variant currentPage = evaluate(page.currentPage, request);
  call(component, method, {&records, &pagesizes, &currentPage});
}

void runPage(const PageSpec& spec, const host::PageContext& objects,
             const std::filesystem::path& siteFolder, const HostLog& log) {
  host::IRequest& request = *objects.Request;

  // Creation first: it switches on resume-next handling, which clears the ErrorState, so an error
  // recorded below reaches `result` intact.
  ComPtr<Dispatch> component;
  check(objects.Server->CreateObject(Text(kComponentProgId), component.put()));

  if (spec.log) {
    Variant note = evaluate(*spec.log, request);
    call(*component, "writelog", {&note});
  }

  if (!spec.sql) {
    Variant value = evaluate(spec.result, request);
    call(*component, "result", {&value});
    return;
  }

  ado::Parameters params;
  for (const auto& [name, source] : spec.params) params.emplace(name, evaluate(source, request));

  std::optional<ado::Connection> connection;
  Variant records;
  bool failed = true;
  try {
    connection.emplace(ado::Connection::open(spec.connectionUrl, siteFolder));
    ComPtr<ado::Recordset> recordset = connection->execute(
        *spec.sql, params,
        spec.cursor == Cursor::Static ? ado::CursorKind::Static : ado::CursorKind::Forward);
    records = Variant::object(ComPtr<Dispatch>(recordset));
    failed = false;
  } catch (const ado::DatabaseFileError& e) {
    log("connection '" + spec.connectionName + "': " + e.description());
    errorState().record(forClient(e, spec, siteFolder));
  } catch (const ado::DatabaseConnectError& e) {
    log("connection '" + spec.connectionName + "': " + e.description());
    errorState().record(forClient(e, spec));
  } catch (const AutomationError& e) {
    errorState().record(e);
  }
  if (failed) {
    Variant nothing;
    call(*component, "result", {&nothing});
    return;
  }

  const WriterEntry& writer = writerEntry(spec.writer);
  writer.call(*component, writer.name, records, spec, request);
}

}  // namespace asp::pages
