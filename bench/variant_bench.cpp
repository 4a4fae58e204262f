// The Variant operations on a writer's per-field path: copies, concatenation, comparison with a
// constant, text forms and per-row text rebuilds. Each reports its heap allocations per iteration
// (counted by the replaced global operator new, which the shared library uses as well).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "src/automation/unknown.h"
#include "src/automation/operations.h"
#include "src/automation/render.h"
#include "src/automation/variant.h"

namespace {
// Counts for the whole process, whichever thread allocates. Its constant initializer means it is
// ready before any static object's constructor can call operator new.
std::atomic<std::uint64_t> gAllocations{0};
}  // namespace

// Out of line, so the compiler does not pair the malloc inside with the frees of the deletes.
[[gnu::noinline]] void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for a failure here, so an empty request asks
  // for one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
// Sized deletes must end in free as well, since the memory came from malloc.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace asp {
namespace {

// Allocations per iteration from here to the end of the benchmark's loop.
class AllocationCounter {
 public:
  // Construct it after the benchmark's setup: whatever was allocated before this reading stays out
  // of the result.
  explicit AllocationCounter(benchmark::State& state)
      : state_(state), start_(gAllocations.load()) {}
  // Runs when the benchmark function returns, once the loop is over. kAvgIterations divides the
  // difference by the iterations, so 3,000 allocations over 1,000 iterations show as 3.
  ~AllocationCounter() {
    state_.counters["allocs"] = benchmark::Counter(
        static_cast<double>(gAllocations.load() - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  std::uint64_t start_;
};

// The smallest object: a count and a default value.
class Counted final : public Dispatch {
 public:
  HResult QueryInterface(const Guid&, void** out) noexcept override {
    *out = nullptr;
    return kNoInterface;
  }
  std::uint32_t AddRef() noexcept override { return ++refs_; }
  // Only counts down and never deletes, because the object's storage belongs to the function that
  // declared it.
  std::uint32_t Release() noexcept override { return --refs_; }  // lives on the stack
  HResult GetTypeInfoCount(std::uint32_t* count) noexcept override {
    *count = 0;
    return kOk;
  }
  HResult GetTypeInfo(std::uint32_t, const TypeInfo** out) noexcept override {
    *out = nullptr;
    return kNotImplemented;
  }
  HResult GetIDsOfNames(std::string_view, DispId*) noexcept override { return kUnknownName; }
  HResult Invoke(DispId, InvokeKind, Args, Variant* result) noexcept override {
    // A caller may pass no result, so the pointer is tested before the default value is written.
    if (result) *result = Variant::longInt(42);
    return kOk;
  }

 private:
  // Starts at 1 for the declaring function's own hold.
  std::atomic<std::uint32_t> refs_{1};
};

void BM_CopyString(benchmark::State& state) {
  Variant value = Variant::string("a field value of a typical length, in a record");
  AllocationCounter allocations(state);
  for (auto _ : state) {
    // The copy dies at the end of each pass, so the time covers releasing it as well as making it.
    Variant copy = value;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyString);

void BM_CopyObject(benchmark::State& state) {
  // Declared before the Variant that refers to it, so it is destroyed after it.
  Counted object;
  Variant value = Variant::object(&object);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    Variant copy = value;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyObject);

void BM_ConcatThree(benchmark::State& state) {
  Variant open = Variant::string("<pagecount type='numeric'>");
  Variant count = Variant::longInt(123456);
  Variant close = Variant::string("</pagecount>");
  AllocationCounter allocations(state);
  for (auto _ : state) {
    // The middle operand is a Long, so the time includes turning 123456 into text.
    Variant joined = concat({&open, &count, &close});
    benchmark::DoNotOptimize(joined);
  }
}
BENCHMARK(BM_ConcatThree);

void BM_CompareNumber(benchmark::State& state) {
  const Variant values[] = {Variant::integer(202), Variant::longInt(129), Variant::string("200"),
                            Variant::dbl(135.0)};
  const Variant& value = values[state.range(0)];
  AllocationCounter allocations(state);
  for (auto _ : state) {
    Variant outcome = compareNumber(value, Relation::Equal, 200);
    benchmark::DoNotOptimize(outcome);
  }
}
// Both ends are included: 0 to 3 picks Integer, Long, String and Double in turn. The upper bound
// must stay within the values array, which is indexed unchecked.
BENCHMARK(BM_CompareNumber)->DenseRange(0, 3)->ArgName("kind");

void BM_CompareTextConstant(benchmark::State& state) {
  // Built once, before the counter starts, so it adds nothing to the allocations.
  static const Text empty = Text::immortal("");
  const Variant values[] = {Variant::string("some text"), Variant::longInt(129)};
  const Variant& value = values[state.range(0)];
  AllocationCounter allocations(state);
  for (auto _ : state) {
    Variant outcome = compareText(value, Relation::Equal, empty);
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_CompareTextConstant)->DenseRange(0, 1)->ArgName("kind");

void BM_WriteText(benchmark::State& state) {
  const Variant values[] = {Variant::string("a field value"), Variant::longInt(1234567),
                            Variant::dbl(3.14159), Variant::date(45000.5)};
  const Variant& value = values[state.range(0)];
  std::string out;
  // Reserved before counting starts, so growth of the buffer does not show up as a cost of the
  // rendering.
  out.reserve(1 << 16);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    // Without this the texts would pile up: at 13 bytes each, the String case would outgrow the
    // 65,536 reserved bytes after 5,041 passes.
    out.clear();
    appendWriteText(out, value);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteText)->DenseRange(0, 3)->ArgName("kind");

void BM_AssignTextPerRow(benchmark::State& state) {
  Variant field;
  // At 43 bytes this is longer than any of the rows below (5, 23 and 1), so no later assignment
  // needs more room than the first.
  field.assignText("a value as wide as the widest of the column");
  const std::string_view rows[] = {"short", "a somewhat longer value", "x"};
  std::size_t i = 0;
  AllocationCounter allocations(state);
  for (auto _ : state) {
    // Cycles through the three rows, so the text both grows and shrinks between assignments.
    field.assignText(rows[i++ % 3]);
    benchmark::DoNotOptimize(field);
  }
}
BENCHMARK(BM_AssignTextPerRow);

}  // namespace
}  // namespace asp
