// Every host's objects answer as their interface's contract (src/host/host_tables.h) says: the page
// host's, the transaction server's and the test host's, and the items and collections their
// requests hand out. A host that numbered a member its own way,
// dropped or added one, took another count of arguments or another kind, or reported a table of
// its own, fails here; so does a member a host supplies itself that answers otherwise than the
// page host's.
#include "src/host/host_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/mts/context.h"
#include "platform/web/page_objects.h"
#include "src/automation/ascii.h"
#include "src/automation/operations.h"
#include "src/com/class_table.h"
#include "tests/support/test_host.h"

namespace asp::host {
namespace {

// Takes the place of a real connection: the page host's response cannot be made without a stream,
// and these tests judge the answers of the objects, not the bytes sent.
class DiscardingStream final : public web::ResponseStream {
 public:
  void send(const web::ResponseHead*, std::span<const std::string_view>, bool) override {}
};

// One object paired with the table it must answer to. The name serves the failure traces, while
// the contract is kept as a pointer so that rows can be counted by address.
struct Implementation {
  std::string name;  // "page host IResponse"...
  const TypeInfo* contract;
  // Null when the test host's AppServer could not be shown to come from the test host's class;
  // EveryHostReportsItsContract asserts on it before any use.
  ComPtr<Dispatch> object;
};

// The class id is the same for both hosts, so the object made depends on which class is registered
// at the moment of the call.
ComPtr<Dispatch> appServer() {
  return createInstanceAs<Dispatch>(mts::kClsidAppServer.toString(), kIidDispatch);
}

// Two objects of one class id, one made before and one after the test host's class was installed.
struct AppServers {
  ComPtr<Dispatch> transactionServer;
  ComPtr<Dispatch> testHost;
};

// Made once in the process: the test host's class takes the transaction server's place in the
// class table for good.
const AppServers& appServers() {
  // The order matters: the transaction server's object has to be created before
  // installTestAppServer, since afterwards the same class id leads to the test host's class. A
  // static local runs this once, however many fixtures ask, and keeps both objects until the
  // process ends.
  static const AppServers both = [] {
    mts::registerClasses();
    AppServers made{.transactionServer = appServer(), .testHost = nullptr};
    // The count taken before the second creation proves where that object came from: if it was 0,
    // it must be 1 afterwards. With any other count the pointer is cleared, so the transaction
    // server is not tested twice under the test host's name.
    const long before = test::appServersCreated();
    test::installTestAppServer();
    made.testHost = appServer();
    if (test::appServersCreated() != before + 1) made.testHost = nullptr;
    return made;
  }();
  return both;
}

// What `request` hands out: the item of the variable x, and the QueryString collection.
ComPtr<Dispatch> requestItem(IRequest& request) {
  ComPtr<Dispatch> item;
  check(request.get_Item(Text("x"), item.put()));
  return item;
}
ComPtr<Dispatch> queryString(IRequest& request) {
  Variant collection;
  // Called by number and without arguments, which gives the whole collection; the last test passes
  // "x" to QueryString and gets a single item instead.
  check(request.Invoke(1, InvokeKind::PropertyGet, {}, &collection));
  // The Variant ends with this function, so the returned pointer is what keeps the collection
  // alive for the caller.
  return ComPtr<Dispatch>(collection.asObject());
}

// The objects of both hosts, each with the contract of its interface. The page host's request has
// the query "x=1"; the test host's the variable x = "1".
class HostTablesTest : public ::testing::Test {
 protected:
  // Both requests carry exactly one variable, x with the value 1. The last test relies on this
  // when it expects a Count of 1 and the text "1" from either host.
  HostTablesTest() {
    web::RequestData request;
    request.method = "GET";
    request.path = "/page.asp";
    request.query = "x=1";
    page_.Server = makeObject<web::WebServer>("/srv/site", "/page.asp");
    page_.Request = makeObject<web::WebRequest>(request);
    // The response is given stream_, which must therefore outlive its use there. The time point
    // lies an hour ahead, far beyond the run of a test.
    page_.Response = makeObject<web::WebResponse>(
        stream_, std::size_t{1024}, std::chrono::steady_clock::now() + std::chrono::hours(1));
    page_.Application = makeObject<web::WebApplication>();
    page_.Session = makeObject<web::WebSession>();
    testHost_.request().setVariable("x", Variant::string("1"));
  }
  // The destructor body runs before any member is destroyed, so the response is detached while
  // stream_ still exists.
  ~HostTablesTest() override { page_.Response->detach(); }

  // Builds the rows anew on each call: request items, collections and the page host's object
  // context are asked for again, while the AppServer objects are shared by the whole process. A
  // contract added to kHostContracts needs one row here for each host.
  std::vector<Implementation> implementations() {
    return {
        {"page host IServer", &kServerContract, ComPtr<Dispatch>(page_.Server.get())},
        {"page host IRequest", &kRequestContract, ComPtr<Dispatch>(page_.Request.get())},
        {"page host request item", &kRequestItemContract, requestItem(*page_.Request)},
        {"page host request collection", &kRequestCollectionContract, queryString(*page_.Request)},
        {"page host IResponse", &kResponseContract, ComPtr<Dispatch>(page_.Response.get())},
        {"page host IApplicationObject", &kApplicationContract,
         ComPtr<Dispatch>(page_.Application.get())},
        {"page host ISessionObject", &kSessionContract, ComPtr<Dispatch>(page_.Session.get())},
        {"transaction server ObjectContext", &kObjectContextContract,
         ComPtr<Dispatch>(mts::makeObjectContext(page_.context()).get())},
        {"transaction server AppServer", &kAppServerContract, appServers().transactionServer},
        {"test host IServer", &kServerContract, ComPtr<Dispatch>(&testHost_.server())},
        {"test host IRequest", &kRequestContract, ComPtr<Dispatch>(&testHost_.request())},
        {"test host request item", &kRequestItemContract, requestItem(testHost_.request())},
        {"test host request collection", &kRequestCollectionContract,
         queryString(testHost_.request())},
        {"test host IResponse", &kResponseContract, ComPtr<Dispatch>(&testHost_.response())},
        {"test host IApplicationObject", &kApplicationContract,
         ComPtr<Dispatch>(&testHost_.application())},
        {"test host ISessionObject", &kSessionContract, ComPtr<Dispatch>(&testHost_.session())},
        {"test host ObjectContext", &kObjectContextContract,
         ComPtr<Dispatch>(testHost_.objectContext().get())},
        {"test host AppServer", &kAppServerContract, appServers().testHost},
    };
  }

  // Declared before page_ and so destroyed after it, because the response in page_ was made with
  // this stream.
  DiscardingStream stream_;
  web::PageObjects page_;
  test::TestHost testHost_;
};

// Guards the list itself: a contract with no rows counts 0 and one tried on a single host counts
// 1, so neither can slip past the other tests unnoticed.
TEST_F(HostTablesTest, EveryContractIsHeldByBothHosts) {
  std::vector<const TypeInfo*> held;
  for (const Implementation& i : implementations()) held.push_back(i.contract);
  for (const TypeInfo* contract : kHostContracts) {
    SCOPED_TRACE(std::string(contract->interfaceName));
    EXPECT_EQ(std::count(held.begin(), held.end(), contract), 2);
  }
}

// Compares the tables by value and position, not by address, as a host may report a table of its
// own. The same members in another order fail too.
TEST_F(HostTablesTest, EveryHostReportsItsContract) {
  for (const Implementation& i : implementations()) {
    SCOPED_TRACE(i.name);
    ASSERT_TRUE(i.object);
    const TypeInfo& contract = *i.contract;
    ComPtr<Unknown> asInterface;
    EXPECT_EQ(i.object->QueryInterface(contract.iid, asInterface.putVoid()), kOk);
    const TypeInfo* reported = nullptr;
    ASSERT_EQ(i.object->GetTypeInfo(0, &reported), kOk);
    EXPECT_EQ(reported->className, contract.className);
    EXPECT_EQ(reported->interfaceName, contract.interfaceName);
    EXPECT_EQ(reported->iid, contract.iid);
    EXPECT_EQ(reported->versionMajor, contract.versionMajor);
    EXPECT_EQ(reported->versionMinor, contract.versionMinor);
    // Stops the test here, because the loop below indexes the reported members by the contract's
    // size; with 5 wanted and 4 reported, index 4 would be out of range.
    ASSERT_EQ(reported->members.size(), contract.members.size());
    for (std::size_t m = 0; m < contract.members.size(); ++m) {
      const MemberInfo& want = contract.members[m];
      const MemberInfo& got = reported->members[m];
      SCOPED_TRACE(std::string(want.name));
      EXPECT_EQ(got.name, want.name);
      EXPECT_EQ(got.id, want.id);
      EXPECT_EQ(got.kind, want.kind);
      EXPECT_EQ(got.result, want.result);
      EXPECT_EQ(got.minArgs, want.minArgs);
      // Each host may run a member with its own function, so the pointers are not compared, just
      // required to be there.
      EXPECT_NE(got.invoke, nullptr);
      ASSERT_EQ(got.params.size(), want.params.size());
      for (std::size_t p = 0; p < want.params.size(); ++p) {
        EXPECT_EQ(got.params[p].name, want.params[p].name);
        EXPECT_EQ(got.params[p].type, want.params[p].type);
        EXPECT_EQ(got.params[p].flags, want.params[p].flags);
      }
    }
  }
}

// What a late-bound caller learns from the object itself, without running a member: the number of
// each name, the argument counts refused, and the kinds no member of a number takes.
TEST_F(HostTablesTest, EveryHostAnswersByNameNumberKindAndCount) {
  // Every Invoke here is expected to be refused, which is why dummy arguments and a null result
  // will do.
  constexpr InvokeKind kKinds[] = {InvokeKind::Method, InvokeKind::PropertyGet,
                                   InvokeKind::PropertyPut, InvokeKind::PropertyPutRef};
  Variant argument = Variant::string("x");
  // Eight pointers to one Variant, from which the argument lists are cut. The longest cut is one
  // more than a member's parameters, so a contract member may have at most 7; raise the count if
  // one takes more.
  const std::vector<Variant*> arguments(8, &argument);
  for (const Implementation& i : implementations()) {
    SCOPED_TRACE(i.name);
    DispId missing = 0;
    EXPECT_EQ(i.object->GetIDsOfNames("NoSuchMember", &missing), kUnknownName);
    for (const MemberInfo& member : i.contract->members) {
      SCOPED_TRACE(std::string(member.name));
      DispId id = kDispIdUnknown;
      std::string lower(member.name);
      // Names must be found whatever their case: "ContentType" asked for as "contenttype" has to
      // give the same number.
      for (char& c : lower) c = lowerAscii(c);
      EXPECT_EQ(i.object->GetIDsOfNames(lower, &id), kOk);
      EXPECT_EQ(id, member.id);
      const Args tooMany(arguments.data(), member.params.size() + 1);
      EXPECT_EQ(i.object->Invoke(member.id, member.kind, tooMany, nullptr), kBadParamCount);
      // A member that needs no argument has no count too small, and without this guard 0 - 1u
      // would wrap to a huge length.
      if (member.minArgs > 0) {
        const Args tooFew(arguments.data(), member.minArgs - 1u);
        EXPECT_EQ(i.object->Invoke(member.id, member.kind, tooFew, nullptr), kBadParamCount);
      }
      for (const InvokeKind kind : kKinds) {
        // Several entries may share one number, such as a property's get and its put, so a kind
        // counts as taken if any entry with that number has it. For the rest the call passes no
        // arguments, and the answer must be kMemberNotFound even where the member requires some.
        bool taken = false;
        for (const MemberInfo& other : i.contract->members) {
          taken = taken || (other.id == member.id && hasAny(other.kind, kind));
        }
        if (!taken) {
          EXPECT_EQ(i.object->Invoke(member.id, kind, {}, nullptr), kMemberNotFound)
              << "kind " << static_cast<int>(kind);
        }
      }
    }
  }
}

// The members each host supplies itself, called by name on both hosts' objects of one interface.
TEST_F(HostTablesTest, TheMembersAHostSuppliesAnswerAsThePageHostsDo) {
  // Goes the late-bound way, from name to number to Invoke. The values are taken by copy and args
  // points into that copy, so the vector must not grow once the pointers are collected.
  const auto callOn = [](Dispatch* object, std::string_view name, InvokeKind kind,
                         std::vector<Variant> values) {
    DispId id = kDispIdUnknown;
    check(object->GetIDsOfNames(name, &id));
    std::vector<Variant*> args;
    for (Variant& v : values) args.push_back(&v);
    Variant result;
    check(object->Invoke(id, kind, args, &result));
    return result;
  };
  // Compares by text, so a status matches "200" whether a host returns it as a number or a string.
  const auto text = [](const Variant& value) { return std::string(textOf(value).utf8()); };
  const struct {
    Dispatch* response;
    Dispatch* request;
  } hosts[] = {{page_.Response.get(), page_.Request.get()},
               {&testHost_.response(), &testHost_.request()}};
  for (const auto& host : hosts) {
    SCOPED_TRACE(host.response == page_.Response.get() ? "page host" : "test host");
    callOn(host.response, "CharSet", InvokeKind::PropertyPut, {Variant::string("utf-8")});
    EXPECT_EQ(text(callOn(host.response, "CharSet", InvokeKind::PropertyGet, {})), "utf-8");
    callOn(host.response, "ContentType", InvokeKind::PropertyPut, {Variant::string("text/xml")});
    EXPECT_EQ(text(callOn(host.response, "ContentType", InvokeKind::PropertyGet, {})), "text/xml");
    // Read before anything is put, so this checks the status a fresh response starts with; moving
    // it below the put of 404 would break it.
    EXPECT_EQ(text(callOn(host.response, "Status", InvokeKind::PropertyGet, {})), "200");
    callOn(host.response, "Status", InvokeKind::PropertyPut, {Variant::longInt(404)});
    EXPECT_EQ(text(callOn(host.response, "Status", InvokeKind::PropertyGet, {})), "404");
    const Variant collection = callOn(host.request, "QueryString", InvokeKind::PropertyGet, {});
    ASSERT_TRUE(collection.isObject());
    EXPECT_EQ(toLong(callOn(collection.asObject(), "Count", InvokeKind::PropertyGet, {})), 1);
    // Three ways to the same variable, each of which must hand out an item object whose own Item,
    // read without arguments, is the text "1".
    const struct {
      std::string_view how;
      Dispatch* object;
      std::string_view member;
    } items[] = {{"Request.Item", host.request, "Item"},
                 {"Request.QueryString(name)", host.request, "QueryString"},
                 {"the collection's Item", collection.asObject(), "Item"}};
    for (const auto& way : items) {
      SCOPED_TRACE(std::string(way.how));
      const Variant item =
          callOn(way.object, way.member, InvokeKind::PropertyGet, {Variant::string("x")});
      ASSERT_TRUE(item.isObject());
      EXPECT_EQ(text(callOn(item.asObject(), "Item", InvokeKind::PropertyGet, {})), "1");
    }
  }
  // The test host records its calls: the single put above must appear once, with its value, and
  // the reads of Status must not be recorded as puts.
  EXPECT_EQ(testHost_.callsStartingWith("Response.put_Status"),
            std::vector<std::string>{"Response.put_Status(404)"});
}

}  // namespace
}  // namespace asp::host
