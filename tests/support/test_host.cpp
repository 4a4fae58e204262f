#include "tests/support/test_host.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "platform/mts/context.h"
#include "src/automation/ascii.h"
#include "src/automation/operations.h"
#include "src/automation/render.h"
#include "src/com/class_table.h"
#include "src/com/module_loader.h"
#include "src/com/registry.h"
#include "src/host/host_tables.h"

namespace asp::test {

namespace {

// "Request.Item(id)" gives "Request.Item"; an entry without a parenthesis is returned whole, since
// find then gives npos. The view points into `entry`, which must outlive it.
std::string_view callName(std::string_view entry) { return entry.substr(0, entry.find('(')); }

// The host state of the TestPage running on this thread, for the application-server object,
// which outlives pages.
thread_local HostState* activeState = nullptr;

}  // namespace

// The entry is logged before the switches are looked at, so a refused call still shows in the log.
void HostState::call(std::string entry) {
  calls.push_back(entry);
  for (Switch& s : switches) {
    // A switch may name the whole entry or just the call: "Server.MapPath" matches every path,
    // "Server.MapPath(/a)" that path alone.
    if (s.call != entry && s.call != callName(entry)) continue;
    if (s.skip > 0) {
      // With skip 2 the first two matching calls pass and the third fails. A later switch in the
      // list can still refuse a call that this one lets pass.
      --s.skip;
      continue;
    }
    // The switch stays in the list, so further matching calls fail too. Throwing ends the loop, so
    // the switches after this one do not count the call.
    throw AutomationError(s.number, s.description, "test host");
  }
}

// ---- Server ----

HResult FakeServer::CreateObject(const Text& progId, Dispatch** out) noexcept {
  return guarded([&] {
    if (!out) throw AutomationError(kPointer);
    *out = nullptr;
    // Logged before anything is created, so a switch can refuse the creation; the caller then
    // finds the null set above.
    state_->call("Server.CreateObject(" + std::string(progId.utf8()) + ")");
    *out = static_cast<Dispatch*>(createInstance(progId.utf8(), kIidDispatch).detach());
  });
}

// A path listed in mappedPaths gives its stored answer; another is resolved by its text alone.
// With siteFolder /site, "\a\..\b\" becomes "/a/../b/", then "/site/b/", and is returned as
// "/site/b".
HResult FakeServer::MapPath(const Text& path, Text* out) noexcept {
  return guarded([&] {
    if (!out) throw AutomationError(kPointer);
    std::string virtualPath(path.utf8());
    state_->call("Server.MapPath(" + virtualPath + ")");
    // Looked up before the backslashes are turned, so the key must match the caller's spelling
    // exactly, slashes and case included.
    if (auto found = mappedPaths.find(virtualPath); found != mappedPaths.end()) {
      *out = Text(found->second);
      return;
    }
    for (char& c : virtualPath) {
      if (c == '\\') c = '/';
    }
    // The leading slash has to go: joining a path with an absolute one would drop siteFolder. An
    // empty path falls to the second branch and gives pageFolder itself.
    std::filesystem::path mapped = !virtualPath.empty() && virtualPath[0] == '/'
                                       ? siteFolder / virtualPath.substr(1)
                                       : pageFolder / virtualPath;
    // Normalising works on the text without touching the disk, so the target need not exist. The
    // loop below leaves a lone "/" alone.
    std::string text = mapped.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    *out = Text(text);
  });
}

const TypeInfo& FakeServer::typeInfo() { return host::hostTypeInfo<host::kServerContract>; }

// ---- Request ----

namespace {

// What a request lookup hands out. It keeps the name and value found at that moment, so replacing
// the variable later does not change an item already fetched, and reading the value is logged
// apart from fetching the item.
class FakeRequestItem final : public DispatchObject<FakeRequestItem> {
 public:
  static const TypeInfo& typeInfo();
  FakeRequestItem(std::shared_ptr<HostState> state, std::string name, Variant value)
      : state_(std::move(state)), name_(std::move(name)), value_(std::move(value)) {}

  Variant value() {
    state_->call("RequestItem(" + name_ + ")");
    return value_;
  }

 private:
  std::shared_ptr<HostState> state_;
  std::string name_;
  Variant value_;
};

void invokeItemValue(Dispatch& self, Args, Variant& result) {
  result = FakeRequestItem::self(self).value();
}

constexpr host::OwnInvoker kItemOwn[] = {
    {"Item", host::table::kGet, &invokeItemValue},
};

}  // namespace

const TypeInfo& FakeRequestItem::typeInfo() {
  return host::hostTypeInfo<host::kRequestItemContract, kItemOwn>;
}

HResult FakeRequest::get_Item(const Text& name, Dispatch** out) noexcept {
  return lookUp("Request.Item", name, out);
}

HResult FakeRequest::lookUp(std::string_view call, const Text& name, Dispatch** out) noexcept {
  return guarded([&] {
    if (!out) throw AutomationError(kPointer);
    *out = nullptr;
    std::string key(name.utf8());
    state_->call(std::string(call) + "(" + key + ")");
    Variant value;
    for (const auto& [variable, stored] : variables_) {
      if (equalsIgnoringAsciiCase(variable, key)) {
        value = stored;
        break;
      }
    }
    *out = makeObject<FakeRequestItem>(state_, key, std::move(value)).detach();
  });
}

HResult FakeRequest::count(std::string_view call, std::int32_t* out) noexcept {
  return guarded([&] {
    if (!out) throw AutomationError(kPointer);
    state_->call(std::string(call));
    *out = static_cast<std::int32_t>(variables_.size());
  });
}

namespace {

// One of the request's collections; as the test host does not sort the variables into
// collections, it holds every variable.
class FakeRequestCollection final : public DispatchObject<FakeRequestCollection> {
 public:
  static const TypeInfo& typeInfo();
  FakeRequestCollection(ComPtr<FakeRequest> request, std::string_view name)
      : request_(std::move(request)), call_("Request." + std::string(name)) {}

  ComPtr<Dispatch> item(const Text& name) const {
    ComPtr<Dispatch> item;
    check(request_->lookUp(call_, name, item.put()));
    return item;
  }
  std::int32_t count() const {
    std::int32_t count = 0;
    check(request_->count(call_ + ".Count", &count));
    return count;
  }

 private:
  ComPtr<FakeRequest> request_;
  std::string call_;  // "Request.QueryString"...
};

void invokeCollectionItem(Dispatch& self, Args args, Variant& result) {
  result = Variant::object(FakeRequestCollection::self(self).item(textOf(*args[0])));
}

void invokeCollectionCount(Dispatch& self, Args, Variant& result) {
  result = Variant::longInt(FakeRequestCollection::self(self).count());
}

constexpr host::OwnInvoker kCollectionOwn[] = {
    {"Item", host::table::kGet, &invokeCollectionItem},
    {"Count", InvokeKind::PropertyGet, &invokeCollectionCount},
};

}  // namespace

const TypeInfo& FakeRequestCollection::typeInfo() {
  return host::hostTypeInfo<host::kRequestCollectionContract, kCollectionOwn>;
}

namespace {

// A collection with a name gives that variable, wherever the test put it; without one, the
// collection.
template <const std::string_view& collection>
void invokeCollection(Dispatch& self, Args args, Variant& result) {
  FakeRequest& request = FakeRequest::self(self);
  if (args.empty()) {
    result = Variant::object(
        makeObject<FakeRequestCollection>(ComPtr<FakeRequest>(&request), collection));
    return;
  }
  ComPtr<Dispatch> item;
  check(request.lookUp("Request." + std::string(collection), textOf(*args[0]), item.put()));
  result = Variant::object(std::move(item));
}

// Named constants because invokeCollection takes its name as a reference template argument, which
// needs an object with static storage; a string literal cannot be one.
constexpr std::string_view kQueryString = "QueryString";
constexpr std::string_view kForm = "Form";
constexpr std::string_view kCookies = "Cookies";
constexpr std::string_view kServerVariables = "ServerVariables";

constexpr host::OwnInvoker kRequestOwn[] = {
    {kQueryString, host::table::kGet, &invokeCollection<kQueryString>},
    {kForm, host::table::kGet, &invokeCollection<kForm>},
    {kCookies, host::table::kGet, &invokeCollection<kCookies>},
    {kServerVariables, host::table::kGet, &invokeCollection<kServerVariables>},
};

}  // namespace

const TypeInfo& FakeRequest::typeInfo() {
  return host::hostTypeInfo<host::kRequestContract, kRequestOwn>;
}

// ---- Response ----

HResult FakeResponse::put_CharSet(const Text& charSet) noexcept {
  return guarded([&] {
    state_->call("Response.put_CharSet(" + std::string(charSet.utf8()) + ")");
    // Checked after logging: a call that comes too late fails and keeps the old character set, yet
    // the log shows it was tried.
    if (headersSent) throw AutomationError(kFail, "The response headers have already been sent");
    charSet_ = std::string(charSet.utf8());
  });
}

HResult FakeResponse::put_ContentType(const Text& contentType) noexcept {
  return guarded([&] {
    state_->call("Response.put_ContentType(" + std::string(contentType.utf8()) + ")");
    if (headersSent) throw AutomationError(kFail, "The response headers have already been sent");
    contentType_ = std::string(contentType.utf8());
  });
}

// Keeps each value as passed in writes_ and the joined text in body_. The log entry carries no
// argument, so a test reads what was written from those two.
HResult FakeResponse::Write(const Variant& value) noexcept {
  return guarded([&] {
    state_->call("Response.Write");
    // After End a write still succeeds and is logged, but adds nothing.
    if (ended_) return;
    std::string rendered;
    // Rendered into a local first: if this throws, neither writes_ nor body_ has changed and the
    // two stay in step.
    appendWriteText(rendered, value);
    writes_.push_back(value);
    body_ += rendered;
  });
}

// Goes through Write, so it is logged as "Response.Write" and obeys the same switches.
HResult FakeResponse::WriteText(std::string_view utf8) noexcept {
  return Write(Variant(Text(utf8)));
}

// Only sets the flag that makes Write discard its input; control returns to the caller as from any
// other call.
HResult FakeResponse::End() noexcept {
  return guarded([&] {
    state_->call("Response.End");
    ended_ = true;
  });
}

HResult FakeResponse::getCharSet(Text* out) noexcept {
  return guarded([&] {
    state_->call("Response.get_CharSet");
    *out = Text(charSet_);
  });
}

HResult FakeResponse::getContentType(Text* out) noexcept {
  return guarded([&] {
    state_->call("Response.get_ContentType");
    *out = Text(contentType_);
  });
}

HResult FakeResponse::putStatus(const Variant& status) noexcept {
  return guarded([&] {
    // Converted before logging, since the entry needs the text; a value that textOf refuses
    // therefore leaves no entry.
    const Text text = textOf(status);
    state_->call("Response.put_Status(" + std::string(text.utf8()) + ")");
    if (headersSent) throw AutomationError(kFail, "The response headers have already been sent");
    status_ = std::string(text.utf8());
  });
}

HResult FakeResponse::getStatus(Text* out) noexcept {
  return guarded([&] {
    state_->call("Response.get_Status");
    *out = Text(status_);
  });
}

namespace {

void invokeGetCharSet(Dispatch& self, Args, Variant& result) {
  Text value;
  // A failure leaves through check before `result` is assigned. The other getters below work the
  // same way.
  check(FakeResponse::self(self).getCharSet(&value));
  result = Variant(std::move(value));
}
void invokeGetContentType(Dispatch& self, Args, Variant& result) {
  Text value;
  check(FakeResponse::self(self).getContentType(&value));
  result = Variant(std::move(value));
}
void invokePutStatus(Dispatch& self, Args args, Variant&) {
  check(FakeResponse::self(self).putStatus(*args[0]));
}
void invokeGetStatus(Dispatch& self, Args, Variant& result) {
  Text value;
  check(FakeResponse::self(self).getStatus(&value));
  result = Variant(std::move(value));
}

// Status has two rows because reading and assigning it run different invokers; the name alone does
// not choose one.
constexpr host::OwnInvoker kResponseOwn[] = {
    {"CharSet", InvokeKind::PropertyGet, &invokeGetCharSet},
    {"ContentType", InvokeKind::PropertyGet, &invokeGetContentType},
    {"Status", InvokeKind::PropertyPut, &invokePutStatus},
    {"Status", InvokeKind::PropertyGet, &invokeGetStatus},
};

}  // namespace

const TypeInfo& FakeResponse::typeInfo() {
  return host::hostTypeInfo<host::kResponseContract, kResponseOwn>;
}

const TypeInfo& FakeApplication::typeInfo() {
  return host::hostTypeInfo<host::kApplicationContract>;
}

const TypeInfo& FakeSession::typeInfo() { return host::hostTypeInfo<host::kSessionContract>; }

// ---- Object context ----

class FakeObjectContext final : public DispatchObject<FakeObjectContext, mts::ObjectContext> {
 public:
  static const TypeInfo& typeInfo();
  FakeObjectContext(std::shared_ptr<HostState> state, host::PageContext page)
      : state_(std::move(state)), page_(std::move(page)) {}

  HResult Item(const Text& name, Variant* out) noexcept override {
    return guarded([&] {
      if (!out) throw AutomationError(kPointer);
      std::string key(name.utf8());
      state_->call("Item(" + key + ")");
      // Overrides come first, so a test can replace one of the five page objects or add a name
      // that find does not know. Keys are compared with case, unlike request variables.
      if (auto found = overrides.find(key); found != overrides.end()) {
        *out = found->second;
        return;
      }
      *out = Variant::object(find(key));
    });
  }

  // Dropped when the host goes, so that the context stops holding the host's objects.
  void disconnect() {
    // Whoever still holds the context afterwards gets null for the five page objects, as find
    // reads the emptied page_.
    page_ = {};
    overrides.clear();
  }

  std::map<std::string, Variant> overrides;

 private:
  // Returns a borrowed pointer; page_ keeps the reference.
  Dispatch* find(std::string_view name) const {
    if (name == "Server") return page_.Server.get();
    if (name == "Request") return page_.Request.get();
    if (name == "Response") return page_.Response.get();
    if (name == "Application") return page_.Application.get();
    if (name == "Session") return page_.Session.get();
    throw AutomationError(kInvalidArg, "No context item named " + std::string(name), "test host");
  }

  std::shared_ptr<HostState> state_;
  host::PageContext page_;
};

const TypeInfo& FakeObjectContext::typeInfo() {
  return host::hostTypeInfo<host::kObjectContextContract>;
}

// ---- TestHost ----

TestHost::TestHost()
    : state_(std::make_shared<HostState>()),
      server_(makeObject<FakeServer>(state_)),
      request_(makeObject<FakeRequest>(state_)),
      response_(makeObject<FakeResponse>(state_)),
      application_(makeObject<FakeApplication>()),
      session_(makeObject<FakeSession>()) {
  // Made last, because pageContext() copies the pointers to the other five objects.
  context_ = makeObject<FakeObjectContext>(state_, pageContext());
}

TestHost::~TestHost() { context_->disconnect(); }

// Each result holds one more reference to each of the five objects while it lives, which shows in
// references().
host::PageContext TestHost::pageContext() const {
  return {ComPtr<host::IServer>(server_), ComPtr<host::IRequest>(request_),
          ComPtr<host::IResponse>(response_), ComPtr<host::IApplicationObject>(application_),
          ComPtr<host::ISessionObject>(session_)};
}

ComPtr<mts::ObjectContext> TestHost::objectContext() const {
  return ComPtr<mts::ObjectContext>(context_);
}

void TestHost::setContextItem(std::string name, Variant value) {
  context_->overrides[std::move(name)] = std::move(value);
}

// Copies the matching entries in call order; an empty prefix gives the whole log.
std::vector<std::string> TestHost::callsStartingWith(std::string_view prefix) const {
  std::vector<std::string> found;
  for (const std::string& entry : state_->calls) {
    if (entry.starts_with(prefix)) found.push_back(entry);
  }
  return found;
}

void TestHost::failCall(std::string call, std::int32_t number, std::string description, int skip) {
  // Must come before the next line, which moves `call` away.
  if (description.empty()) description = "The test host refused " + call;
  state_->switches.push_back({std::move(call), number, std::move(description), skip});
}

TestHost::References TestHost::references() const {
  // Each count less the one held by the context's PageContext.
  return {server_->references() - 1,      request_->references() - 1, response_->references() - 1,
          application_->references() - 1, session_->references() - 1, context_->references()};
}

bool TestHost::allReleased() const {
  // While a TestPage has set the context on its thread, that thread is the second holder beside
  // this host.
  const std::uint32_t contextHolders = contextActive_ ? 2 : 1;
  return references() == References{1, 1, 1, 1, 1, contextHolders};
}

// ---- The application-server object ----

namespace {

// Counts over all threads and is not reset here, so a test should compare the values before and
// after. The pending failure below is per thread and hits a creation on the thread that asked for
// it.
std::atomic<long> appServerCount{0};
thread_local std::optional<AutomationError> nextCreationFailure;

class TestAppServer final : public DispatchObject<TestAppServer, mts::AppServer> {
 public:
  static const TypeInfo& typeInfo();

  static HResult create(const Guid& iid, void** out) noexcept {
    return guarded([&] {
      if (nextCreationFailure) {
        // Copied out and cleared before throwing, so one request fails one creation. The failed
        // creation is not counted.
        AutomationError failure = *nextCreationFailure;
        nextCreationFailure.reset();
        throw failure;
      }
      ComPtr<TestAppServer> object = makeObject<TestAppServer>();
      appServerCount.fetch_add(1);
      // The caller keeps the reference QueryInterface adds; the local one goes at the end of the
      // scope, which frees the object if the interface is refused.
      check(object->QueryInterface(iid, out));
    });
  }

  HResult GetObjectContext(mts::ObjectContext** out) noexcept override {
    return guarded([&] {
      if (!out) throw AutomationError(kPointer);
      *out = nullptr;
      // Without a TestPage on this thread the call still works, just unlogged.
      if (activeState) activeState->call("GetObjectContext");
      *out = mts::threadObjectContext().detach();
    });
  }
};

}  // namespace

const TypeInfo& TestAppServer::typeInfo() { return host::hostTypeInfo<host::kAppServerContract>; }

void installTestAppServer() {
  // Initialising a local static runs once even when several threads arrive together, so the class
  // is added a single time however many pages are made.
  static const bool installed = [] {
    ClassTable::instance().add(mts::kClsidAppServer, {},
                               ComPtr<ClassFactory>(new SimpleClassFactory<TestAppServer>()));
    return true;
  }();
  (void)installed;
}

long appServersCreated() { return appServerCount.load(); }

void failNextAppServerCreation(std::int32_t number, std::string description) {
  // Replaces an earlier failure on this thread that no creation has used up yet.
  nextCreationFailure.emplace(number, std::move(description), "test host");
}

// ---- TestPage ----

TestPage::TestPage(bool withContext) : withContext_(withContext) {
  installTestAppServer();
  // A raw pointer into host_, cleared by the destructor before host_ goes. Keep one TestPage per
  // thread at a time: a second would take this over and clear it when it ends.
  activeState = host_.state_.get();
  if (withContext_) {
    mts::setThreadObjectContext(host_.objectContext());
    // Tells allReleased to expect the thread's extra reference to the context.
    host_.contextActive_ = true;
  }
}

TestPage::~TestPage() {
  // The destructor body runs before the members are destroyed, so the thread lets go of the
  // context while the host is still whole.
  if (withContext_) mts::setThreadObjectContext(nullptr);
  host_.contextActive_ = false;
  activeState = nullptr;
}

// Calls the component's own create function directly, with no ProgID lookup, and returns the
// HResult so that a test can examine a failure.
HResult TestPage::tryCreate(ComPtr<component::_aspservice>& out) {
  return component::aspservice::create(component::kIid, out.putVoid());
}

ComPtr<component::_aspservice> TestPage::create() {
  ComPtr<component::_aspservice> instance;
  check(tryCreate(instance));
  return instance;
}

ComPtr<Dispatch> TestPage::createThroughModule() {
  // Found by ProgID, so the class must be registered first. The cast below relies on having asked
  // for kIidDispatch, and detach with adopt passes the one reference on without changing the
  // count.
  ComPtr<Unknown> object = createInstance(component::kProgId, kIidDispatch);
  return ComPtr<Dispatch>::adopt(static_cast<Dispatch*>(object.detach()));
}

// ---- ModuleRegistration ----

std::filesystem::path ModuleRegistration::modulePath() {
  // A variable that is set but empty counts as unset, leaving the path fixed at build time.
  if (const char* dir = std::getenv("ASPSERVICE_BUILD_DIR"); dir && *dir) {
    return std::filesystem::path(dir) / "lib" / "quorl_aspservice.so";
  }
  return ASPSERVICE_MODULE_PATH;
}

ModuleRegistration::ModuleRegistration()
    : registry_(folder_.path() / "registry"), previous_(RegistryFile::path()) {
  // Must precede the export call, so that the module registers itself in this test's file and not
  // in the previous one. The old path was saved in the initialiser list, before this change.
  RegistryFile::setPath(registry_);
  check(ModuleLoader::instance().callExport(modulePath(), "DllRegisterServer"));
}

// Restores the path before folder_ is destroyed, so the registry path does not point into a
// removed folder.
ModuleRegistration::~ModuleRegistration() { RegistryFile::setPath(previous_); }

}  // namespace asp::test
