// Table-driven dispatch, calls by name and the class table, on a small object defined here.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "src/automation/operations.h"
#include "src/automation/variant.h"
#include "src/com/class_table.h"
#include "src/com/dispatch_object.h"
#include "src/com/late_bound.h"

namespace asp {
namespace {

// Drives small table-described objects through three layers: Invoke by member number, calls by
// name, and creation through the class table. A name is turned into a number by GetIDsOfNames,
// Invoke picks the table row by number and kind, and the row's handler does the work on the
// object. An error thrown in a handler comes back as a status, which check turns into an exception
// again. The name cache and the class table outlive a single test, so tests compare counters with
// an earlier reading, and the fixture removes the class it registers.
constexpr DispId kIdValue = 0;
constexpr DispId kIdAdd = 0x60020001;
constexpr DispId kIdFail = 0x60020002;
constexpr DispId kIdLabel = 0x60020003;

// Holds one number that the handlers read and change. Tests also read it directly, to see whether
// a call took effect when no result was asked for or the call was refused.
class Widget final : public DispatchObject<Widget> {
 public:
  // Only declared here: the table names the handlers, and the handlers need the complete class, so
  // the body has to come after both.
  static const TypeInfo& typeInfo();
  static std::atomic<int> lookups;  // GetIDsOfNames calls, to show what the cache saves

  // Counts the question and then lets the base class answer from the table. The counter is atomic
  // because the thread test can get here from several threads.
  HResult GetIDsOfNames(std::string_view name, DispId* out) noexcept override {
    lookups.fetch_add(1);
    return DispatchObject::GetIDsOfNames(name, out);
  }

  std::int32_t value = 0;
};
std::atomic<int> Widget::lookups{0};

// Handlers are plain functions of one shape, so the table can hold their addresses; Widget::self
// gets from the interface back to the object.
void getValue(Dispatch& self, Args, Variant& result) {
  result = Variant::longInt(Widget::self(self).value);
}
// Reads args[0] without a length check, because the table row demands exactly one argument and
// Invoke refuses other counts first.
void putValue(Dispatch& self, Args args, Variant&) { Widget::self(self).value = toLong(*args[0]); }
// Add(a [, b]) adds both to the value and writes the new value back into a.
void add(Dispatch& self, Args args, Variant& result) {
  Widget& w = Widget::self(self);
  // Both arguments are read before a is overwritten, so passing the same Variant twice still adds
  // its old value twice. b is optional, hence the check on the count.
  w.value += toLong(*args[0]) + (args.size() > 1 ? toLong(*args[1]) : 0);
  *args[0] = Variant::longInt(w.value);
  result = Variant::longInt(w.value);
}
// Throws instead of returning a status, to show that Invoke lets no exception out and keeps the
// number, description and source.
void fail(Dispatch&, Args, Variant&) { throw AutomationError(5, "Add needs a number", "Widget"); }
void label(Dispatch&, Args, Variant& result) { result = Variant::string("widget"); }

constexpr ParamInfo kOne[] = {{"amount", Kind::Variant, kParamIn | kParamOut}};
constexpr ParamInfo kAddParams[] = {{"a", Kind::Variant, kParamIn | kParamOut},
                                    {"b", Kind::Variant, kParamIn | kParamOptional}};
// The number before the handler is how many arguments are required; the parameter list sets the
// most. Add therefore takes one or two. Value has two rows under one member number, and the kind
// of call chooses between reading and assigning.
constexpr MemberInfo kWidgetMembers[] = {
    {"Value", kIdValue, InvokeKind::PropertyGet, {}, Kind::Long, 0, &getValue},
    {"Value", kIdValue, InvokeKind::PropertyPut, kOne, Kind::Empty, 1, &putValue},
    {"Add", kIdAdd, InvokeKind::Method, kAddParams, Kind::Long, 1, &add},
    {"Fail", kIdFail, InvokeKind::Method, {}, Kind::Empty, 0, &fail},
    {"Label", kIdLabel, InvokeKind::PropertyGet, {}, Kind::String, 0, &label},
};
// The flags leave out kTypeInvokedByTable; a test below checks that the table an object reports
// has it added while this one stays unchanged.
constexpr TypeInfo kWidgetType{
    .className = "Widget",
    .interfaceName = "IWidget",
    .iid = Guid::of("{5A1D0C1E-0000-4000-8000-000000000001}"),
    .flags = kTypeDual,
    .members = kWidgetMembers,
};
const TypeInfo& Widget::typeInfo() { return kWidgetType; }

// A second class with a member of the same name under another number: the cache must keep
// classes apart.
class Gadget final : public DispatchObject<Gadget> {
 public:
  static const TypeInfo& typeInfo();
};
void gadgetLabel(Dispatch&, Args, Variant& result) { result = Variant::string("gadget"); }
// The name is spelled in lower case here and capitalised in Widget's table, and the number differs
// too, so a cache that mixed up the classes would return a wrong number.
constexpr MemberInfo kGadgetMembers[] = {
    {"label", 7, InvokeKind::PropertyGet, {}, Kind::String, 0, &gadgetLabel},
};
constexpr TypeInfo kGadgetType{
    .className = "Gadget",
    .interfaceName = "IGadget",
    .iid = Guid::of("{5A1D0C1E-0000-4000-8000-000000000002}"),
    .members = kGadgetMembers,
};
const TypeInfo& Gadget::typeInfo() { return kGadgetType; }

// Copies the characters into a string of its own, so the result does not depend on how long the
// value returned by textOf lives.
std::string text(const Variant& v) { return std::string(textOf(v).utf8()); }

TEST(DispatchTableTest, FindsNamesWithoutRegardToCase) {
  ComPtr<Widget> w = makeObject<Widget>();
  // "Lab" and "Labels" are one a beginning of a real name and the other an extension of it, so a
  // comparison that stops at the shorter length would fail here.
  const struct {
    const char* name;
    HResult status;
    DispId id;
  } cases[] = {
      {"Value", kOk, kIdValue},
      {"VALUE", kOk, kIdValue},
      {"add", kOk, kIdAdd},
      {"aDD", kOk, kIdAdd},
      {"Lab", kUnknownName, kDispIdUnknown},
      {"Labels", kUnknownName, kDispIdUnknown},
      {"", kUnknownName, kDispIdUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with a number no row expects, so a failed lookup has to write kDispIdUnknown itself
    // and cannot pass by leaving the variable alone.
    DispId id = 12345;
    EXPECT_EQ(w->GetIDsOfNames(c.name, &id), c.status);
    EXPECT_EQ(id, c.id);
  }
}

TEST(DispatchTableTest, InvokesByNumberAndKind) {
  ComPtr<Widget> w = makeObject<Widget>();
  Variant five = Variant::longInt(5);
  // Arguments are passed as pointers to the caller's Variants, which is what lets a handler write
  // back into them.
  Variant* const putArgs[] = {&five};
  ASSERT_EQ(w->Invoke(kIdValue, InvokeKind::PropertyPut, putArgs, nullptr), kOk);

  Variant a = Variant::longInt(2);
  Variant b = Variant::longInt(3);
  Variant* const addArgs[] = {&a, &b};
  Variant result;
  // Both kinds are offered at once, and a row that matches either will do; Add is a method. The
  // value was 5, so 5 + 2 + 3 gives 10.
  ASSERT_EQ(w->Invoke(kIdAdd, InvokeKind::Method | InvokeKind::PropertyGet, addArgs, &result), kOk);
  EXPECT_EQ(toLong(result), 10);
  EXPECT_EQ(toLong(a), 10) << "a by-reference argument is the caller's own Variant";

  // A caller that wants no result still gets the call made.
  Variant* const oneArg[] = {&b};
  // b still holds 3, since only the first argument is written back, so the value goes from 10 to
  // 13.
  ASSERT_EQ(w->Invoke(kIdAdd, InvokeKind::Method, oneArg, nullptr), kOk);
  EXPECT_EQ(w->value, 13);

  Variant value;
  ASSERT_EQ(w->Invoke(kIdValue, InvokeKind::PropertyGet, {}, &value), kOk);
  EXPECT_EQ(toLong(value), 13);
}

// Each call must be refused before a handler runs: the result keeps its 77 and the widget its 0.
TEST(DispatchTableTest, RefusesWrongKindsNumbersAndCounts) {
  ComPtr<Widget> w = makeObject<Widget>();
  Variant x = Variant::longInt(1);
  Variant* const one[] = {&x};
  Variant* const three[] = {&x, &x, &x};
  const struct {
    const char* name;
    DispId id;
    InvokeKind kind;
    Args args;
    HResult status;
  } cases[] = {
      {"put of a read-only property", kIdLabel, InvokeKind::PropertyPut, one, kMemberNotFound},
      {"property get of a method", kIdAdd, InvokeKind::PropertyGet, one, kMemberNotFound},
      {"set where only let exists", kIdValue, InvokeKind::PropertyPutRef, one, kMemberNotFound},
      {"unknown number", 99, InvokeKind::Method, {}, kMemberNotFound},
      {"too few", kIdAdd, InvokeKind::Method, {}, kBadParamCount},
      {"too many", kIdAdd, InvokeKind::Method, three, kBadParamCount},
      {"argument to a property get", kIdLabel, InvokeKind::PropertyGet, one, kBadParamCount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Information left over from an earlier failure could otherwise supply the description; with
    // it cleared, the text must come from the status alone.
    clearErrorInfo();
    Variant result = Variant::longInt(77);
    EXPECT_EQ(w->Invoke(c.id, c.kind, c.args, &result), c.status);
    EXPECT_EQ(toLong(result), 77) << "a failed call leaves the result alone";
    EXPECT_EQ(w->value, 0);
    try {
      // check has to throw for every one of these statuses; if it returned, the next line would
      // record the failure.
      check(c.status);
      ADD_FAILURE();
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), c.status);
      EXPECT_EQ(e.description(), describeNumber(c.status));
    }
  }
}

TEST(DispatchTableTest, AFailingMemberComesBackAsAStatusWithItsErrorInformation) {
  ComPtr<Widget> w = makeObject<Widget>();
  clearErrorInfo();
  const HResult status = w->Invoke(kIdFail, InvokeKind::Method, {}, nullptr);
  // The status is the error number in its HResult form, not 5 itself; check below turns it back
  // into 5.
  EXPECT_EQ(status, statusOfNumber(5));
  try {
    // The description and source do not fit in the status and travel as error information beside
    // it, so nothing may clear that between Invoke and this call.
    check(status);
    ADD_FAILURE();
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.number(), 5);
    EXPECT_EQ(e.description(), "Add needs a number");
    EXPECT_EQ(e.source(), "Widget");
  }
}

TEST(DispatchTableTest, OffersItsInterfacesOnly) {
  ComPtr<Widget> w = makeObject<Widget>();
  EXPECT_TRUE(w.as<Dispatch>(kIidDispatch));
  EXPECT_TRUE(w.as<Dispatch>(kWidgetType.iid));
  EXPECT_TRUE(w.as<Unknown>(kIidUnknown));
  EXPECT_FALSE(w.as<Dispatch>(kGadgetType.iid));
  // Each pointer obtained above was a temporary, released at the end of its own statement, so only
  // w still holds the object.
  EXPECT_EQ(w->references(), 1u) << "failed and released queries leave the count as it was";
}

// Its final Invoke runs its own table, so the table it reports says so, though the class's own
// does not: one table for all its objects, with the class's members and flags.
TEST(DispatchTableTest, ReportsItsTableAsInvokedByIt) {
  ComPtr<Widget> first = makeObject<Widget>();
  ComPtr<Widget> second = makeObject<Widget>();
  const TypeInfo* reported = nullptr;
  const TypeInfo* again = nullptr;
  ASSERT_EQ(first->GetTypeInfo(0, &reported), kOk);
  ASSERT_EQ(second->GetTypeInfo(0, &again), kOk);
  // Compares addresses, not contents: two objects of one class must report the very same table.
  EXPECT_EQ(reported, again);
  EXPECT_EQ(kWidgetType.flags & kTypeInvokedByTable, 0u);
  EXPECT_EQ(reported->flags, kWidgetType.flags | kTypeInvokedByTable);
  EXPECT_EQ(reported->className, kWidgetType.className);
  EXPECT_EQ(reported->iid, kWidgetType.iid);
  // Equal addresses show that the reported table shares the class's member array and did not copy
  // it.
  EXPECT_EQ(reported->members.data(), kWidgetType.members.data());
  EXPECT_EQ(reported->members.size(), kWidgetType.members.size());
}

TEST(LateBoundTest, CallsByNameInAnyCase) {
  ComPtr<Widget> w = makeObject<Widget>();
  putByName(w.get(), "vALUE", Variant::longInt(4));
  EXPECT_EQ(toLong(getByName(w.get(), "value")), 4);
  Variant a = Variant::longInt(1);
  Variant* const args[] = {&a};
  // Reading by name also reaches a method. The value goes from 4 to 5, and Add writes 5 back into
  // a.
  EXPECT_EQ(toLong(getByName(w.get(), "ADD", args)), 5);
  // The same argument now holds 5 after the write-back, so the value becomes 10 and not 6.
  callByName(w.get(), "add", args);
  EXPECT_EQ(w->value, 10);
  EXPECT_EQ(text(getByName(w.get(), "label")), "widget");
}

TEST(LateBoundTest, ReportsMissingMembersNothingAndFailures) {
  ComPtr<Widget> w = makeObject<Widget>();
  Variant x = Variant::longInt(1);
  // A name that cannot be found or assigned is reported as 438, whatever status lies beneath it,
  // while a wrong argument count keeps its status as the error number.
  const struct {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers and fit in a table;
    // the object and the Variant are handed in for that reason.
    void (*call)(Dispatch*, Variant&);
    bool nothing;
    std::int32_t number;
    const char* description;
  } cases[] = {
      {"unknown name", [](Dispatch* d, Variant&) { getByName(d, "Colour"); }, false, 438,
       "Object doesn't support this property or method"},
      {"assigning a read-only property", [](Dispatch* d, Variant& v) { putByName(d, "Label", v); },
       false, 438, "Object doesn't support this property or method"},
      {"Nothing", [](Dispatch* d, Variant&) { getByName(d, "Value"); }, true, 424,
       "Object required"},
      {"the member's own error", [](Dispatch* d, Variant&) { callByName(d, "fail"); }, false, 5,
       "Add needs a number"},
      {"argument count", [](Dispatch* d, Variant&) { callByName(d, "Add"); }, false, kBadParamCount,
       "Invalid number of parameters."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The null pointer stands for Nothing and must raise an error before anything is called
      // through it.
      c.call(c.nothing ? nullptr : w.get(), x);
      ADD_FAILURE() << "no error";
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), c.number);
      EXPECT_EQ(e.description(), c.description);
    }
  }
}

TEST(LateBoundTest, AsksEachClassOncePerName) {
  ComPtr<Widget> first = makeObject<Widget>();
  ComPtr<Widget> second = makeObject<Widget>();
  ComPtr<Gadget> gadget = makeObject<Gadget>();
  // At most the first of these calls asks the object (none when an earlier test filled the cache).
  const int before = Widget::lookups.load();
  // Alternates between two objects and two spellings, so the entry must be shared by the whole
  // class and must ignore case; a cache kept per object or per spelling would ask more than once.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(text(getByName(i % 2 ? first.get() : second.get(), i % 3 ? "LaBeL" : "label")),
              "widget");
  }
  EXPECT_LE(Widget::lookups.load() - before, 1);
  // Same name, other class, other number: not taken from the Widget's entry.
  EXPECT_EQ(dispIdOf(gadget.get(), "LABEL"), 7);
  EXPECT_EQ(text(getByName(gadget.get(), "Label")), "gadget");
  // Asks again after the Gadget's lookup, to show that its entry did not replace the Widget's
  // under the same name.
  EXPECT_EQ(dispIdOf(first.get(), "LABEL"), kIdLabel);
}

TEST(LateBoundTest, TheCacheIsSharedSafelyBetweenThreads) {
  ComPtr<Widget> w = makeObject<Widget>();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; the
    // counter is captured by reference and is atomic.
    threads.emplace_back([&, t] {
      ComPtr<Widget> mine = makeObject<Widget>();
      ComPtr<Gadget> other = makeObject<Gadget>();
      for (int i = 0; i < 2000; ++i) {
        // Adding t shifts the spelling from thread to thread, so threads tend to ask for one name
        // in different case at the same time as they ask about another class.
        if (dispIdOf(mine.get(), (i + t) % 2 ? "ADD" : "add") != kIdAdd) ++wrong;
        if (dispIdOf(other.get(), "Label") != 7) ++wrong;
        if (dispIdOf(mine.get(), "label") != kIdLabel) ++wrong;
      }
    });
  }
  // All threads must be joined before the counter is read, and before the locals they refer to go
  // out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A class factory for the table tests; counts what it made.
struct WidgetProduct {
  static inline std::atomic<int> made{0};
  // guarded turns an exception into a status, which a noexcept function needs. The local pointer
  // gives up its reference on return, so the caller is left with the one that QueryInterface
  // added, and a refused interface destroys the widget.
  static HResult create(const Guid& iid, void** out) noexcept {
    return guarded([&] {
      ComPtr<Widget> w = makeObject<Widget>();
      made.fetch_add(1);
      check(w->QueryInterface(iid, out));
    });
  }
};

constexpr Guid kWidgetClsid = Guid::of("{5A1D0C1E-0000-4000-8000-0000000000C1}");

// The class table is one instance for the whole program, so each test registers the class afresh
// and takes it out again, leaving no entry for other tests.
class ClassTableTest : public ::testing::Test {
 protected:
  void SetUp() override { ClassTable::instance().add(kWidgetClsid, "Tests.Widget", makeFactory()); }
  void TearDown() override { ClassTable::instance().remove(kWidgetClsid); }
  static ComPtr<ClassFactory> makeFactory() {
    return ComPtr<ClassFactory>(new SimpleClassFactory<WidgetProduct>());
  }
};

TEST_F(ClassTableTest, CreatesByClsidAndProgId) {
  const std::string names[] = {"Tests.Widget", "tests.WIDGET", kWidgetClsid.toString(),
                               "{5a1d0c1e-0000-4000-8000-0000000000c1}"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // The count keeps growing over all tests and names, so only the difference made by this one
    // creation can be checked.
    const int before = WidgetProduct::made.load();
    ComPtr<Dispatch> object = createInstanceAs<Dispatch>(name, kIidDispatch);
    // ASSERT, because the call by name below needs an object.
    ASSERT_TRUE(object);
    EXPECT_EQ(WidgetProduct::made.load(), before + 1);
    EXPECT_EQ(text(getByName(object.get(), "Label")), "widget");
  }
  EXPECT_TRUE(classFactoryOf(kWidgetClsid));
}

TEST_F(ClassTableTest, AnInterfaceTheClassLacksIsAnError) {
  try {
    // The class is found and a widget is made, but its QueryInterface refuses the Gadget's
    // interface; that status must come out as the error number.
    createInstance("Tests.Widget", kGadgetType.iid);
    ADD_FAILURE();
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.number(), kNoInterface);
  }
}

TEST_F(ClassTableTest, RemovedAndReplacedClasses) {
  ClassTable& table = ClassTable::instance();
  const ComPtr<ClassFactory> replacement = makeFactory();
  // The same class identifier with a new name replaces the whole entry, factory and ProgID
  // together.
  table.add(kWidgetClsid, "Tests.Renamed", replacement);
  EXPECT_TRUE(table.find(kWidgetClsid) == replacement);
  EXPECT_FALSE(table.findProgId("Tests.Widget")) << "the old ProgID went with the old entry";
  EXPECT_TRUE(table.findProgId("TESTS.RENAMED") == replacement);
  // Removing by class identifier must also take out the ProgID. TearDown then removes the same
  // identifier once more, so removing an absent class has to be allowed.
  table.remove(kWidgetClsid);
  EXPECT_FALSE(table.find(kWidgetClsid));
  EXPECT_FALSE(table.findProgId("Tests.Renamed"));
}

}  // namespace
}  // namespace asp
