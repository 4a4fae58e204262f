// Reading a row's fields allocates nothing once the field buffers have grown: one Field object per
// column serves every row and its Value is rebuilt in place. Counted with a replaced global
// operator new, so the databases' own (malloc) buffers are not part of the count.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "platform/ado/connection.h"
#include "platform/ado/recordset.h"

namespace {
std::atomic<long> gAllocations{0};
}

void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace asp::ado {
namespace {

void readRows(Recordset& rs, int rows) {
  Fields& fields = rs.fields();
  for (int r = 0; r < rows && !rs.eof(); ++r) {
    for (std::size_t i = 0; i < fields.count(); ++i) fields.at(i).value();
    rs.moveNext();
  }
}

TEST(FieldReuse, SteadyStateReadsAllocateNothing) {
  struct Case {
    const char* name;
    std::string url;
  };
  const char* pg = std::getenv("ASPSERVICE_TEST_POSTGRES");
  const Case kCases[] = {
      {"sqlite", "sqlite:" + (testing::TempDir() + "field_reuse.db?mode=rwc")},
      {"postgresql", pg ? pg : ""},
  };
  // Texts of one length from row 1000 on, numbers of both kinds; past several fetch batches.
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1000 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
      "SELECT i, 'text ' || i AS t, i * 0.5 AS half, NULL AS absent FROM n";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.url.empty()) {
      std::cout << "ASPSERVICE_TEST_POSTGRES is not set; PostgreSQL not checked\n";
      continue;
    }
    Connection connection = Connection::open(c.url);
    ComPtr<Recordset> rs = connection.execute(sql);
    readRows(*rs, 1500);
    const long before = gAllocations.load();
    readRows(*rs, 3000);
    EXPECT_EQ(gAllocations.load() - before, 0);
    EXPECT_FALSE(rs->eof());
  }
}

}  // namespace
}  // namespace asp::ado
