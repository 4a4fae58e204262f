// The record writer's cost per field: 100,000 records of 6 fields from the in-memory recordset,
// through `result`, into a Response that discards what it is given. Reports nanoseconds and heap
// allocations per field (every operator new in the process while the writer runs: the component's,
// the run time's and the fake recordset's).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "src/component/aspservice.h"
#include "tests/support/fake_recordset.h"
#include "tests/support/test_host.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

// Out of line, so the compiler does not pair the malloc inside with the frees of the deletes.
[[gnu::noinline]] void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace asp {
namespace {

// A Response that takes every Write and keeps nothing but a count of bytes, as a response that
// has already sent them would.
class DiscardingResponse final : public DispatchObject<DiscardingResponse, host::IResponse> {
 public:
  static const TypeInfo& typeInfo() {
    static const TypeInfo info{
        .className = "IResponse",
        .interfaceName = "IResponse",
        .iid = host::kIidResponse,
        .members = {},
    };
    return info;
  }
  HResult put_CharSet(const Text&) noexcept override { return kOk; }
  HResult put_ContentType(const Text&) noexcept override { return kOk; }
  HResult Write(const Variant& value) noexcept override {
    ++writes;
    if (value.isString()) bytes += static_cast<long>(value.asText().bytes());
    return kOk;
  }
  HResult WriteText(std::string_view utf8) noexcept override {
    ++writes;
    bytes += static_cast<long>(utf8.size());
    return kOk;
  }
  HResult End() noexcept override { return kOk; }

  long writes = 0;
  long bytes = 0;
};

constexpr int kRecords = 100'000;
constexpr int kFields = 6;

void BM_ResultOfSixFields(benchmark::State& state) {
  test::TestPage page;
  ComPtr<DiscardingResponse> response = makeObject<DiscardingResponse>();
  page.host().setContextItem("Response", Variant::object(response.get()));
  page.host().request().setVariable("amp;subName", Variant::string("list"));
  ComPtr<component::_aspservice> instance = page.create();

  std::vector<std::vector<Variant>> rows;
  for (int i = 0; i < 16; ++i) {
    rows.push_back({Variant::longInt(1000 + i), Variant::string("Title of the record & more"),
                    Variant::dbl(12.5 + i), Variant::date(45000.25 + i), Variant::string("CODE-7"),
                    Variant::integer(static_cast<std::int16_t>(i))});
  }
  test::RecordsetVariant records = test::makeRecordset(
      {test::FakeColumn("id", 3), test::FakeColumn("title", 202), test::FakeColumn("price", 5),
       test::FakeColumn("changed", 135), test::FakeColumn("code", 200), test::FakeColumn("qty", 2)},
      rows);
  records.fake->cycleRows(kRecords);
  records.fake->setKeepLog(false);

  long allocated = 0;
  for (auto _ : state) {
    records.fake->setPosition(0);
    Variant out;
    const long before = allocations.load(std::memory_order_relaxed);
    if (failed(instance->result(&records.value, &out))) {
      state.SkipWithError("result failed");
      break;
    }
    allocated += allocations.load(std::memory_order_relaxed) - before;
  }

  const double fields = static_cast<double>(kRecords) * kFields;
  state.counters["per_field"] = benchmark::Counter(
      fields, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_field"] =
      static_cast<double>(allocated) / (fields * static_cast<double>(state.iterations()));
  state.counters["writes_per_record"] =
      static_cast<double>(response->writes) /
      (static_cast<double>(kRecords) * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ResultOfSixFields)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace asp
