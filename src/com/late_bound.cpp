// Calls by name, with the name-to-DISPID lookups cached per class.
//
// The cache has two levels: a small direct-mapped table per thread, which answers a call in a loop
// without any lock, in front of a sharded map shared by all threads. Entries are keyed by the
// TypeInfo's address *and* its interface identity, so a module unloaded and replaced by another
// whose table lands at the same address never hands out the old numbers.
#include "src/com/late_bound.h"

#include <array>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "src/automation/ascii.h"
#include "src/automation/type_info.h"
#include "src/automation/variant.h"

namespace asp {

namespace {

// One cached name for one class. The defaulted `==` compares all three members exactly, so a hash
// collision cannot hand out another name's number; `name` must be lowered first, or two spellings
// of one member would take separate entries.
struct CacheKey {
  const TypeInfo* info;
  Guid iid;
  std::string name;  // lower case
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

// Takes the parts loose so that `dispIdOf` can probe the thread table before it builds a CacheKey.
// Only `data1` of the identity is mixed in: identities that differ elsewhere merely collide, and
// the key comparison tells them apart.
std::size_t hashOf(const TypeInfo* info, const Guid& iid, std::string_view name) noexcept {
  std::size_t h = std::hash<std::string_view>{}(name);
  h ^= std::hash<const void*>{}(info) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h ^= std::hash<std::uint32_t>{}(iid.data1) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& k) const noexcept { return hashOf(k.info, k.iid, k.name); }
};

class SharedCache {
 public:
  // `hash` must be `hashOf` of the same key, in `add` too, since it picks the shard: 69 goes to
  // shard 5 of 16. Lookups share the lock, so they do not hold each other up.
  std::optional<DispId> find(const CacheKey& key, std::size_t hash) const {
    const Shard& shard = shards_[hash % kShards];
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    return it->second;
  }
  void add(const CacheKey& key, std::size_t hash, DispId id) {
    Shard& shard = shards_[hash % kShards];
    std::unique_lock lock(shard.mutex);
    // Two threads may both miss and ask the object; emplace keeps the first entry and drops the
    // second.
    shard.map.emplace(key, id);
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<CacheKey, DispId, CacheKeyHash> map;
  };
  std::array<Shard, kShards> shards_;
};

SharedCache& sharedCache() {
  static SharedCache cache;
  return cache;
}

// An unused entry has a null `info`, which never matches, as `dispIdOf` probes only with a
// non-null one.
struct ThreadEntry {
  CacheKey key{nullptr, {}, {}};
  DispId id = kDispIdUnknown;
};
constexpr std::size_t kThreadEntries = 64;
thread_local std::array<ThreadEntry, kThreadEntries> threadCache;
// Kept between calls so that its capacity is reused and a hit seldom allocates.
thread_local std::string lowered;

[[noreturn]] void raiseNotSupported() {
  clearErrorInfo();
  throw AutomationError(errors::kObjectDoesntSupport);
}

// Only a found number is returned; each failure throws, so `dispIdOf` caches no failed lookup and
// a repeated call asks the object again.
DispId askObject(Dispatch* object, std::string_view name) {
  DispId id = kDispIdUnknown;
  const HResult status = object->GetIDsOfNames(name, &id);
  if (status == kUnknownName || status == kMemberNotFound) raiseNotSupported();
  check(status);
  return id;
}

// Returns nullptr when the object reports no type information or fails to give it; `dispIdOf` then
// bypasses both cache levels.
const TypeInfo* typeInfoOf(Dispatch* object) noexcept {
  std::uint32_t count = 0;
  if (failed(object->GetTypeInfoCount(&count)) || count == 0) return nullptr;
  const TypeInfo* info = nullptr;
  if (failed(object->GetTypeInfo(0, &info))) return nullptr;
  return info;
}

}  // namespace

DispId dispIdOf(Dispatch* object, std::string_view name) {
  if (!object) {
    clearErrorInfo();
    throw AutomationError(errors::kObjectRequired);
  }
  const TypeInfo* info = typeInfoOf(object);
  if (!info) return askObject(object, name);

  lowered.assign(name);
  for (char& c : lowered) c = lowerAscii(c);
  const std::size_t hash = hashOf(info, info->iid, lowered);
  // Names whose hashes agree modulo 64, such as 5 and 69, share a slot and displace each other;
  // the loser is still found in the shared map.
  ThreadEntry& entry = threadCache[hash % kThreadEntries];
  if (entry.key.info == info && entry.key.iid == info->iid && entry.key.name == lowered) {
    return entry.id;
  }
  // Copies `lowered` before the object is asked, because the object's own code could call by name
  // on this thread and overwrite the buffer.
  CacheKey key{info, info->iid, lowered};
  std::optional<DispId> id = sharedCache().find(key, hash);
  if (!id) {
    id = askObject(object, name);
    sharedCache().add(key, hash, *id);
  }
  // The slot is filled last: if `askObject` throws, its previous entry stays whole.
  entry.key = std::move(key);
  entry.id = *id;
  return *id;
}

// A name can have a number and still not be invocable as `kind`, so the two statuses for a missing
// member are tested again after Invoke.
Variant invokeByName(Dispatch* object, std::string_view name, InvokeKind kind, Args args) {
  const DispId id = dispIdOf(object, name);
  Variant result;
  const HResult status = object->Invoke(id, kind, args, &result);
  if (status == kMemberNotFound || status == kUnknownName) raiseNotSupported();
  check(status);
  return result;
}

Variant getByName(Dispatch* object, std::string_view name, Args args) {
  return invokeByName(object, name, InvokeKind::Method | InvokeKind::PropertyGet, args);
}

void callByName(Dispatch* object, std::string_view name, Args args) {
  invokeByName(object, name, InvokeKind::Method | InvokeKind::PropertyGet, args);
}

void putByName(Dispatch* object, std::string_view name, const Variant& value) {
  // `args` holds pointers to non-const Variants, so the member gets a local copy and cannot change
  // the caller's `value` through it.
  Variant copy = value;
  Variant* const args[] = {&copy};
  invokeByName(object, name, InvokeKind::PropertyPut, args);
}

}  // namespace asp
