// A small page's database work: one read transaction that steps 20 rows of a SQLite database in
// rollback-journal mode, on 1 and on 8 threads, each with its own connection. The transaction's
// start is a good part of it (the checks for a hot journal and a WAL file, the locks, the change
// counter), which is what this shows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/ado/connection.h"
#include "platform/ado/recordset.h"

namespace {

using namespace asp;
using namespace asp::ado;

const std::string& databaseUrl() {
  static const std::string url = [] {
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path folder = std::filesystem::path(tmp ? tmp : "/tmp") /
                                         ("sqlite_transaction_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "items.db").string();
    Connection connection = Connection::open("sqlite:" + path + "?mode=rwc");
    connection.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, score REAL)");
    connection.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO items SELECT i, 'item ' || i, i * 0.5 FROM n");
    std::atexit([] {
      const char* dir = std::getenv("TMPDIR");
      std::filesystem::remove_all(std::filesystem::path(dir ? dir : "/tmp") /
                                  ("sqlite_transaction_bench_" + std::to_string(::getpid())));
    });
    return "sqlite:" + path;
  }();
  return url;
}

void BM_TwentyRowRead(benchmark::State& state) {
  static std::mutex setup;
  Connection connection = [] {
    std::lock_guard lock(setup);
    return Connection::open(databaseUrl());
  }();
  for (auto _ : state) {
    ComPtr<Recordset> rs =
        connection.execute("SELECT id, name, score FROM items ORDER BY id LIMIT 20");
    Fields& fields = rs->fields();
    while (!rs->eof()) {
      for (std::size_t i = 0; i < fields.count(); ++i)
        benchmark::DoNotOptimize(&fields.at(i).value());
      rs->moveNext();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_TwentyRowRead)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
