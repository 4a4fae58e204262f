// The host interfaces as a late-bound caller sees them: each interface's members, their dispatch
// numbers, invoke kinds and parameters, written once for every host, and the type information a
// host object reports, built from them.
//
// A contract (kServerContract ... kAppServerContract) is a TypeInfo whose members of the C++
// interface carry an invoker that calls through that interface, the same for every host; the
// members only a late-bound caller reaches (Response.Status, the Request collections...) carry
// none, and each host supplies its own by name and kind. The objects a request hands out (a
// variable's item, a collection) have contracts too, with every member left to the host:
//
//   constexpr host::OwnInvoker kOwn[] = {
//       {"Status", InvokeKind::PropertyGet, &invokeGetStatus}, ...};
//   const TypeInfo& WebResponse::typeInfo() {
//     return host::hostTypeInfo<host::kResponseContract, kOwn>;
//   }
//
// hostTypeInfo is built at compile time: a contract member left without an invoker, or an own
// invoker that matches no such member, fails the build. A contract itself is never reported by an
// object. All of it is constant data; any thread may read it.
//
// The numbers are the page host's: a script reads Response.Status as 3, so Write and End are 4 and
// 5, and a test host numbers them as the real one does.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "src/automation/operations.h"
#include "src/automation/status.h"
#include "src/automation/type_info.h"
#include "src/automation/variant.h"
#include "src/host/host_objects.h"
#include "src/host/object_context.h"

namespace asp::host {

// The invokers of the contracts' members that the C++ interfaces have: each calls the interface
// on `self` and raises the status it gives.
namespace through {

inline void createObject(Dispatch& self, Args args, Variant& result) {
  ComPtr<Dispatch> object;
  check(static_cast<IServer&>(self).CreateObject(textOf(*args[0]), object.put()));
  result = Variant::object(std::move(object));
}
inline void mapPath(Dispatch& self, Args args, Variant& result) {
  Text mapped;
  check(static_cast<IServer&>(self).MapPath(textOf(*args[0]), &mapped));
  result = Variant(std::move(mapped));
}
inline void requestItem(Dispatch& self, Args args, Variant& result) {
  ComPtr<Dispatch> item;
  check(static_cast<IRequest&>(self).get_Item(textOf(*args[0]), item.put()));
  result = Variant::object(std::move(item));
}
inline void putCharSet(Dispatch& self, Args args, Variant&) {
  check(static_cast<IResponse&>(self).put_CharSet(textOf(*args[0])));
}
inline void putContentType(Dispatch& self, Args args, Variant&) {
  check(static_cast<IResponse&>(self).put_ContentType(textOf(*args[0])));
}
inline void write(Dispatch& self, Args args, Variant&) {
  check(static_cast<IResponse&>(self).Write(*args[0]));
}
inline void end(Dispatch& self, Args, Variant&) { check(static_cast<IResponse&>(self).End()); }
inline void contextItem(Dispatch& self, Args args, Variant& result) {
  check(static_cast<mts::ObjectContext&>(self).Item(textOf(*args[0]), &result));
}
inline void getObjectContext(Dispatch& self, Args, Variant& result) {
  ComPtr<mts::ObjectContext> context;
  check(static_cast<mts::AppServer&>(self).GetObjectContext(context.put()));
  result = Variant::object(context.get());
}

}  // namespace through

namespace table {

inline constexpr ParamInfo kProgId[] = {{"progId", Kind::String}};
inline constexpr ParamInfo kPath[] = {{"path", Kind::String}};
inline constexpr ParamInfo kName[] = {{"name", Kind::String}};
inline constexpr ParamInfo kOptionalName[] = {{"name", Kind::String, kParamIn | kParamOptional}};
inline constexpr ParamInfo kText[] = {{"value", Kind::String}};
inline constexpr ParamInfo kValue[] = {{"value", Kind::Variant}};

inline constexpr InvokeKind kGet = InvokeKind::PropertyGet | InvokeKind::Method;

inline constexpr MemberInfo kServer[] = {
    {"CreateObject", 1, InvokeKind::Method, kProgId, Kind::Object, 1, &through::createObject},
    {"MapPath", 2, InvokeKind::Method, kPath, Kind::String, 1, &through::mapPath},
};

// Item looks in every collection; each collection member without a name gives the collection.
inline constexpr MemberInfo kRequest[] = {
    {"Item", kDispIdValue, kGet, kName, Kind::Object, 1, &through::requestItem},
    {"QueryString", 1, kGet, kOptionalName, Kind::Object, 0, nullptr},
    {"Form", 2, kGet, kOptionalName, Kind::Object, 0, nullptr},
    {"Cookies", 3, kGet, kOptionalName, Kind::Object, 0, nullptr},
    {"ServerVariables", 4, kGet, kOptionalName, Kind::Object, 0, nullptr},
};

// What Request.Item and a named collection member give: its default member is the variable's
// value, Empty when the request has none.
inline constexpr MemberInfo kRequestItem[] = {
    {"Item", kDispIdValue, kGet, {}, Kind::Variant, 0, nullptr},
};

// What a collection member without a name gives: the collection's item by name, and how many
// variables it holds.
inline constexpr MemberInfo kRequestCollection[] = {
    {"Item", kDispIdValue, kGet, kName, Kind::Object, 1, nullptr},
    {"Count", 1, InvokeKind::PropertyGet, {}, Kind::Long, 0, nullptr},
};

inline constexpr MemberInfo kResponse[] = {
    {"CharSet", 1, InvokeKind::PropertyPut, kText, Kind::Empty, 1, &through::putCharSet},
    {"CharSet", 1, InvokeKind::PropertyGet, {}, Kind::String, 0, nullptr},
    {"ContentType", 2, InvokeKind::PropertyPut, kText, Kind::Empty, 1, &through::putContentType},
    {"ContentType", 2, InvokeKind::PropertyGet, {}, Kind::String, 0, nullptr},
    // "404 Not Found", or a number; refused once the headers are out.
    {"Status", 3, InvokeKind::PropertyPut, kValue, Kind::Empty, 1, nullptr},
    {"Status", 3, InvokeKind::PropertyGet, {}, Kind::String, 0, nullptr},
    {"Write", 4, InvokeKind::Method, kValue, Kind::Empty, 1, &through::write},
    {"End", 5, InvokeKind::Method, {}, Kind::Empty, 0, &through::end},
};

inline constexpr MemberInfo kObjectContext[] = {
    {"Item", kDispIdValue, kGet, kName, Kind::Variant, 1, &through::contextItem},
};

inline constexpr MemberInfo kAppServer[] = {
    {"GetObjectContext", 1, InvokeKind::Method, {}, Kind::Object, 0, &through::getObjectContext},
};

}  // namespace table

// The contract of each host interface. Its class name is what typeNameOf gives for a host's object.
inline constexpr TypeInfo kServerContract{
    .className = "IServer",
    .interfaceName = "IServer",
    .iid = kIidServer,
    .members = table::kServer,
};
inline constexpr TypeInfo kRequestContract{
    .className = "IRequest",
    .interfaceName = "IRequest",
    .iid = kIidRequest,
    .members = table::kRequest,
};
inline constexpr TypeInfo kRequestItemContract{
    .className = "IStringList",
    .interfaceName = "IStringList",
    .iid = kIidStringList,
    .members = table::kRequestItem,
};
inline constexpr TypeInfo kRequestCollectionContract{
    .className = "IRequestDictionary",
    .interfaceName = "IRequestDictionary",
    .iid = kIidRequestDictionary,
    .members = table::kRequestCollection,
};
inline constexpr TypeInfo kResponseContract{
    .className = "IResponse",
    .interfaceName = "IResponse",
    .iid = kIidResponse,
    .members = table::kResponse,
};
// Application and Session have no members: a page only takes and holds them.
inline constexpr TypeInfo kApplicationContract{
    .className = "IApplicationObject",
    .interfaceName = "IApplicationObject",
    .iid = kIidApplicationObject,
    .members = {},
};
inline constexpr TypeInfo kSessionContract{
    .className = "ISessionObject",
    .interfaceName = "ISessionObject",
    .iid = kIidSessionObject,
    .members = {},
};
inline constexpr TypeInfo kObjectContextContract{
    .className = "ObjectContext",
    .interfaceName = "ObjectContext",
    .iid = mts::kIidObjectContext,
    .members = table::kObjectContext,
};
inline constexpr TypeInfo kAppServerContract{
    .className = "AppServer",
    .interfaceName = "AppServer",
    .iid = mts::kIidAppServer,
    .members = table::kAppServer,
};

// The contract of every host interface, for a check that holds a host to them all.
inline constexpr const TypeInfo* kHostContracts[] = {
    &kServerContract,   &kRequestContract,     &kRequestItemContract, &kRequestCollectionContract,
    &kResponseContract, &kApplicationContract, &kSessionContract,     &kObjectContextContract,
    &kAppServerContract};

// A host's invoker (and reader, for a property read in place) for the contract member of that name
// and kind that has none.
struct OwnInvoker {
  std::string_view name;
  InvokeKind kind;
  Invoker invoke;
  Reader read = nullptr;
};

inline constexpr std::array<OwnInvoker, 0> kNoOwnInvokers{};

namespace build {

// The contract's members with every missing invoker taken from `own`. Evaluated only at compile
// time, where each throw below stops the build with its text.
template <const TypeInfo& contract, const auto& own>
consteval std::array<MemberInfo, contract.members.size()> members() {
  std::array<MemberInfo, contract.members.size()> out{};
  std::size_t used = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = contract.members[i];
    if (out[i].invoke) continue;
    for (const OwnInvoker& candidate : own) {
      if (candidate.name != out[i].name || candidate.kind != out[i].kind) continue;
      out[i].invoke = candidate.invoke;
      out[i].read = candidate.read;
      ++used;
    }
    if (!out[i].invoke) throw "a host supplies no invoker for a member its contract leaves to it";
  }
  if (used != std::size(own)) {
    throw "a host supplies an invoker for a member its contract does not leave to it";
  }
  return out;
}

template <const TypeInfo& contract, const auto& own>
inline constexpr auto kMembers = members<contract, own>();

}  // namespace build

// The type information of a host's object of the interface `contract` describes, with the host's
// own invokers `own` (an array of OwnInvoker).
template <const TypeInfo& contract, const auto& own = kNoOwnInvokers>
inline constexpr TypeInfo hostTypeInfo{
    .className = contract.className,
    .interfaceName = contract.interfaceName,
    .iid = contract.iid,
    .versionMajor = contract.versionMajor,
    .versionMinor = contract.versionMinor,
    .flags = contract.flags,
    .members = build::kMembers<contract, own>,
};

}  // namespace asp::host
