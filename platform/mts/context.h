// The transaction server stand-in: the application-server class and the thread's object context.
//
// `registerClasses` puts the application-server class into the process's class table. A host
// makes an object context from a page's five objects and sets it on the worker thread for the
// page's run; `ThreadContextScope` does both and clears it afterwards.
#pragma once

#include "src/host/object_context.h"
#include "src/host/page_context.h"

namespace asp::mts {

void registerClasses();

// A new object context whose Item gives the five objects of `page`. A null member makes Item fail
// for that name.
ComPtr<ObjectContext> makeObjectContext(const host::PageContext& page);

// The calling thread's object context (empty outside a page).
ComPtr<ObjectContext> threadObjectContext();
void setThreadObjectContext(ComPtr<ObjectContext> context);

// Sets the thread's object context for the scope's life and clears it after.
class ThreadContextScope {
 public:
  explicit ThreadContextScope(ComPtr<ObjectContext> context) {
    setThreadObjectContext(std::move(context));
  }
  ~ThreadContextScope() { setThreadObjectContext(nullptr); }
  ThreadContextScope(const ThreadContextScope&) = delete;
  ThreadContextScope& operator=(const ThreadContextScope&) = delete;
};

}  // namespace asp::mts
