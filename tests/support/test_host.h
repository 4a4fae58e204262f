// The test host: in-memory page objects that record every call, for tests of the component.
//
// A `TestHost` owns one page's five host objects (Server, Request, Response, Application,
// Session) and a recording object context over them. Every call a component makes on them is
// appended, in order, to the host's call log as a short text:
//
//   "GetObjectContext"                      the application-server object (see below)
//   "Item(Server)" ... "Item(Session)"      the object context's Item, with the name asked for
//   "Response.put_CharSet(utf-8)"           a response setting, with the value
//   "Response.put_ContentType(text/xml)"
//   "Response.put_Status(404 Not Found)"
//   "Response.get_CharSet", "Response.get_ContentType", "Response.get_Status"
//   "Response.Write"                        one per Write call (the values are in writes())
//   "Response.End"
//   "Request.Item(amp;subName)"             the name asked for
//   "Request.QueryString(amp;subName)"      and likewise Form, Cookies, ServerVariables, named
//                                           or through the collection's Item
//   "Request.QueryString.Count"             the collection's Count (likewise the others)
//   "RequestItem(amp;subName)"              the default value of that item read
//   "Server.CreateObject(Scripting.FileSystemObject)"
//   "Server.MapPath(../)"
//
// AddRef and Release are not logged; `references()` of each fake gives its count instead. The
// host holds one reference to each of its objects, so a test that expects an instance to let go
// of everything checks that each count is back at 1 (`allReleased()`).
//
// Failure switches: `failCall(call, number, description)` makes a call fail with that automation
// error (number a run-time number such as 70, or a status such as kFail), leaving the error
// information a real host would. `call` is either a whole log entry ("Item(Response)") or the part
// before the parenthesis ("Response.put_CharSet", "Item"); `skip` lets that many matching calls
// succeed first (to fail, say, the third Write). A failing call is still logged.
//
// The application-server object: `installTestAppServer()` (done by TestPage) puts a recording
// application-server class into the class table in place of the transaction server's. Its
// GetObjectContext gives the thread's object context (mts::threadObjectContext) and logs into the
// host of the TestPage active on the calling thread; `appServersCreated()` counts its instances
// process-wide, so a test on a fresh thread can see how many the component made.
//
// Every fake reports the type information of its host interface (src/host/host_tables.h), and so
// do the request's items and collections, so a late-bound caller finds the members, numbers and
// names the page host has.
//
// Threads: a host and its objects belong to the test thread that made them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/automation/variant.h"
#include "src/com/dispatch_object.h"
#include "src/component/aspservice.h"
#include "src/host/host_objects.h"
#include "src/host/object_context.h"
#include "src/host/page_context.h"
#include "tests/support/temp_folder.h"

namespace asp::test {

// The call log and the failure switches one host's objects share. Fakes hold it by shared_ptr so
// that an object that outlives its host (a leak under test) still has somewhere to log.
class HostState {
 public:
  // Logs `entry`; raises the switched-on failure for it, if any.
  void call(std::string entry);

  struct Switch {
    std::string call;
    std::int32_t number;
    std::string description;
    int skip;
  };
  std::vector<std::string> calls;
  std::vector<Switch> switches;
};

class FakeServer final : public DispatchObject<FakeServer, host::IServer> {
 public:
  static const TypeInfo& typeInfo();
  explicit FakeServer(std::shared_ptr<HostState> state) : state_(std::move(state)) {}

  // Creates through asp::createInstance (class table, then registry).
  HResult CreateObject(const Text& progId, Dispatch** out) noexcept override;
  // An entry of `mappedPaths` when there is one for `path`; else the path joined to pageFolder
  // (or to siteFolder when it begins with '/'), '\' read as '/', normalised, with no trailing
  // separator: "../" gives the parent of pageFolder.
  HResult MapPath(const Text& path, Text* out) noexcept override;

  std::filesystem::path siteFolder = "/srv/test-site";
  std::filesystem::path pageFolder = "/srv/test-site/pages";
  std::map<std::string, std::string> mappedPaths;

 private:
  std::shared_ptr<HostState> state_;
};

class FakeRequest final : public DispatchObject<FakeRequest, host::IRequest> {
 public:
  static const TypeInfo& typeInfo();
  explicit FakeRequest(std::shared_ptr<HostState> state) : state_(std::move(state)) {}

  // The item's default value is the variable's value (found without regard to ASCII case), or
  // Empty when there is none.
  HResult get_Item(const Text& name, Dispatch** out) noexcept override;
  // get_Item logged as `call`: a collection (Request.QueryString(name)...) looks in every variable
  // too, as the test host does not sort them into collections.
  HResult lookUp(std::string_view call, const Text& name, Dispatch** out) noexcept;
  // How many variables there are, logged as `call`: a collection's Count.
  HResult count(std::string_view call, std::int32_t* out) noexcept;

  // Sets a request variable to any Variant (a String as a real request gives, or Null, a number,
  // an object... to probe the component).
  void setVariable(std::string name, Variant value) {
    variables_[std::move(name)] = std::move(value);
  }

 private:
  std::shared_ptr<HostState> state_;
  std::map<std::string, Variant> variables_;
};

class FakeResponse final : public DispatchObject<FakeResponse, host::IResponse> {
 public:
  static const TypeInfo& typeInfo();
  explicit FakeResponse(std::shared_ptr<HostState> state) : state_(std::move(state)) {}

  // Refused while `headersSent` is set; the earlier value then stays.
  HResult put_CharSet(const Text& charSet) noexcept override;
  HResult put_ContentType(const Text& contentType) noexcept override;
  // Keeps the value in writes() and appends its rendering (appendWriteText) to body(). Ignored
  // once End has been called (still logged).
  HResult Write(const Variant& value) noexcept override;
  // Logged and kept as a Write of the String that holds `utf8`.
  HResult WriteText(std::string_view utf8) noexcept override;
  HResult End() noexcept override;
  // The members a late-bound caller reaches beside those: the two settings read back, and the
  // status (the value's text, "200" until set; refused while `headersSent` is set).
  HResult getCharSet(Text* out) noexcept;
  HResult getContentType(Text* out) noexcept;
  HResult putStatus(const Variant& status) noexcept;
  HResult getStatus(Text* out) noexcept;

  // What the page has produced.
  const std::string& body() const noexcept { return body_; }
  const std::vector<Variant>& writes() const noexcept { return writes_; }
  const std::string& charSet() const noexcept { return charSet_; }
  const std::string& contentType() const noexcept { return contentType_; }
  const std::string& status() const noexcept { return status_; }
  bool ended() const noexcept { return ended_; }

  // Simulates a response whose headers have gone out: both settings and the status are refused.
  bool headersSent = false;
  // The settings before the page changes them.
  void setInitialHeaders(std::string charSet, std::string contentType) {
    charSet_ = std::move(charSet);
    contentType_ = std::move(contentType);
  }

 private:
  std::shared_ptr<HostState> state_;
  std::string body_;
  std::vector<Variant> writes_;
  std::string charSet_;
  std::string contentType_ = "text/html";
  std::string status_ = "200";
  bool ended_ = false;
};

// Application and Session are only held by the component.
class FakeApplication final : public DispatchObject<FakeApplication, host::IApplicationObject> {
 public:
  static const TypeInfo& typeInfo();
};
class FakeSession final : public DispatchObject<FakeSession, host::ISessionObject> {
 public:
  static const TypeInfo& typeInfo();
};

class FakeObjectContext;

class TestHost {
 public:
  TestHost();
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  FakeServer& server() const noexcept { return *server_; }
  FakeRequest& request() const noexcept { return *request_; }
  FakeResponse& response() const noexcept { return *response_; }
  FakeApplication& application() const noexcept { return *application_; }
  FakeSession& session() const noexcept { return *session_; }

  // The five objects under their host interfaces.
  host::PageContext pageContext() const;
  // The recording object context over them (one per host). Its Item logs "Item(NAME)" and gives
  // the object of that name, or the override set with `setContextItem`.
  ComPtr<mts::ObjectContext> objectContext() const;
  // Makes Item(name) give `value` instead (Nothing, a text, an object of another kind...).
  void setContextItem(std::string name, Variant value);

  const std::vector<std::string>& calls() const noexcept { return state_->calls; }
  // The log entries that begin with `prefix`, in order.
  std::vector<std::string> callsStartingWith(std::string_view prefix) const;
  void clearCalls() { state_->calls.clear(); }

  // See the header comment. The description defaults to a fixed text naming the call.
  void failCall(std::string call, std::int32_t number = kFail, std::string description = {},
                int skip = 0);
  void clearFailures() { state_->switches.clear(); }

  // Reference counts of the five objects and the object context.
  struct References {
    std::uint32_t server, request, response, application, session, objectContext;
    friend bool operator==(const References&, const References&) = default;
  };
  References references() const;
  // Whether only the host's own references (and the thread scope's, for the context) remain.
  bool allReleased() const;

  const std::shared_ptr<HostState>& state() const noexcept { return state_; }

 private:
  std::shared_ptr<HostState> state_;
  ComPtr<FakeServer> server_;
  ComPtr<FakeRequest> request_;
  ComPtr<FakeResponse> response_;
  ComPtr<FakeApplication> application_;
  ComPtr<FakeSession> session_;
  ComPtr<FakeObjectContext> context_;
  bool contextActive_ = false;
  friend class TestPage;
};

// Installs the recording application-server class (idempotent) and gives how many of its objects
// were ever created in this process.
void installTestAppServer();
long appServersCreated();
// Makes the next creation of an application-server object on this thread fail with `number`.
void failNextAppServerCreation(std::int32_t number, std::string description);

// A page in progress on the calling thread: a TestHost whose object context is the thread's
// (mts::ThreadContextScope) for the TestPage's life, with the recording application server
// installed. Pass `withContext = false` to run outside any page (no object context).
class TestPage {
 public:
  explicit TestPage(bool withContext = true);
  ~TestPage();
  TestPage(const TestPage&) = delete;
  TestPage& operator=(const TestPage&) = delete;

  TestHost& host() noexcept { return host_; }
  FakeResponse& response() noexcept { return host_.response(); }

  // A new instance made directly by aspservice::create (the statically linked component). Raises
  // the creation's error.
  ComPtr<component::_aspservice> create();
  // The same, giving the status (the thread's error information keeps the details).
  HResult tryCreate(ComPtr<component::_aspservice>& out);
  // A new instance made as a page makes it: Server.CreateObject-style creation by ProgID through
  // the registry and the module. Requires a ModuleRegistration alive.
  ComPtr<Dispatch> createThroughModule();

 private:
  TestHost host_;
  bool withContext_;
};

// The built module registered (through its own DllRegisterServer) in a fresh temporary registry,
// which is the process's registry for the object's life; the earlier registry path comes back
// afterwards.
class ModuleRegistration {
 public:
  ModuleRegistration();
  ~ModuleRegistration();
  ModuleRegistration(const ModuleRegistration&) = delete;
  ModuleRegistration& operator=(const ModuleRegistration&) = delete;

  const std::filesystem::path& registryFile() const noexcept { return registry_; }
  static std::filesystem::path modulePath();

 private:
  TempFolder folder_;
  std::filesystem::path registry_;
  std::filesystem::path previous_;
};

}  // namespace asp::test
