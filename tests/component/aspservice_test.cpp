// Creation and binding of aspservice, its two properties, the apartment rule and its dispatch.
#include "src/component/aspservice.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "src/automation/error_state.h"
#include "src/automation/operations.h"
#include "tests/support/test_host.h"

namespace asp::component {
namespace {

using test::TestPage;
using Calls = std::vector<std::string>;

// The host calls of a successful binding in their required order. The failure tests compare
// against the first entries of this list, so a change of order affects them too.
const Calls kBinding = {"GetObjectContext", "Item(Server)",      "Item(Request)",
                        "Item(Response)",   "Item(Application)", "Item(Session)"};

// Takes its list by value, so kBinding itself stays unchanged. The character set is expected
// before the content type.
Calls withSettings(Calls calls) {
  calls.push_back("Response.put_CharSet(utf-8)");
  calls.push_back("Response.put_ContentType(text/xml)");
  return calls;
}

std::string dataxmlVarOf(_aspservice& instance) {
  Text value;
  EXPECT_EQ(instance.get_dataxmlVar(&value), kOk);
  return std::string(value.utf8());
}

// When there is no error information the placeholder text is returned, so a check for an expected
// description fails with a readable message.
std::string lastErrorDescription() {
  auto info = takeErrorInfo();
  return info ? info->description : std::string("(no error information)");
}

TEST(AspserviceCreationTest, BindsToThePageInOrderAndPreparesTheResponse) {
  TestPage page;
  // The response starts with other values than the ones creation sets, so the checks below can
  // only pass if both were assigned.
  page.response().setInitialHeaders("", "text/html");
  ComPtr<_aspservice> instance = page.create();

  EXPECT_EQ(page.host().calls(), withSettings(kBinding));
  EXPECT_EQ(page.response().charSet(), "utf-8");
  EXPECT_EQ(page.response().contentType(), "text/xml");
  EXPECT_EQ(dataxmlVarOf(*instance), "2004");
  Variant conn;
  EXPECT_EQ(instance->get_conn(&conn), kOk);
  EXPECT_TRUE(conn.isEmpty());
  // Creation may set headers but must not send content or end the page.
  EXPECT_TRUE(page.response().writes().empty());
  EXPECT_FALSE(page.response().ended());
}

TEST(AspserviceCreationTest, FailsOutsideAPageWithoutTouchingTheResponse) {
  TestPage page(/*withContext=*/false);
  ComPtr<_aspservice> instance;
  const HResult status = page.tryCreate(instance);

  EXPECT_TRUE(failed(status));
  EXPECT_FALSE(instance);
  EXPECT_EQ(numberOfStatus(status), errors::kObjectRequired);
  EXPECT_NE(lastErrorDescription().find("object context"), std::string::npos);
  // Without a context the binding stops at its first call, so no item is requested and the
  // response keeps its original content type.
  EXPECT_EQ(page.host().calls(), Calls{"GetObjectContext"});
  EXPECT_EQ(page.response().contentType(), "text/html");
  EXPECT_TRUE(page.host().allReleased());
}

// A failing step of the binding ends creation there: no later item is asked for, the response is
// not touched, the host's error reaches the creator and what was taken is given back.
TEST(AspserviceCreationTest, AFailingBindingStepEndsCreation) {
  const struct {
    const char* failingCall;
    std::size_t callsMade;  // of kBinding, the failing one included
  } cases[] = {
      {"GetObjectContext", 1}, {"Item(Server)", 2},      {"Item(Request)", 3},
      {"Item(Response)", 4},   {"Item(Application)", 5}, {"Item(Session)", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failingCall);
    TestPage page;
    page.host().failCall(c.failingCall, errors::kPermissionDenied, "refused by the host");
    ComPtr<_aspservice> instance;
    const HResult status = page.tryCreate(instance);

    EXPECT_EQ(status, statusOfNumber(errors::kPermissionDenied));
    EXPECT_EQ(lastErrorDescription(), "refused by the host");
    EXPECT_FALSE(instance);
    // The failing call is recorded too. For Item(Request) the count is 3, so the expected calls
    // are GetObjectContext, Item(Server) and Item(Request).
    EXPECT_EQ(page.host().calls(), Calls(kBinding.begin(), kBinding.begin() + static_cast<std::ptrdiff_t>(c.callsMade)));
    EXPECT_TRUE(page.host().allReleased());
  }
}

// Two ways for an item to be wrong: the session object in place of the response is an object
// without the needed interface, and a text in place of the server is no object at all. They end
// creation with different statuses.
TEST(AspserviceCreationTest, AnItemThatIsNotItsHostObjectEndsCreation) {
  const struct {
    const char* item;
    bool giveOtherObject;  // else a text
    HResult status;
  } cases[] = {
      {"Response", true, kNoInterface},
      {"Server", false, statusOfNumber(errors::kTypeMismatch)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    TestPage page;
    page.host().setContextItem(c.item, c.giveOtherObject ? Variant::object(&page.host().session())
                                                         : Variant::string("not an object"));
    ComPtr<_aspservice> instance;
    EXPECT_EQ(page.tryCreate(instance), c.status);
    EXPECT_FALSE(instance);
    EXPECT_TRUE(page.host().callsStartingWith("Response.").empty());
    // The session is the last item of the binding, so a request for it would mean that creation
    // went on after the bad item.
    EXPECT_TRUE(page.host().callsStartingWith("Item(Session)").empty());
  }
}

// A context that gives no Response object still makes an instance: the settings are skipped
// under resume-next handling and the defaults are filled in.
TEST(AspserviceCreationTest, AnItemWithoutObjectLeavesTheReferenceEmpty) {
  TestPage page;
  page.host().setContextItem("Response", Variant::object(nullptr));
  ComPtr<_aspservice> instance = page.create();

  // All six steps still run, but no assignment to the response is recorded because there is no
  // object to receive one.
  EXPECT_EQ(page.host().calls(), kBinding);
  EXPECT_EQ(dataxmlVarOf(*instance), "2004");
  EXPECT_EQ(errorState().number, errors::kObjectRequired);
}

// With the headers sent, both assignments are refused. The other two cases refuse one each, and
// the other one must still take effect.
TEST(AspserviceCreationTest, RefusedResponseSettingsDoNotFailCreation) {
  const struct {
    const char* name;
    bool headersSent;
    const char* failingCall;
    const char* charSet;
    const char* contentType;
  } cases[] = {
      {"both refused", true, nullptr, "iso-8859-1", "text/html"},
      {"charset refused", false, "Response.put_CharSet", "iso-8859-1", "text/xml"},
      {"content type refused", false, "Response.put_ContentType", "utf-8", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestPage page;
    page.response().setInitialHeaders("iso-8859-1", "text/html");
    page.response().headersSent = c.headersSent;
    if (c.failingCall) page.host().failCall(c.failingCall);
    ComPtr<_aspservice> instance = page.create();

    // Both assignments are attempted in every case, so a refused character set does not keep the
    // content type from being tried.
    EXPECT_EQ(page.host().calls(), withSettings(kBinding));
    EXPECT_EQ(page.response().charSet(), c.charSet);
    EXPECT_EQ(page.response().contentType(), c.contentType);
    EXPECT_EQ(dataxmlVarOf(*instance), "2004");
    // The refusal stays recorded in the thread's ErrorState after creation.
    EXPECT_NE(errorState().number, 0);
  }
}

TEST(AspserviceCreationTest, SettingsThatSucceedLeaveTheErrorStateClear) {
  // An error is recorded beforehand, so the zero below shows that creation cleared it and not
  // merely that nothing went wrong.
  errorState().record(AutomationError(errors::kOverflow, "earlier"));
  TestPage page;
  ComPtr<_aspservice> instance = page.create();
  EXPECT_EQ(errorState().number, 0);
}

// Runs `body` on a thread of its own, whose per-thread slot starts empty.
template <class Body>
void onFreshThread(Body body) {
  std::thread thread(body);
  thread.join();
}

TEST(AspserviceCreationTest, InstancesOfOneThreadShareItsApplicationServer) {
  // Starts at -1, a value no count can have, so a body that did not reach its assignment is
  // noticed.
  long createdOnFirst = -1;
  long createdOnSecond = -1;
  // A new thread has no application server yet, whereas the test runner's own thread may have one
  // from an earlier test. Two instances here must therefore create exactly one.
  onFreshThread([&] {
    TestPage page;
    const long before = test::appServersCreated();
    ComPtr<_aspservice> first = page.create();
    ComPtr<_aspservice> second = page.create();
    createdOnFirst = test::appServersCreated() - before;
  });
  onFreshThread([&] {
    TestPage page;
    const long before = test::appServersCreated();
    // The server made on the first thread is not reused here, so this thread's first instance
    // creates another.
    ComPtr<_aspservice> third = page.create();
    createdOnSecond = test::appServersCreated() - before;
  });
  EXPECT_EQ(createdOnFirst, 1);
  EXPECT_EQ(createdOnSecond, 1);
}

TEST(AspserviceCreationTest, AFailedApplicationServerCreationIsRetriedByTheNextInstance) {
  onFreshThread([] {
    TestPage page;
    test::failNextAppServerCreation(errors::kPermissionDenied, "no application server");
    ComPtr<_aspservice> instance;
    EXPECT_EQ(page.tryCreate(instance), statusOfNumber(errors::kPermissionDenied));
    EXPECT_EQ(lastErrorDescription(), "no application server");
    // The application server is obtained before the binding starts, so its failure leaves the host
    // without a single call.
    EXPECT_TRUE(page.host().calls().empty());

    // The second attempt on the same thread succeeds, so the failure was not kept in the
    // per-thread slot.
    EXPECT_EQ(page.tryCreate(instance), kOk);
    EXPECT_EQ(page.host().calls(), withSettings(kBinding));
  });
}

TEST(AspserviceCreationTest, DestructionReleasesEverythingAndWritesNothing) {
  TestPage page;
  // The page's fakes hold references of their own, so the test compares with this snapshot and not
  // with zero.
  const auto before = page.host().references();
  ComPtr<test::FakeSession> held = makeObject<test::FakeSession>();
  {
    ComPtr<_aspservice> instance = page.create();
    const auto bound = page.host().references();
    EXPECT_EQ(bound.server, before.server + 1);
    EXPECT_EQ(bound.request, before.request + 1);
    EXPECT_EQ(bound.response, before.response + 1);
    EXPECT_EQ(bound.application, before.application + 1);
    EXPECT_EQ(bound.session, before.session + 1);
    EXPECT_EQ(bound.objectContext, before.objectContext + 1);

    Variant object = Variant::object(held.get());
    ASSERT_EQ(instance->putref_conn(&object), kOk);
    // Clearing the local variant drops its reference, which leaves two: the one in held and the
    // one the instance stored.
    object.clear();
    EXPECT_EQ(held->references(), 2u);
    // Forgets the calls made by creation, so whatever is recorded at the end comes from destroying
    // the instance.
    page.host().clearCalls();
  }
  EXPECT_EQ(page.host().references(), before);
  EXPECT_TRUE(page.host().allReleased());
  EXPECT_EQ(held->references(), 1u);
  EXPECT_TRUE(page.host().calls().empty());
  EXPECT_TRUE(page.response().writes().empty());
}

TEST(AspserviceCreationTest, InstancesKeepTheModuleLoaded) {
  TestPage page;
  const long before = moduleCounter().objects();
  {
    ComPtr<_aspservice> instance = page.create();
    // One instance adds exactly one to the module's object count, although creating it also
    // involves an application server.
    EXPECT_EQ(moduleCounter().objects(), before + 1);
  }
  EXPECT_EQ(moduleCounter().objects(), before);
}

// ---- properties ----

TEST(AspservicePropertyTest, DataxmlVarKeepsAnyText) {
  TestPage page;
  ComPtr<_aspservice> instance = page.create();
  // Empty text, outer spaces and characters of several bytes must come back as given, without
  // trimming, a default or a conversion.
  for (const char* text : {"", "2005", "  spaced  ", "版本"}) {
    SCOPED_TRACE(text);
    ASSERT_EQ(instance->put_dataxmlVar(Text(text)), kOk);
    EXPECT_EQ(dataxmlVarOf(*instance), text);
  }
}

TEST(AspservicePropertyTest, ConnLetKeepsACopyOfAPlainValue) {
  TestPage page;
  ComPtr<_aspservice> instance = page.create();
  // The last value is an Empty variant, which must be stored as such and not be taken for a
  // missing argument.
  const Variant values[] = {Variant::longInt(42), Variant::string("Provider=x;"), Variant::null(),
                            Variant::boolean(true), Variant()};
  for (const Variant& value : values) {
    SCOPED_TRACE(std::string(typeNameOf(value).utf8()));
    Variant given = value;
    ASSERT_EQ(instance->put_conn(&given), kOk);
    given = Variant::integer(7);  // the caller's later change does not reach the stored copy
    Variant stored;
    ASSERT_EQ(instance->get_conn(&stored), kOk);
    EXPECT_EQ(stored.kind(), value.kind());
    // Null is compared by its kind alone, because it has no text to compare.
    if (!value.isNull()) {
      EXPECT_EQ(textOf(stored), textOf(value));
    }
  }
}

TEST(AspservicePropertyTest, ConnSetGivesTheSameObjectBack) {
  TestPage page;
  ComPtr<_aspservice> instance = page.create();
  ComPtr<test::FakeSession> object = makeObject<test::FakeSession>();
  Variant given = Variant::object(object.get());
  ASSERT_EQ(instance->putref_conn(&given), kOk);
  Variant first, second;
  ASSERT_EQ(instance->get_conn(&first), kOk);
  ASSERT_EQ(instance->get_conn(&second), kOk);
  ASSERT_TRUE(first.isObject());
  // Both sides are compared as Dispatch pointers, since the address of a base part can differ from
  // that of the whole object. Reading twice shows that a read does not give the object away.
  EXPECT_EQ(first.asObject(), static_cast<Dispatch*>(object.get()));
  EXPECT_EQ(second.asObject(), first.asObject());
  EXPECT_TRUE(page.host().callsStartingWith("Response.Write").empty());
}

// ---- apartment ----

TEST(AspserviceApartmentTest, ACallFromAnotherThreadIsRefused) {
  TestPage page;
  ComPtr<_aspservice> instance = page.create();
  HResult early = kOk, late = kOk;
  std::string description;
  Variant result;
  onFreshThread([&] {
    // The first call goes through the typed method and the second through Invoke, so both ways
    // into the object are checked for the apartment rule.
    Text value;
    early = instance->get_dataxmlVar(&value);
    // The description is read on the thread that made the call, before the second call can record
    // an error of its own.
    description = lastErrorDescription();
    late = instance->Invoke(kDispIdDataxmlVar, InvokeKind::PropertyGet, {}, &result);
    takeErrorInfo();
  });
  EXPECT_EQ(early, kWrongThread);
  EXPECT_NE(description.find("thread"), std::string::npos);
  EXPECT_EQ(late, kWrongThread);
  EXPECT_TRUE(result.isEmpty());
  // The refused calls leave the object working for its own thread, with the value it had.
  EXPECT_EQ(dataxmlVarOf(*instance), "2004");
}

// ---- dispatch ----

struct NamedMember {
  const char* name;
  DispId id;
};
// The spellings vary in case on purpose, and dataxmlVar appears twice, so two spellings must lead
// to the same number.
constexpr NamedMember kMembers[] = {
    {"dataxmlVar", kDispIdDataxmlVar},
    {"DATAXMLVAR", kDispIdDataxmlVar},
    {"Conn", kDispIdConn},
    {"getVar", kDispIdGetVar},
    {"Result", kDispIdResult},
    {"resultPAGE", kDispIdResultpage},
    {"getpropertytypedsc", kDispIdGetPropertyTypeDsc},
    {"IsChkInteger", kDispIdIsChkInteger},
    {"WRITELOG", kDispIdWritelog},
};

void expectNamesFound(Dispatch& object) {
  for (const NamedMember& member : kMembers) {
    SCOPED_TRACE(member.name);
    DispId id = 0;
    EXPECT_EQ(object.GetIDsOfNames(member.name, &id), kOk);
    EXPECT_EQ(id, member.id);
  }
  DispId id = 0;
  // The beginning of a member's name is not enough: lookup ignores case but needs the whole name.
  EXPECT_EQ(object.GetIDsOfNames("dataxml", &id), kUnknownName);
}

// Reads and assigns both properties by dispatch number, as a late-bound caller does.
void expectPropertiesByDispId(Dispatch& object) {
  Variant value;
  ASSERT_EQ(object.Invoke(kDispIdDataxmlVar, InvokeKind::PropertyGet, {}, &value), kOk);
  EXPECT_EQ(std::string(textOf(value).utf8()), "2004");

  // The assigned value is a number, but the property holds text, so 2010 must come back as the
  // string "2010".
  Variant number = Variant::longInt(2010);
  Variant* let[] = {&number};
  ASSERT_EQ(object.Invoke(kDispIdDataxmlVar, InvokeKind::PropertyPut, let, nullptr), kOk);
  ASSERT_EQ(object.Invoke(kDispIdDataxmlVar, InvokeKind::PropertyGet, {}, &value), kOk);
  ASSERT_TRUE(value.isString());
  EXPECT_EQ(std::string(value.asText().utf8()), "2010");

  ComPtr<test::FakeSession> held = makeObject<test::FakeSession>();
  Variant object1 = Variant::object(held.get());
  Variant* set[] = {&object1};
  // An object is assigned with PropertyPutRef and a plain value, further down, with PropertyPut.
  // Both reach the member under the same number.
  ASSERT_EQ(object.Invoke(kDispIdConn, InvokeKind::PropertyPutRef, set, nullptr), kOk);
  Variant conn;
  ASSERT_EQ(object.Invoke(kDispIdConn, InvokeKind::PropertyGet, {}, &conn), kOk);
  ASSERT_TRUE(conn.isObject());
  EXPECT_EQ(conn.asObject(), static_cast<Dispatch*>(held.get()));

  Variant plain = Variant::string("DSN=x");
  Variant* put[] = {&plain};
  ASSERT_EQ(object.Invoke(kDispIdConn, InvokeKind::PropertyPut, put, nullptr), kOk);
  ASSERT_EQ(object.Invoke(kDispIdConn, InvokeKind::PropertyGet, {}, &conn), kOk);
  // The plain value replaces the object stored before it, so conn can change from one kind to the
  // other.
  EXPECT_EQ(std::string(textOf(conn).utf8()), "DSN=x");
}

TEST(AspserviceDispatchTest, FindsMembersByNameInAnyCase) {
  TestPage page;
  ComPtr<_aspservice> instance = page.create();
  expectNamesFound(*instance);
}

TEST(AspserviceDispatchTest, ReachesThePropertiesByDispatchNumber) {
  TestPage page;
  ComPtr<_aspservice> instance = page.create();
  expectPropertiesByDispId(*instance);
}

TEST(AspserviceDispatchTest, ANullTextForDataxmlVarIsRefused) {
  TestPage page;
  ComPtr<_aspservice> instance = page.create();
  Variant null = Variant::null();
  Variant* args[] = {&null};
  // A number is converted to text, but Null has no text form, so the assignment fails with its own
  // error number and the old value stays.
  EXPECT_EQ(instance->Invoke(kDispIdDataxmlVar, InvokeKind::PropertyPut, args, nullptr),
            statusOfNumber(errors::kInvalidUseOfNull));
  takeErrorInfo();
  EXPECT_EQ(dataxmlVarOf(*instance), "2004");
}

TEST(AspserviceDispatchTest, ReportsItsClassName) {
  TestPage page;
  ComPtr<_aspservice> instance = page.create();
  // The name is obtained through a variant holding the object, the way a caller without the static
  // type would ask for it.
  EXPECT_EQ(std::string(typeNameOf(Variant::object(instance.get())).utf8()), "aspservice");
}

}  // namespace
}  // namespace asp::component
