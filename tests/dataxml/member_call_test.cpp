// A member call on a class invoked by its own table takes a short way to the member, and a member
// with a reader may be read in place; the outcome must be the one the object's Invoke gives: the
// same value, the same error with its number, description and source.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "src/automation/status.h"
#include "src/automation/variant.h"
#include "src/com/dispatch_object.h"
#include "src/dataxml/recordset_access.h"

namespace asp::dataxml {
namespace {

void echo(Dispatch&, Args args, Variant& result) { result = *args[0]; }
void raises(Dispatch&, Args, Variant&) { throw AutomationError(5, "bad call", "Widget"); }
void throwsStd(Dispatch&, Args, Variant&) { throw std::runtime_error("out of widgets"); }
void nothing(Dispatch&, Args, Variant&) {}

// What the readers give: a Variant each widget keeps, or the argument itself.
const Variant& kept(Dispatch& self, Args);
const Variant& argument(Dispatch&, Args args) { return *args[0]; }
const Variant& raisesOnRead(Dispatch&, Args) { throw AutomationError(7, "bad read", "Widget"); }
const Variant& argumentOrKept(Dispatch& self, Args args) {
  return args.empty() ? kept(self, args) : *args[0];
}

constexpr ParamInfo kOne[] = {{"Value", Kind::Variant, kParamIn}};
constexpr MemberInfo kMembers[] = {
    {"Echo", 1, InvokeKind::Method | InvokeKind::PropertyGet, kOne, Kind::Variant, 1, echo},
    {"Raises", 2, InvokeKind::Method, {}, Kind::Empty, 0, raises},
    {"ThrowsStd", 3, InvokeKind::Method, {}, Kind::Empty, 0, throwsStd},
    {"Nothing", 4, InvokeKind::Method, {}, Kind::Empty, 0, nothing},
    {"PutOnly", 5, InvokeKind::PropertyPut, kOne, Kind::Empty, 1, nothing},
    readProperty<kept>("Kept", 6, InvokeKind::PropertyGet, {}, Kind::Variant, 0),
    readProperty<argument>("Argument", 7, InvokeKind::PropertyGet, kOne, Kind::Variant, 1),
    readProperty<raisesOnRead>("RaisesOnRead", 8, InvokeKind::PropertyGet, {}, Kind::Variant, 0),
    readProperty<argumentOrKept>("Optional", 9, InvokeKind::PropertyGet, kOne, Kind::Variant, 0),
};

class Keeper {
 public:
  Variant kept = Variant::string("kept text");
};

constexpr TypeInfo kWidgetType{
    .className = "Widget",
    .interfaceName = "Widget",
    .iid = Guid::of("{2B0C6E1A-43F5-4D8E-9A71-0B8E2D4F613C}"),
    .members = kMembers,
};

// The same members twice: `Direct`, a DispatchObject, allows the short way; `Invoked` runs the
// table behind an Invoke of its own, which a MemberCall must not pass by.
class Direct final : public DispatchObject<Direct>, public Keeper {
 public:
  static const TypeInfo& typeInfo() { return kWidgetType; }
};

class Invoked final : public Dispatch, public Keeper {
 public:
  HResult QueryInterface(const Guid& iid, void** out) noexcept override {
    if (iid != kIidUnknown && iid != kIidDispatch) {
      *out = nullptr;
      return kNoInterface;
    }
    AddRef();
    *out = static_cast<Dispatch*>(this);
    return kOk;
  }
  std::uint32_t AddRef() noexcept override { return ++refs_; }
  std::uint32_t Release() noexcept override {
    const std::uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HResult GetTypeInfoCount(std::uint32_t* count) noexcept override {
    *count = 1;
    return kOk;
  }
  HResult GetTypeInfo(std::uint32_t, const TypeInfo** out) noexcept override {
    *out = &kWidgetType;
    return kOk;
  }
  HResult GetIDsOfNames(std::string_view name, DispId* out) noexcept override {
    return dispatchIdsOfNames(kWidgetType, name, out);
  }
  HResult Invoke(DispId id, InvokeKind kind, Args args, Variant* result) noexcept override {
    return dispatchInvoke(kWidgetType, *this, id, kind, args, result);
  }

 private:
  ~Invoked() = default;
  std::uint32_t refs_ = 0;
};

const Variant& kept(Dispatch& self, Args) { return dynamic_cast<Keeper&>(self).kept; }

struct Outcome {
  Variant value;
  bool raised = false;
  std::int32_t number = 0;
  std::string description;
  std::string source;
};

// The outcome of calling `name` on `object` twice through one MemberCall: the second call runs from
// what the first one found. By operator(), or by read when `inPlace`.
Outcome callOn(Dispatch* object, std::string_view name, Args args, bool inPlace = false) {
  MemberCall call(name);
  Outcome outcome;
  try {
    Variant held;
    if (inPlace) {
      call.read(object, args, held);
      outcome.value = call.read(object, args, held);
    } else {
      call(object, args);
      outcome.value = call(object, args);
    }
  } catch (const AutomationError& e) {
    outcome.raised = true;
    outcome.number = e.number();
    outcome.description = e.description();
    outcome.source = e.source();
  }
  return outcome;
}

TEST(MemberCallTest, TheShortWayGivesWhatInvokeGives) {
  Variant text = Variant::string("abc");
  Variant* const oneArg[] = {&text};
  Variant* const nullArg[] = {nullptr};
  Variant* const twoArgs[] = {&text, &text};
  const struct {
    const char* name;
    Args args;
    bool raises;
  } cases[] = {
      {"Echo", oneArg, false},
      {"echo", oneArg, false},
      {"Nothing", {}, false},
      {"Echo", {}, true},
      {"Echo", nullArg, true},
      {"Raises", {}, true},
      {"ThrowsStd", {}, true},
      {"PutOnly", oneArg, true},
      {"Missing", {}, true},
      {"Kept", {}, false},
      {"kept", {}, false},
      {"Argument", oneArg, false},
      {"Argument", {}, true},
      {"Argument", nullArg, true},
      {"RaisesOnRead", {}, true},
      // Argument counts at and past the bounds of a reader: none over, an optional one or not.
      {"Kept", oneArg, true},
      {"Argument", twoArgs, true},
      {"Optional", {}, false},
      {"Optional", oneArg, false},
      {"Optional", twoArgs, true},
      {"Optional", nullArg, true},
  };
  const ComPtr<Direct> direct = makeObject<Direct>();
  const ComPtr<Invoked> invoked = makeObject<Invoked>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome expected = callOn(invoked.get(), c.name, c.args);
    EXPECT_EQ(expected.raised, c.raises);
    for (const auto& [object, inPlace] : {std::pair<Dispatch*, bool>{direct.get(), false},
                                          {direct.get(), true},
                                          {invoked.get(), true}}) {
      SCOPED_TRACE(inPlace ? "read" : "call");
      const Outcome got = callOn(object, c.name, c.args, inPlace);
      EXPECT_EQ(got.raised, expected.raised);
      EXPECT_EQ(got.number, expected.number);
      EXPECT_EQ(got.description, expected.description);
      EXPECT_EQ(got.source, expected.source);
      EXPECT_EQ(got.value.kind(), expected.value.kind());
      if (!c.raises && expected.value.isString()) {
        EXPECT_EQ(got.value.asText().utf8(), expected.value.asText().utf8());
      }
    }
  }
}

// Once a call has found the member on the short way, a read gives the Variant the object keeps;
// otherwise it gives a copy, kept in `held`.
TEST(MemberCallTest, AReadInPlaceGivesWhatTheObjectKeeps) {
  const ComPtr<Direct> direct = makeObject<Direct>();
  const ComPtr<Invoked> invoked = makeObject<Invoked>();
  MemberCall onDirect("Kept");
  MemberCall onInvoked("Kept");
  Variant held;
  onDirect.read(direct.get(), {}, held);
  held.clear();
  EXPECT_EQ(&onDirect.read(direct.get(), {}, held), &direct->kept);
  EXPECT_TRUE(held.isEmpty());
  for (int round = 0; round < 2; ++round) {
    held.clear();
    EXPECT_EQ(&onInvoked.read(invoked.get(), {}, held), &held);
    EXPECT_EQ(held.asText().utf8(), "kept text");
  }
}

// One call site meeting objects of two classes in turn finds the member anew on each.
TEST(MemberCallTest, AnotherClassIsLookedUpAgain) {
  MemberCall call("Echo");
  Variant number = Variant::longInt(7);
  Variant* const args[] = {&number};
  const ComPtr<Direct> direct = makeObject<Direct>();
  const ComPtr<Invoked> invoked = makeObject<Invoked>();
  for (Dispatch* object :
       {static_cast<Dispatch*>(direct.get()), static_cast<Dispatch*>(invoked.get()),
        static_cast<Dispatch*>(direct.get())}) {
    EXPECT_EQ(call(object, args).asLong(), 7);
  }
}

}  // namespace
}  // namespace asp::dataxml
