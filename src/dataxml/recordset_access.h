// The recordset and field calls the writers make, by name, as a script makes them.
//
// Thread safety: plain functions; the objects belong to the calling page's thread.
#pragma once

#include <string_view>

#include "platform/com/late_bound.h"
#include "src/variant/variant.h"

namespace asp::dataxml {

// The object `value` holds, or nullptr when it holds none (Nothing, or a value of another kind):
// a call by name on nullptr then fails with "Object required".
inline Dispatch* objectIn(const Variant& value) noexcept {
  return value.isObject() ? value.asObject() : nullptr;
}

// Fetches the field at `index` (passed by reference, as a script passes a variable) and reads its
// `member`.
inline Variant fieldMember(Dispatch* recordset, Variant& index, std::string_view member) {
  Variant* const args[] = {&index};
  const Variant field = getByName(recordset, "Fields", args);
  return getByName(objectIn(field), member);
}

// `Fields`, then `Count` on the collection it gives.
inline Variant fieldCountOf(Dispatch* recordset) {
  const Variant fields = getByName(recordset, "Fields");
  return getByName(objectIn(fields), "Count");
}

}  // namespace asp::dataxml
