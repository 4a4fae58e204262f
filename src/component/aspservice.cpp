// The aspservice instance: creation and binding to the page, the two properties, the slots of
// `_aspservice` and its dispatch table.
#include "src/component/aspservice.h"

#include <string>

#include "src/automation/error_state.h"
#include "src/automation/operations.h"
#include "src/com/class_table.h"

namespace asp::component {

namespace {

// The thread's application-server object: filled by the first creation on the thread and shared
// by every later one; it lives as long as the thread.
thread_local ComPtr<mts::AppServer> threadAppServer;

// The class id string is a function static shared by all threads, while the object itself is per
// thread. If creation throws, the thread's reference stays empty and the next call tries again.
mts::AppServer& appServer() {
  if (!threadAppServer) {
    static const std::string clsid = mts::kClsidAppServer.toString();
    threadAppServer = createInstanceAs<mts::AppServer>(clsid, mts::kIidAppServer);
  }
  return *threadAppServer;
}

// The object in a context item, under the host interface `iid`. An item without an object leaves
// the reference empty; the operations that need it then fail.
// `name` is an immortal Text, so that asking for an item copies and allocates nothing.
template <class Interface>
ComPtr<Interface> takeItem(mts::ObjectContext& context, const Text& name, const Guid& iid) {
  Variant item;
  check(context.Item(name, &item));
  if (item.isEmpty() || (item.isObject() && !item.asObject())) return nullptr;
  if (!item.isObject()) {
    throw AutomationError(
        errors::kTypeMismatch,
        std::string("The context item \"") + std::string(name.utf8()) + "\" is not an object");
  }
  ComPtr<Interface> object;
  const HResult status = item.asObject()->QueryInterface(iid, object.putVoid());
  if (failed(status)) {
    throw AutomationError(status, std::string("The context item \"") + std::string(name.utf8()) +
                                      "\" does not offer the interface the component needs");
  }
  return object;
}

// Being noreturn, it lets the accessors below dereference right after their test. A missing item
// therefore raises when it is first used, not when takeItem reads it.
[[noreturn]] void noHostObject(const char* name) {
  throw AutomationError(errors::kObjectRequired,
                        std::string("The page gave no ") + name + " object to the component");
}

}  // namespace

// The creating thread is recorded here, and `slot` compares every later caller with it. The count
// goes up once per constructed instance and down in the destructor, so an instance dropped because
// bind() failed is balanced too.
aspservice::aspservice() : owner_(std::this_thread::get_id()) { moduleCounter().objectCreated(); }

aspservice::~aspservice() { moduleCounter().objectDestroyed(); }

HResult aspservice::create(const Guid& iid, void** out) noexcept {
  // Tested before `guarded` because the next statement already writes through `out`; clearing it
  // there means a failed creation leaves the caller a null pointer.
  if (!out) return kPointer;
  *out = nullptr;
  return guarded([&] {
    // A failure anywhere below drops `instance`, which releases whatever it had taken.
    ComPtr<aspservice> instance(new aspservice());
    instance->bind();
    // The caller gets a reference of its own from QueryInterface, so the object outlives
    // `instance`, which lets go when the lambda ends.
    check(instance->QueryInterface(iid, out));
  });
}

void aspservice::bind() {
  mts::AppServer& server = appServer();
  check(server.GetObjectContext(objContext.put()));
  if (!objContext) {
    throw AutomationError(errors::kObjectRequired,
                          "The component was created outside a page: there is no object context");
  }
  static const Text kServer = Text::immortal("Server");
  static const Text kRequest = Text::immortal("Request");
  static const Text kResponse = Text::immortal("Response");
  static const Text kApplication = Text::immortal("Application");
  static const Text kSession = Text::immortal("Session");
  Server = takeItem<host::IServer>(*objContext, kServer, host::kIidServer);
  Request = takeItem<host::IRequest>(*objContext, kRequest, host::kIidRequest);
  Response = takeItem<host::IResponse>(*objContext, kResponse, host::kIidResponse);
  Application =
      takeItem<host::IApplicationObject>(*objContext, kApplication, host::kIidApplicationObject);
  Session = takeItem<host::ISessionObject>(*objContext, kSession, host::kIidSessionObject);

  static const Text kCharSet = Text::immortal("utf-8");
  static const Text kContentType = Text::immortal("text/xml");
  static const Text kDataxmlVar = Text::immortal("2004");
  static const Text kCdataTypeList = Text::immortal(";129;130;203;202;201;200;");
  ResumeNext resume;
  resume([&] { check(response().put_CharSet(kCharSet)); });
  resume([&] { check(response().put_ContentType(kContentType)); });
  resume([&] { dataxmlVar = kDataxmlVar; });
  resume([&] { cdataTypeList = kCdataTypeList; });
}

// The reference is borrowed: it stays valid only while this instance holds its own, so a caller
// that keeps the object longer must add a reference.
host::IServer& aspservice::server() const {
  if (!Server) noHostObject("Server");
  return *Server;
}

host::IRequest& aspservice::request() const {
  if (!Request) noHostObject("Request");
  return *Request;
}

void aspservice::missingHostObject(const char* name) { noHostObject(name); }

namespace {
// The refusal of a call from another thread. Out of line and cold, so that a slot builds no error
// on its way to the operation.
[[gnu::cold, gnu::noinline]] HResult refuseOtherThread() noexcept {
  return reportError(AutomationError(
      kWrongThread, "The object was called from a thread other than the one that created it",
      "aspservice"));
}
}  // namespace

// Since slots are noexcept, an exception that got past `guarded` would end the process; work that
// can throw belongs inside the operation. The lambdas capture by reference, which holds because
// they run before the slot returns.
template <class Operation>
HResult aspservice::slot(Operation&& operation) noexcept {
  // This comes before the operation touches any field, which is what lets the fields go without
  // locks.
  if (std::this_thread::get_id() != owner_) return refuseOtherThread();
  return guarded(std::forward<Operation>(operation));
}

namespace {
// Turns a null argument into an AutomationError, so it must be called inside the operation, where
// `guarded` can report it.
template <class T>
T& required(T* pointer) {
  if (!pointer) throw AutomationError(kPointer);
  return *pointer;
}
}  // namespace

HResult aspservice::get_dataxmlVar(Text* out) noexcept {
  return slot([&] { required(out) = dataxmlVar; });
}

HResult aspservice::put_dataxmlVar(Text value) noexcept {
  return slot([&] { dataxmlVar = std::move(value); });
}

HResult aspservice::get_conn(Variant* out) noexcept {
  return slot([&] { required(out) = conn; });
}

HResult aspservice::put_conn(Variant* value) noexcept {
  // Let and set store the same thing: the Variant is copied as it stands, so an object is kept as
  // a counted reference and no property of it is read.
  return slot([&] { conn = required(value); });
}

HResult aspservice::putref_conn(Variant* value) noexcept {
  return slot([&] { conn = required(value); });
}

HResult aspservice::getVar(Variant* getName, Variant* out) noexcept {
  // The right side of an assignment is evaluated first, so `out` is written only after the
  // operation has returned. If it raises, the caller's result keeps its old value. The same holds
  // for the slots below.
  return slot([&] { required(out) = getVarImpl(required(getName)); });
}

HResult aspservice::result(Variant* resultContent, Variant* out) noexcept {
  return slot([&] { required(out) = resultImpl(required(resultContent)); });
}

HResult aspservice::resultpage(Variant* resultContent, Variant* pagesizes, Variant* currentPage,
                               Variant* out) noexcept {
  return slot([&] {
    required(out) =
        resultpageImpl(required(resultContent), required(pagesizes), required(currentPage));
  });
}

HResult aspservice::getPropertyTypeDsc(Variant* lngType, Variant* out) noexcept {
  return slot([&] { required(out) = getPropertyTypeDscImpl(required(lngType)); });
}

HResult aspservice::isChkInteger(Variant* para, Variant* out) noexcept {
  // isChkIntegerImpl is noexcept, so inside the operation only a null pointer can raise.
  return slot([&] { required(out) = isChkIntegerImpl(required(para)); });
}

HResult aspservice::writelog(Variant* wrstr, Variant* out) noexcept {
  return slot([&] { required(out) = writelogImpl(required(wrstr)); });
}

// ---- Dispatch table ----
//
// Each invoker calls its slot through `_aspservice`, as an early-bound caller would, so a call by
// name or number meets the same thread check and error handling.

namespace {

// The cast is unchecked: `self` must be an _aspservice. That holds as long as these invokers are
// reached only through the table that aspservice::typeInfo returns.
_aspservice& instance(Dispatch& self) { return static_cast<_aspservice&>(self); }

void invokeGetDataxmlVar(Dispatch& self, Args, Variant& result) {
  // The slot fills a Text, not a Variant, so the value goes through a local; `result` stays
  // untouched if check() raises.
  Text value;
  check(instance(self).get_dataxmlVar(&value));
  result = Variant(std::move(value));
}

void invokePutDataxmlVar(Dispatch& self, Args args, Variant&) {
  // args[0] is read without a count test and relies on the one parameter that the member's table
  // entry declares. The value is converted to text first, because the slot takes a Text.
  check(instance(self).put_dataxmlVar(textOf(*args[0])));
}

void invokeGetConn(Dispatch& self, Args, Variant& result) {
  check(instance(self).get_conn(&result));
}

void invokePutConn(Dispatch& self, Args args, Variant&) { check(instance(self).put_conn(args[0])); }

void invokePutRefConn(Dispatch& self, Args args, Variant&) {
  check(instance(self).putref_conn(args[0]));
}

void invokeGetVar(Dispatch& self, Args args, Variant& result) {
  // The argument pointer is passed on as it is, so the operation works on the same Variant the
  // dispatch caller supplied, and changes to it are seen there.
  check(instance(self).getVar(args[0], &result));
}

void invokeResult(Dispatch& self, Args args, Variant& result) {
  check(instance(self).result(args[0], &result));
}

void invokeResultpage(Dispatch& self, Args args, Variant& result) {
  // The positions must stay in the order of kResultpage.
  check(instance(self).resultpage(args[0], args[1], args[2], &result));
}

void invokeGetPropertyTypeDsc(Dispatch& self, Args args, Variant& result) {
  check(instance(self).getPropertyTypeDsc(args[0], &result));
}

void invokeIsChkInteger(Dispatch& self, Args args, Variant& result) {
  check(instance(self).isChkInteger(args[0], &result));
}

void invokeWritelog(Dispatch& self, Args args, Variant& result) {
  check(instance(self).writelog(args[0], &result));
}

// Matches the slots that take a Variant pointer, through which a method can also write back;
// kTextValue is input only, as its slot takes the text by value.
constexpr std::uint8_t kInOut = kParamIn | kParamOut;

constexpr ParamInfo kTextValue[] = {{"value", Kind::String, kParamIn}};
constexpr ParamInfo kVariantValue[] = {{"value", Kind::Variant, kInOut}};
constexpr ParamInfo kGetName[] = {{"getName", Kind::Variant, kInOut}};
constexpr ParamInfo kResultContent[] = {{"resultContent", Kind::Variant, kInOut}};
constexpr ParamInfo kResultpage[] = {{"resultContent", Kind::Variant, kInOut},
                                     {"pagesizes", Kind::Variant, kInOut},
                                     {"currentPage", Kind::Variant, kInOut}};
constexpr ParamInfo kLngType[] = {{"lngType", Kind::Variant, kInOut}};
constexpr ParamInfo kPara[] = {{"para", Kind::Variant, kInOut}};
constexpr ParamInfo kWrstr[] = {{"wrstr", Kind::Variant, kInOut}};

// In slot order.
constexpr MemberInfo kMembers[] = {
    {"dataxmlVar",
     kDispIdDataxmlVar,
     InvokeKind::PropertyGet,
     {},
     Kind::String,
     0,
     &invokeGetDataxmlVar},
    {"dataxmlVar", kDispIdDataxmlVar, InvokeKind::PropertyPut, kTextValue, Kind::Empty, 1,
     &invokePutDataxmlVar},
    {"conn", kDispIdConn, InvokeKind::PropertyGet, {}, Kind::Variant, 0, &invokeGetConn},
    {"conn", kDispIdConn, InvokeKind::PropertyPut, kVariantValue, Kind::Empty, 1, &invokePutConn},
    {"conn", kDispIdConn, InvokeKind::PropertyPutRef, kVariantValue, Kind::Empty, 1,
     &invokePutRefConn},
    {"getVar", kDispIdGetVar, InvokeKind::Method, kGetName, Kind::Variant, 1, &invokeGetVar},
    {"result", kDispIdResult, InvokeKind::Method, kResultContent, Kind::Variant, 1, &invokeResult},
    {"resultpage", kDispIdResultpage, InvokeKind::Method, kResultpage, Kind::Variant, 3,
     &invokeResultpage},
    {"getPropertyTypeDsc", kDispIdGetPropertyTypeDsc, InvokeKind::Method, kLngType, Kind::Variant,
     1, &invokeGetPropertyTypeDsc},
    {"isChkInteger", kDispIdIsChkInteger, InvokeKind::Method, kPara, Kind::Variant, 1,
     &invokeIsChkInteger},
    {"writelog", kDispIdWritelog, InvokeKind::Method, kWrstr, Kind::Variant, 1, &invokeWritelog},
};

}  // namespace

// The table is built on the first call and shared by all instances. A dispatch number alone does
// not pick an entry: dataxmlVar has two and conn three, told apart by InvokeKind. A new slot needs
// its invoker, parameter list and entry added in slot order.
const TypeInfo& aspservice::typeInfo() {
  static const TypeInfo info{
      .className = "aspservice",
      .interfaceName = "_aspservice",
      .iid = kIid,
      .flags = kTypeHidden | kTypeDual | kTypeNonExtensible | kTypeOleAutomation,
      .members = kMembers,
  };
  return info;
}

}  // namespace asp::component
