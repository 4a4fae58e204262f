// The transaction server's contract: the per-thread application-server object and the object
// context of the page that runs on a thread.
//
// A host sets the object context of the thread that runs a page before the page starts and clears
// it after (setThreadObjectContext in context.h); outside a page GetObjectContext gives no object.
// Both objects are used on the thread they belong to.
#pragma once

#include "src/automation/guid.h"
#include "src/automation/unknown.h"
#include "src/automation/variant.h"

namespace asp::mts {

inline constexpr Guid kClsidAppServer = Guid::of("{71E38F91-7E88-11CF-9EDE-0080C78B7F89}");
inline constexpr Guid kIidAppServer = Guid::of("{74C08641-CEDB-11CF-8B49-00AA00B8A790}");
inline constexpr Guid kIidObjectContext = Guid::of("{74C08646-CEDB-11CF-8B49-00AA00B8A790}");

class ObjectContext : public Dispatch {
 public:
  // The context item `name` ("Server", "Request", "Response", "Application", "Session"): a Variant
  // holding the host object. An unknown name fails.
  virtual HResult Item(const Text& name, Variant* out) noexcept = 0;

 protected:
  ~ObjectContext() = default;
};

class AppServer : public Dispatch {
 public:
  // The calling thread's object context, or nullptr (with kOk) outside a page.
  virtual HResult GetObjectContext(ObjectContext** out) noexcept = 0;

 protected:
  ~AppServer() = default;
};

}  // namespace asp::mts
