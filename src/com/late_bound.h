// Late-bound calls: invoke a member of an object by name at run time, as a script would.
//
// The name is looked up with GetIDsOfNames (without regard to case) and then invoked. Lookups are
// cached per class (per TypeInfo) and per name, so a call in a loop costs one hash probe; objects
// that give no TypeInfo are asked every time. A missing member raises error 438 ("Object doesn't
// support this property or method"); an object that is Nothing raises 424 ("Object required"); a
// failing call raises the object's own error information (AutomationError). The cache is safe to
// use from any thread.
#pragma once

#include <initializer_list>
#include <string_view>

#include "src/automation/unknown.h"

namespace asp {

// Finds `name` on `object`. Raises as described above.
DispId dispIdOf(Dispatch* object, std::string_view name);

// Invokes `name` on `object` with `args` (references to the caller's Variants, written order) and
// returns the result (Empty when the member gives none).
Variant invokeByName(Dispatch* object, std::string_view name, InvokeKind kind, Args args);

// Reading a property or calling a method, as `obj.Name(args)` does: Method | PropertyGet.
Variant getByName(Dispatch* object, std::string_view name, Args args = {});
// Calling a method for its effect: the result is dropped.
void callByName(Dispatch* object, std::string_view name, Args args = {});
// Assigning a property (let).
void putByName(Dispatch* object, std::string_view name, const Variant& value);

}  // namespace asp
