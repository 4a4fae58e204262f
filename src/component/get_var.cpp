// getVar: a request variable, read under its name with "amp;" in front, trimmed of spaces.
//
// Clients build their query strings with "&amp;" where they mean "&", so every variable they send
// after the first reaches the host under "amp;" and its name; that is the only name read.
#include "src/component/aspservice.h"
#include "src/automation/operations.h"

namespace asp::component {

Variant aspservice::getVarImpl(Variant& getName) {
  static const Text kPrefix = Text::immortal("amp;");
  const Variant joined = concat(Variant(kPrefix), getName);
  const Text lookupName = textOf(joined);

  ComPtr<Dispatch> item;
  check(request().get_Item(lookupName, item.put()));
  if (!item) {
    throw AutomationError(errors::kObjectVariableNotSet, "The request gave no item for \"" +
                                                             std::string(lookupName.utf8()) + "\"");
  }
  Variant value;
  check(item->Invoke(kDispIdValue, InvokeKind::PropertyGet, {}, &value));
  if (value.isNull()) return value;
  return Variant(trim(textOf(value)));
}

}  // namespace asp::component
