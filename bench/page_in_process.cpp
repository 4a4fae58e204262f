// The writer's cost against the database's own, in one process, for hyperfine to compare:
//
//   page_in_process page SITE PAGE [QUERY]  runs the page file SITE/PAGE.page as the host runs it
//                                           (component from the registry, real recordset, the
//                                           host's Response), into a stream that discards the bytes
//   page_in_process repeat N SITE PAGE      the same, N times over in one process: the cost of a
//                                           short page without the process's start
//   page_in_process scan DB SQL             steps SQL on the SQLite file DB and reads every column
//                                           of every row: the most any writer of it could reach
//
// Both print the number of rows or bytes they saw on standard error, so a run that silently read
// nothing is noticed.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/mts/context.h"
#include "platform/pages/page_site.h"
#include "platform/web/page_objects.h"
#include "platform/web/site_config.h"
#include "src/automation/error_state.h"
#include "src/com/registry.h"

namespace asp {
namespace {

// What a connection would send, counted and dropped.
class DiscardingStream final : public web::ResponseStream {
 public:
  void send(const web::ResponseHead*, std::span<const std::string_view> body, bool) override {
    for (std::string_view piece : body) bytes += piece.size();
  }
  std::uint64_t bytes = 0;
};

void runOnce(const std::filesystem::path& site, pages::PageSite& pages,
             const web::SiteConfig& config, const std::string& page, const std::string& query,
             DiscardingStream& stream) {
  web::RequestData request;
  request.method = "GET";
  request.path = "/" + page;
  request.query = query;
  request.protocol = "HTTP/1.1";
  request.remoteAddress = "127.0.0.1";
  request.serverName = "127.0.0.1";

  web::PageObjects objects;
  objects.Server = makeObject<web::WebServer>(std::filesystem::canonical(site), request.path);
  objects.Request = makeObject<web::WebRequest>(std::move(request));
  objects.Response = makeObject<web::WebResponse>(
      stream, config.host.responseBuffer, std::chrono::steady_clock::now() + std::chrono::hours(1));
  objects.Application = makeObject<web::WebApplication>();
  objects.Session = makeObject<web::WebSession>();
  {
    mts::ThreadContextScope scope(mts::makeObjectContext(objects.context()));
    const web::Page run = pages.load(site / (page + std::string(pages::kPageExtension)), nullptr);
    run(objects);
    objects.Response->complete();
  }
  objects.Response->detach();
}

int runPage(const std::filesystem::path& site, const std::string& page, const std::string& query,
            long times = 1) {
  const web::SiteConfig config = web::loadSiteConfig(site);
  if (config.registry) RegistryFile::setPath(*config.registry);
  mts::registerClasses();
  auto pages = std::make_shared<pages::PageSite>(site, config.connections);
  DiscardingStream stream;
  for (long i = 0; i < times; ++i) runOnce(site, *pages, config, page, query, stream);
  std::fprintf(stderr, "%llu bytes\n", static_cast<unsigned long long>(stream.bytes));
  return stream.bytes > 0 ? 0 : 1;
}

int scan(const char* file, const char* sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "cannot open %s\n", file);
    return 1;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return 1;
  }
  const int columns = sqlite3_column_count(stmt);
  std::uint64_t rows = 0;
  std::uint64_t checksum = 0;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    ++rows;
    // Each column through its value object, the cheapest way to read it (as the recordset does).
    for (int i = 0; i < columns; ++i) {
      sqlite3_value* const value = sqlite3_column_value(stmt, i);
      switch (sqlite3_value_type(value)) {
        case SQLITE_INTEGER:
          checksum += static_cast<std::uint64_t>(sqlite3_value_int64(value));
          break;
        case SQLITE_FLOAT:
          checksum += static_cast<std::uint64_t>(sqlite3_value_double(value));
          break;
        case SQLITE_TEXT:
          checksum += sqlite3_value_text(value)[0];
          checksum += static_cast<std::uint64_t>(sqlite3_value_bytes(value));
          break;
        case SQLITE_BLOB:
          sqlite3_value_blob(value);
          checksum += static_cast<std::uint64_t>(sqlite3_value_bytes(value));
          break;
        default:
          break;
      }
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (rc != SQLITE_DONE) return 1;
  std::fprintf(stderr, "%llu rows (checksum %llu)\n", static_cast<unsigned long long>(rows),
               static_cast<unsigned long long>(checksum));
  return rows > 0 ? 0 : 1;
}

}  // namespace
}  // namespace asp

int main(int argc, char** argv) {
  try {
    if (argc >= 4 && std::strcmp(argv[1], "page") == 0) {
      return asp::runPage(argv[2], argv[3], argc >= 5 ? argv[4] : "");
    }
    if (argc == 4 && std::strcmp(argv[1], "scan") == 0) return asp::scan(argv[2], argv[3]);
    if (argc == 5 && std::strcmp(argv[1], "repeat") == 0) {
      return asp::runPage(argv[3], argv[4], "", std::strtol(argv[2], nullptr, 10));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "page_in_process: %s\n", e.what());
    return 1;
  }
  std::fprintf(
      stderr, "usage: page_in_process page SITE PAGE [QUERY] | repeat N SITE PAGE | scan DB SQL\n");
  return 2;
}
