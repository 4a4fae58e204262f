// isChkInteger: whether a value's text is made only of the digits 0 to 9.
//
// The whole check runs under resume-next handling and never fails. A value whose text cannot be
// taken is reported as not made of digits, and its conversion error stays recorded in the
// ErrorState; only the way out that answers true clears it.
#include <new>

#include "src/component/aspservice.h"
#include "src/automation/error_state.h"
#include "src/automation/operations.h"

namespace asp::component {

Variant aspservice::isChkIntegerImpl(Variant& para) noexcept {
  static const Text kNothing;
  static const Text kNine = Text::immortal("9");
  static const Text kZero = Text::immortal("0");

  Variant result = Variant::boolean(false);
  try {
    ResumeNext resume;
    if (para.isNull()) return result;

    Variant text;
    resume([&] { text = Variant(textOf(para)); });
    const Text& untrimmed = text.isString() ? text.asText() : kNothing;

    if (condition(compareText(Variant(trim(untrimmed)), Relation::Equal, kNothing))) return result;

    const std::int32_t length = len(untrimmed);
    for (std::int32_t position = 1; position <= length; ++position) {
      const Variant character(mid(untrimmed, position, 1));
      const bool aboveNine = condition(compareText(character, Relation::Greater, kNine));
      const bool belowZero = condition(compareText(character, Relation::Less, kZero));
      if (aboveNine || belowZero) return result;
    }

    result = Variant::boolean(true);
    if (errorState().number != 0) errorState().clear();
  } catch (const AutomationError& error) {
    // Nothing past the conversion fails on a text; should it, resume-next records it all the same.
    errorState().record(error);
  } catch (const std::bad_alloc&) {
    // Out of memory while taking the text apart: the answer set last stands.
  }
  return result;
}

}  // namespace asp::component
