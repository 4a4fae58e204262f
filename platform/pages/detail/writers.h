// The component's writers a page file may name, one row each. The page-file checker reads the names
// it accepts, the cursor a page gets when it names none and whether [paging] applies; the page
// runner reads how the writer is called. A new writer is a Writer value, its row and its call.
//
// Constant data; any thread may read it.
#pragma once

#include <cassert>
#include <cstddef>
#include <iterator>
#include <string_view>

#include "platform/pages/page_file.h"
#include "src/automation/unknown.h"
#include "src/host/host_objects.h"

namespace asp::pages {

// Calls the component's method `method` with the page's recordset and the arguments that follow it
// in that writer, evaluated for `request`.
using WriterCall = void (*)(Dispatch& component, std::string_view method, Variant& records,
                            const PageSpec& page, host::IRequest& request);

// result(records).
void callWithRecords(Dispatch& component, std::string_view method, Variant& records,
                     const PageSpec& page, host::IRequest& request);
// resultpage(records, pagesizes, currentPage), the last two from [paging].
void callWithPaging(Dispatch& component, std::string_view method, Variant& records,
                    const PageSpec& page, host::IRequest& request);

struct WriterEntry {
  std::string_view name;  // as a page file writes it, and the component's method
  Writer writer;
  WriterCall call;
  Cursor defaultCursor;  // when the page names none

  // Whether the writer takes [paging]: its call is the one that reads it.
  constexpr bool paged() const { return call == callWithPaging; }
};

inline constexpr WriterEntry kWriters[] = {
    {"result", Writer::Result, callWithRecords, Cursor::Forward},
    {"resultpage", Writer::ResultPage, callWithPaging, Cursor::Static},
};

// The row named `name`, or null.
constexpr const WriterEntry* findWriter(std::string_view name) {
  for (const WriterEntry& entry : kWriters) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// The rows are in the order of Writer's values, so that a page's writer finds its row at once.
constexpr bool rowsInWriterOrder() {
  for (std::size_t i = 0; i < std::size(kWriters); ++i) {
    if (kWriters[i].writer != static_cast<Writer>(i)) return false;
  }
  return true;
}
static_assert(rowsInWriterOrder(), "kWriters lists the writers in the order of enum Writer");

// The row of `writer`. Requires: `writer` has a row (a page's writer comes from findWriter).
constexpr const WriterEntry& writerEntry(Writer writer) {
  assert(static_cast<std::size_t>(writer) < std::size(kWriters));
  return kWriters[static_cast<std::size_t>(writer)];
}

}  // namespace asp::pages
