// The object model's two base interfaces and the counted reference that holds them.
//
// `Unknown` gives identity (QueryInterface) and lifetime (AddRef/Release); `Dispatch` adds calls by
// name and by dispatch number, driven by the object's `TypeInfo`. Interfaces are abstract classes
// whose virtual functions stand in slot order, have no virtual destructor, return a status and
// never let an exception escape. An object is used on the thread its owner says; the counts are
// atomic so that references may be passed between threads.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "src/automation/guid.h"
#include "src/automation/status.h"

namespace asp {

class Variant;
struct TypeInfo;

using DispId = std::int32_t;
inline constexpr DispId kDispIdValue = 0;  // the default member
inline constexpr DispId kDispIdUnknown = -1;

// How a member is invoked. Flags: a late-bound read of `obj.Name` passes Method | PropertyGet and
// matches either kind of member.
enum class InvokeKind : std::uint16_t {
  Method = 1,
  PropertyGet = 2,
  PropertyPut = 4,     // "let": assign a value
  PropertyPutRef = 8,  // "set": assign an object reference
};
constexpr InvokeKind operator|(InvokeKind a, InvokeKind b) {
  return static_cast<InvokeKind>(static_cast<std::uint16_t>(a) | static_cast<std::uint16_t>(b));
}
constexpr bool hasAny(InvokeKind flags, InvokeKind kind) {
  return (static_cast<std::uint16_t>(flags) & static_cast<std::uint16_t>(kind)) != 0;
}

// Arguments of a call, in written order. Each points to the caller's own Variant, so a callee that
// stores into one changes the caller's value; a by-value argument is a temporary the caller made.
// The pointers stay valid for the duration of the call only.
using Args = std::span<Variant* const>;

inline constexpr Guid kIidUnknown = Guid::of("{00000000-0000-0000-C000-000000000046}");
inline constexpr Guid kIidDispatch = Guid::of("{00020400-0000-0000-C000-000000000046}");

class Unknown {
 public:
  // On success stores an AddRef'd pointer to the interface `iid` in *out; else kNoInterface and
  // nullptr.
  [[nodiscard]] virtual HResult QueryInterface(const Guid& iid, void** out) noexcept = 0;
  virtual std::uint32_t AddRef() noexcept = 0;
  virtual std::uint32_t Release() noexcept = 0;

 protected:
  ~Unknown() = default;
};

class Dispatch : public Unknown {
 public:
  [[nodiscard]] virtual HResult GetTypeInfoCount(std::uint32_t* count) noexcept = 0;
  // The type information stays valid while the object is alive.
  [[nodiscard]] virtual HResult GetTypeInfo(std::uint32_t index, const TypeInfo** out) noexcept = 0;
  // Finds a member by name, without regard to ASCII case. kUnknownName when there is none.
  [[nodiscard]] virtual HResult GetIDsOfNames(std::string_view name, DispId* out) noexcept = 0;
  // Invokes member `id` as `kind` with `args`; stores the result (if any) in *result, which may be
  // null when the caller wants none. A failure leaves error information (status.h).
  [[nodiscard]] virtual HResult Invoke(DispId id, InvokeKind kind, Args args,
                                       Variant* result) noexcept = 0;

 protected:
  ~Dispatch() = default;
};

// A counted reference. Copying takes a reference, destruction releases it; moving transfers it and
// leaves the source empty.
template <class T>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}
  // Takes a new reference to `p`.
  explicit ComPtr(T* p) noexcept : p_(p) {
    if (p_) p_->AddRef();
  }
  // Adopts a reference the caller already owns (as handed out by QueryInterface or a factory).
  static ComPtr adopt(T* p) noexcept {
    ComPtr r;
    r.p_ = p;
    return r;
  }
  ComPtr(const ComPtr& o) noexcept : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  ComPtr(const ComPtr<U>& o) noexcept : ComPtr(static_cast<T*>(o.get())) {}
  ~ComPtr() { reset(); }

  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Gives up the reference without releasing it.
  [[nodiscard]] T* detach() noexcept { return std::exchange(p_, nullptr); }
  // For out-parameters: releases what is held and returns the slot to fill.
  T** put() noexcept {
    reset();
    return &p_;
  }
  void** putVoid() noexcept { return reinterpret_cast<void**>(put()); }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  friend bool operator==(const ComPtr& a, const ComPtr& b) noexcept { return a.p_ == b.p_; }

  // QueryInterface for U; an empty pointer when the object does not offer it.
  template <class U>
  ComPtr<U> as(const Guid& iid) const noexcept {
    ComPtr<U> r;
    if (p_) p_->QueryInterface(iid, r.putVoid());
    return r;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace asp
