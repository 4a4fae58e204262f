#include "tests/support/test_host.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "platform/com/class_table.h"
#include "platform/com/module_loader.h"
#include "platform/com/registry.h"
#include "platform/mts/context.h"
#include "src/automation/operations.h"
#include "src/automation/render.h"

namespace asp::test {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view callName(std::string_view entry) { return entry.substr(0, entry.find('(')); }

// The host state of the TestPage running on this thread, for the application-server object,
// which outlives pages.
thread_local HostState* activeState = nullptr;

}  // namespace

void HostState::call(std::string entry) {
  calls.push_back(entry);
  for (Switch& s : switches) {
    if (s.call != entry && s.call != callName(entry)) continue;
    if (s.skip > 0) {
      --s.skip;
      continue;
    }
    throw AutomationError(s.number, s.description, "test host");
  }
}

// ---- Server ----

HResult FakeServer::CreateObject(const Text& progId, Dispatch** out) noexcept {
  return guarded([&] {
    if (!out) throw AutomationError(kPointer);
    *out = nullptr;
    state_->call("Server.CreateObject(" + std::string(progId.utf8()) + ")");
    *out = static_cast<Dispatch*>(createInstance(progId.utf8(), kIidDispatch).detach());
  });
}

HResult FakeServer::MapPath(const Text& path, Text* out) noexcept {
  return guarded([&] {
    if (!out) throw AutomationError(kPointer);
    std::string virtualPath(path.utf8());
    state_->call("Server.MapPath(" + virtualPath + ")");
    if (auto found = mappedPaths.find(virtualPath); found != mappedPaths.end()) {
      *out = Text(found->second);
      return;
    }
    for (char& c : virtualPath) {
      if (c == '\\') c = '/';
    }
    std::filesystem::path mapped = !virtualPath.empty() && virtualPath[0] == '/'
                                       ? siteFolder / virtualPath.substr(1)
                                       : pageFolder / virtualPath;
    std::string text = mapped.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    *out = Text(text);
  });
}

namespace {
void invokeCreateObject(Dispatch& self, Args args, Variant& result) {
  ComPtr<Dispatch> object;
  check(static_cast<host::IServer&>(self).CreateObject(textOf(*args[0]), object.put()));
  result = Variant::object(object);
}
void invokeMapPath(Dispatch& self, Args args, Variant& result) {
  Text mapped;
  check(static_cast<host::IServer&>(self).MapPath(textOf(*args[0]), &mapped));
  result = Variant(mapped);
}
constexpr ParamInfo kProgIdParam[] = {{"progId", Kind::String}};
constexpr ParamInfo kPathParam[] = {{"path", Kind::String}};
}  // namespace

const TypeInfo& FakeServer::typeInfo() {
  static const MemberInfo members[] = {
      {"CreateObject", 1, InvokeKind::Method, kProgIdParam, Kind::Object, 1, &invokeCreateObject},
      {"MapPath", 2, InvokeKind::Method, kPathParam, Kind::String, 1, &invokeMapPath},
  };
  static const TypeInfo info{"IServer", "IServer", host::kIidServer, 1, 0, 0, members};
  return info;
}

// ---- Request ----

namespace {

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

constexpr ParamInfo kNameParam[] = {{"name", Kind::String}};

}  // namespace

const TypeInfo& FakeRequestItem::typeInfo() {
  static const MemberInfo members[] = {
      {"Item",
       kDispIdValue,
       InvokeKind::PropertyGet | InvokeKind::Method,
       {},
       Kind::Variant,
       0,
       &invokeItemValue},
  };
  static const TypeInfo info{
      "RequestItem", "RequestItem", Guid::of("{5C1E0B7A-3D41-4B8E-9A2F-6E0C4D7B1A93}"), 1, 0, 0,
      members};
  return info;
}

HResult FakeRequest::get_Item(const Text& name, Dispatch** out) noexcept {
  return guarded([&] {
    if (!out) throw AutomationError(kPointer);
    *out = nullptr;
    std::string key(name.utf8());
    state_->call("Request.Item(" + key + ")");
    Variant value;
    for (const auto& [variable, stored] : variables_) {
      if (equalsIgnoringCase(variable, key)) {
        value = stored;
        break;
      }
    }
    *out = makeObject<FakeRequestItem>(state_, key, std::move(value)).detach();
  });
}

namespace {
void invokeRequestItem(Dispatch& self, Args args, Variant& result) {
  ComPtr<Dispatch> item;
  check(static_cast<host::IRequest&>(self).get_Item(textOf(*args[0]), item.put()));
  result = Variant::object(item);
}
}  // namespace

const TypeInfo& FakeRequest::typeInfo() {
  static const MemberInfo members[] = {
      {"Item", kDispIdValue, InvokeKind::PropertyGet | InvokeKind::Method, kNameParam, Kind::Object,
       1, &invokeRequestItem},
  };
  static const TypeInfo info{"IRequest", "IRequest", host::kIidRequest, 1, 0, 0, members};
  return info;
}

// ---- Response ----

HResult FakeResponse::put_CharSet(const Text& charSet) noexcept {
  return guarded([&] {
    state_->call("Response.put_CharSet(" + std::string(charSet.utf8()) + ")");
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

HResult FakeResponse::Write(const Variant& value) noexcept {
  return guarded([&] {
    state_->call("Response.Write");
    if (ended_) return;
    std::string rendered;
    appendWriteText(rendered, value);
    writes_.push_back(value);
    body_ += rendered;
  });
}

HResult FakeResponse::WriteText(std::string_view utf8) noexcept {
  return Write(Variant(Text(utf8)));
}

HResult FakeResponse::End() noexcept {
  return guarded([&] {
    state_->call("Response.End");
    ended_ = true;
  });
}

namespace {
void invokeCharSet(Dispatch& self, Args args, Variant&) {
  check(static_cast<host::IResponse&>(self).put_CharSet(textOf(*args[0])));
}
void invokeContentType(Dispatch& self, Args args, Variant&) {
  check(static_cast<host::IResponse&>(self).put_ContentType(textOf(*args[0])));
}
void invokeWrite(Dispatch& self, Args args, Variant&) {
  check(static_cast<host::IResponse&>(self).Write(*args[0]));
}
void invokeEnd(Dispatch& self, Args, Variant&) { check(static_cast<host::IResponse&>(self).End()); }
constexpr ParamInfo kTextParam[] = {{"value", Kind::String}};
constexpr ParamInfo kValueParam[] = {{"value", Kind::Variant}};
}  // namespace

const TypeInfo& FakeResponse::typeInfo() {
  static const MemberInfo members[] = {
      {"CharSet", 1, InvokeKind::PropertyPut, kTextParam, Kind::Empty, 1, &invokeCharSet},
      {"ContentType", 2, InvokeKind::PropertyPut, kTextParam, Kind::Empty, 1, &invokeContentType},
      {"Write", 3, InvokeKind::Method, kValueParam, Kind::Empty, 1, &invokeWrite},
      {"End", 4, InvokeKind::Method, {}, Kind::Empty, 0, &invokeEnd},
  };
  static const TypeInfo info{"IResponse", "IResponse", host::kIidResponse, 1, 0, 0, members};
  return info;
}

const TypeInfo& FakeApplication::typeInfo() {
  static const TypeInfo info{
      "IApplicationObject", "IApplicationObject", host::kIidApplicationObject, 1, 0, 0, {}};
  return info;
}

const TypeInfo& FakeSession::typeInfo() {
  static const TypeInfo info{
      "ISessionObject", "ISessionObject", host::kIidSessionObject, 1, 0, 0, {}};
  return info;
}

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
      if (auto found = overrides.find(key); found != overrides.end()) {
        *out = found->second;
        return;
      }
      *out = Variant::object(find(key));
    });
  }

  // Dropped when the host goes, so that the context stops holding the host's objects.
  void disconnect() {
    page_ = {};
    overrides.clear();
  }

  std::map<std::string, Variant> overrides;

 private:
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

namespace {
void invokeContextItem(Dispatch& self, Args args, Variant& result) {
  check(static_cast<mts::ObjectContext&>(self).Item(textOf(*args[0]), &result));
}
}  // namespace

const TypeInfo& FakeObjectContext::typeInfo() {
  static const MemberInfo members[] = {
      {"Item", kDispIdValue, InvokeKind::PropertyGet | InvokeKind::Method, kNameParam,
       Kind::Variant, 1, &invokeContextItem},
  };
  static const TypeInfo info{"ObjectContext", "ObjectContext", mts::kIidObjectContext, 1, 0, 0,
                             members};
  return info;
}

// ---- TestHost ----

TestHost::TestHost()
    : state_(std::make_shared<HostState>()),
      server_(makeObject<FakeServer>(state_)),
      request_(makeObject<FakeRequest>(state_)),
      response_(makeObject<FakeResponse>(state_)),
      application_(makeObject<FakeApplication>()),
      session_(makeObject<FakeSession>()) {
  context_ = makeObject<FakeObjectContext>(state_, pageContext());
}

TestHost::~TestHost() { context_->disconnect(); }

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

std::vector<std::string> TestHost::callsStartingWith(std::string_view prefix) const {
  std::vector<std::string> found;
  for (const std::string& entry : state_->calls) {
    if (entry.starts_with(prefix)) found.push_back(entry);
  }
  return found;
}

void TestHost::failCall(std::string call, std::int32_t number, std::string description, int skip) {
  if (description.empty()) description = "The test host refused " + call;
  state_->switches.push_back({std::move(call), number, std::move(description), skip});
}

TestHost::References TestHost::references() const {
  // Each count less the one held by the context's PageContext.
  return {server_->references() - 1,      request_->references() - 1, response_->references() - 1,
          application_->references() - 1, session_->references() - 1, context_->references()};
}

bool TestHost::allReleased() const {
  const std::uint32_t contextHolders = contextActive_ ? 2 : 1;
  return references() == References{1, 1, 1, 1, 1, contextHolders};
}

// ---- The application-server object ----

namespace {

std::atomic<long> appServerCount{0};
thread_local std::optional<AutomationError> nextCreationFailure;

class TestAppServer final : public DispatchObject<TestAppServer, mts::AppServer> {
 public:
  static const TypeInfo& typeInfo();

  static HResult create(const Guid& iid, void** out) noexcept {
    return guarded([&] {
      if (nextCreationFailure) {
        AutomationError failure = *nextCreationFailure;
        nextCreationFailure.reset();
        throw failure;
      }
      ComPtr<TestAppServer> object = makeObject<TestAppServer>();
      appServerCount.fetch_add(1);
      check(object->QueryInterface(iid, out));
    });
  }

  HResult GetObjectContext(mts::ObjectContext** out) noexcept override {
    return guarded([&] {
      if (!out) throw AutomationError(kPointer);
      *out = nullptr;
      if (activeState) activeState->call("GetObjectContext");
      *out = mts::threadObjectContext().detach();
    });
  }
};

void invokeGetObjectContext(Dispatch& self, Args, Variant& result) {
  ComPtr<mts::ObjectContext> context;
  check(static_cast<mts::AppServer&>(self).GetObjectContext(context.put()));
  result = Variant::object(context.get());
}

}  // namespace

const TypeInfo& TestAppServer::typeInfo() {
  static const MemberInfo members[] = {
      {"GetObjectContext", 1, InvokeKind::Method, {}, Kind::Object, 0, &invokeGetObjectContext},
  };
  static const TypeInfo info{"AppServer", "AppServer", mts::kIidAppServer, 1, 0, 0, members};
  return info;
}

void installTestAppServer() {
  static const bool installed = [] {
    ClassTable::instance().add(mts::kClsidAppServer, {},
                               ComPtr<ClassFactory>(new SimpleClassFactory<TestAppServer>()));
    return true;
  }();
  (void)installed;
}

long appServersCreated() { return appServerCount.load(); }

void failNextAppServerCreation(std::int32_t number, std::string description) {
  nextCreationFailure.emplace(number, std::move(description), "test host");
}

// ---- TestPage ----

TestPage::TestPage(bool withContext) : withContext_(withContext) {
  installTestAppServer();
  activeState = host_.state_.get();
  if (withContext_) {
    mts::setThreadObjectContext(host_.objectContext());
    host_.contextActive_ = true;
  }
}

TestPage::~TestPage() {
  if (withContext_) mts::setThreadObjectContext(nullptr);
  host_.contextActive_ = false;
  activeState = nullptr;
}

HResult TestPage::tryCreate(ComPtr<component::_aspservice>& out) {
  return component::aspservice::create(component::kIid, out.putVoid());
}

ComPtr<component::_aspservice> TestPage::create() {
  ComPtr<component::_aspservice> instance;
  check(tryCreate(instance));
  return instance;
}

ComPtr<Dispatch> TestPage::createThroughModule() {
  ComPtr<Unknown> object = createInstance(component::kProgId, kIidDispatch);
  return ComPtr<Dispatch>::adopt(static_cast<Dispatch*>(object.detach()));
}

// ---- ModuleRegistration ----

std::filesystem::path ModuleRegistration::modulePath() {
  if (const char* dir = std::getenv("ASPSERVICE_BUILD_DIR"); dir && *dir) {
    return std::filesystem::path(dir) / "lib" / "quorl_aspservice.so";
  }
  return ASPSERVICE_MODULE_PATH;
}

ModuleRegistration::ModuleRegistration()
    : registry_(folder_.path() / "registry"), previous_(RegistryFile::path()) {
  RegistryFile::setPath(registry_);
  check(ModuleLoader::instance().callExport(modulePath(), "DllRegisterServer"));
}

ModuleRegistration::~ModuleRegistration() { RegistryFile::setPath(previous_); }

}  // namespace asp::test
