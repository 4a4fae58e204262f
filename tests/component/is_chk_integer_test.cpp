/*
 * Pins down what isChkInteger accepts: a value whose text is one or more of the digits 0 to 9 and
 * nothing else. The table test puts an old error into the shared error state, makes the call, then
 * checks the answer, the error number left behind and that the argument is unchanged. A second
 * test reaches the same method late bound.
 */
#include <string>

#include "tests/support/writer_fixture.h"

namespace asp::test {
namespace {

// Its member table is empty, so there is no default value to turn into text. That is what the
// kObjectDoesntSupport row needs.
class Opaque final : public DispatchObject<Opaque> {
 public:
  static const TypeInfo& typeInfo() {
    static const TypeInfo info{
        .className = "Opaque",
        .interfaceName = "Opaque",
        .iid = Guid::of("{C3F5A7B9-4D6E-4F80-A123-5C7E9A1B3D4F}"),
        .members = {},
    };
    return info;
  }
};

class IsChkIntegerTest : public PageFixture {};

TEST_F(IsChkIntegerTest, TellsDigitOnlyTextsAndLeavesTheErrorStateAsTheCheckSays) {
  struct Case {
    const char* label;
    Variant para;
    bool digits;
    std::int32_t errorAfter;  // the ErrorState's number when the call has returned
  };
  // The text decides, not the kind: Double 3 becomes "3" and passes, while 1.5 has a point and
  // Boolean true is a word. Forty nines fit no built-in integer type, so the answer cannot depend
  // on a conversion to a number.
  const Case cases[] = {
      {"007", Variant::string("007"), true, 0},
      {"0", Variant::string("0"), true, 0},
      {"forty digits", Variant::string(std::string(40, '9')), true, 0},
      {"Integer 12", Variant::integer(12), true, 0},
      {"Long 2147483647", Variant::longInt(2147483647), true, 0},
      {"Byte 0", Variant::byte(0), true, 0},
      {"empty text", Variant::string(""), false, 0},
      {"spaces only", Variant::string("   "), false, 0},
      {"Empty", Variant(), false, 0},
      {"Null", Variant::null(), false, 0},
      {"leading blank", Variant::string(" 12"), false, 0},
      {"trailing blank", Variant::string("12 "), false, 0},
      {"minus sign", Variant::string("-1"), false, 0},
      {"plus sign", Variant::string("+1"), false, 0},
      {"decimal point", Variant::string("1.5"), false, 0},
      {"group separator", Variant::string("1,000"), false, 0},
      {"exponent", Variant::string("1e3"), false, 0},
      {"tab", Variant::string("1\t2"), false, 0},
      {"line break", Variant::string("12\n"), false, 0},
      {"letter after digits", Variant::string("12a"), false, 0},
      {"slash, just below 0", Variant::string("1/2"), false, 0},
      {"colon, just above 9", Variant::string("1:2"), false, 0},
      {"full-width digits", Variant::string("\xef\xbc\x91\xef\xbc\x92"), false, 0},
      {"Arabic-Indic digit", Variant::string("\xd9\xa3"), false, 0},
      {"Integer -12", Variant::integer(-12), false, 0},
      {"Double 1.5", Variant::dbl(1.5), false, 0},
      {"Double 3", Variant::dbl(3.0), true, 0},
      {"Boolean true", Variant::boolean(true), false, 0},
      {"date", Variant::date(36526.0), false, 0},
      {"array", Variant::array(Array::variants(Kind::Variant, {Variant::integer(1)})), false,
       errors::kTypeMismatch},
      {"object without a default value", Variant::object(makeObject<Opaque>().get()), false,
       errors::kObjectDoesntSupport},
      {"Nothing", Variant::object(static_cast<Dispatch*>(nullptr)), false,
       errors::kObjectVariableNotSet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // An error left by an earlier statement of the page: the check starts by clearing it.
    errorState().number = 5;
    errorState().description = Text("earlier");
    Variant para = c.para;
    Variant out;
    // The status is kOk even for the array and the two object rows. Their failure shows only as
    // False together with the number left in the error state.
    ASSERT_EQ(service->isChkInteger(&para, &out), kOk);
    EXPECT_EQ(describeWrite(out), c.digits ? "Boolean:True" : "Boolean:False");
    // A 0 here proves that the 5 set above was cleared. In the last three rows the number must
    // still be there after the return.
    EXPECT_EQ(errorState().number, c.errorAfter);
    EXPECT_EQ(describeWrite(para), describeWrite(c.para)) << "para is left unchanged";
  }
  // The error state is not part of the fixture, and the last row leaves kObjectVariableNotSet in
  // it, so it is cleared for whatever runs next.
  errorState().clear();
}

TEST_F(IsChkIntegerTest, CallableByName) {
  // The name below is all lower case, so this also shows that the lookup by name ignores case.
  Variant para = Variant::string("123");
  Variant* const args[] = {&para};
  EXPECT_EQ(describeWrite(getByName(service.get(), "ischkinteger", args)), "Boolean:True");
}

}  // namespace
}  // namespace asp::test
