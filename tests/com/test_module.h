// The identity of the test module's one class, shared by the module and the tests that load it.
#pragma once

#include <string_view>

#include "src/automation/guid.h"
#include "src/automation/unknown.h"

namespace asp::test {

inline constexpr Guid kCounterClsid = Guid::of("{C0DE0001-7E57-4000-8000-00000000C0DE}");
inline constexpr Guid kCounterIid = Guid::of("{C0DE0002-7E57-4000-8000-00000000C0DE}");
inline constexpr std::string_view kCounterProgId = "Tests.Counter";
inline constexpr DispId kCounterCountId = 0x68030001;
inline constexpr DispId kCounterIncrementId = 0x60030002;
inline constexpr DispId kCounterFailId = 0x60030003;

}  // namespace asp::test
