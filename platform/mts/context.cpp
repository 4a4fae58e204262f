// The application-server class and the object context a host gives each page thread.
#include "platform/mts/context.h"

#include <array>
#include <string>
#include <string_view>

#include "src/automation/ascii.h"
#include "src/com/class_table.h"
#include "src/com/dispatch_object.h"
#include "src/host/host_tables.h"

namespace asp::mts {

namespace {

// One slot per thread, empty at first, so pages running on different threads never see each
// other's context.
thread_local ComPtr<ObjectContext> currentContext;

// Adds no reference, and null stays null, which find relies on to notice a missing object.
Dispatch* asDispatch(Unknown* object) noexcept {
  // Every host interface derives from Dispatch in single inheritance.
  return static_cast<Dispatch*>(object);
}

class PageObjectContext final : public DispatchObject<PageObjectContext, ObjectContext> {
 public:
  static const TypeInfo& typeInfo();

  explicit PageObjectContext(host::PageContext page) : page_(std::move(page)) {}

  // Being noexcept, it must let no exception out, so even the null check throws inside guarded.
  HResult Item(const Text& name, Variant* out) noexcept override {
    return guarded([&] {
      if (!out) throw AutomationError(kPointer);
      *out = Variant::object(find(name.utf8()));
    });
  }

 private:
  // Ignores ASCII case: "session" finds "Session". The pointer is borrowed from page_. An unknown
  // name fails with kInvalidArg, a known one whose object is null with kFail.
  Dispatch* find(std::string_view name) const {
    const std::array<std::pair<std::string_view, Dispatch*>, 5> items{{
        {"Server", asDispatch(page_.Server.get())},
        {"Request", asDispatch(page_.Request.get())},
        {"Response", asDispatch(page_.Response.get())},
        {"Application", asDispatch(page_.Application.get())},
        {"Session", asDispatch(page_.Session.get())},
    }};
    for (const auto& [itemName, object] : items) {
      if (!equalsIgnoringAsciiCase(itemName, name)) continue;
      if (!object) {
        throw AutomationError(kFail,
                              "The object context has no " + std::string(itemName) + " object",
                              "ObjectContext");
      }
      return object;
    }
    throw AutomationError(kInvalidArg,
                          "The object context has no item named \"" + std::string(name) + "\"",
                          "ObjectContext");
  }

  // A copy of the caller's PageContext, so pointers changed there later do not show here.
  host::PageContext page_;
};

const TypeInfo& PageObjectContext::typeInfo() {
  return host::hostTypeInfo<host::kObjectContextContract>;
}

class AppServerObject final : public DispatchObject<AppServerObject, AppServer> {
 public:
  static const TypeInfo& typeInfo();

  // The temporary lasts only to the end of the statement; from then on the reference
  // QueryInterface put in `*out` keeps the object alive.
  static HResult create(const Guid& iid, void** out) noexcept {
    return guarded([&] { check(makeObject<AppServerObject>()->QueryInterface(iid, out)); });
  }

  HResult GetObjectContext(ObjectContext** out) noexcept override {
    if (!out) return kPointer;
    *out = threadObjectContext().detach();
    return kOk;
  }
};

const TypeInfo& AppServerObject::typeInfo() { return host::hostTypeInfo<host::kAppServerContract>; }

}  // namespace

void registerClasses() {
  ClassTable::instance().add(kClsidAppServer, {},
                             ComPtr<ClassFactory>(new SimpleClassFactory<AppServerObject>()));
}

ComPtr<ObjectContext> makeObjectContext(const host::PageContext& page) {
  return makeObject<PageObjectContext>(page);
}

ComPtr<ObjectContext> threadObjectContext() { return currentContext; }

// Replaces the context without stacking it: once an inner ThreadContextScope ends, the thread has
// none, even within an outer scope.
void setThreadObjectContext(ComPtr<ObjectContext> context) { currentContext = std::move(context); }

}  // namespace asp::mts
