/*
 * Checks getPropertyTypeDsc(), which turns a numeric type code into a type name and answers
 * "unknown" for codes outside its table. The code arrives as a Variant of any kind and is compared
 * as a number, so the tests vary first the value and then the kind. Text that cannot be read as a
 * number is the one failure tested, and the argument must come back unchanged from a successful
 * call.
 */
#include <string>

#include "tests/support/writer_fixture.h"

namespace asp::test {
namespace {

class TypeDescriptionTest : public PageFixture {
 protected:
  // Calls getPropertyTypeDsc as a page does and gives the name, or the failure.
  HResult describe(Variant& code, Variant& out) { return service->getPropertyTypeDsc(&code, &out); }
};

TEST_F(TypeDescriptionTest, NamesEveryCodeOfTheTableAndUnknownForTheRest) {
  struct Case {
    std::int32_t code;
    const char* name;
  };
  // The last case is 65539, whose low 16 bits are 3. It must give "unknown" and not "int", so the
  // code may not be cut down to 16 bits.
  static const Case cases[] = {
      {2, "smallint"},   {3, "int"},
      {4, "real"},       {5, "float"},
      {6, "money"},      {17, "tinyint"},
      {20, "bigint"},    {72, "uniqueidentifier"},
      {128, "binary"},   {129, "char"},
      {130, "nchar"},    {131, "numeric"},
      {133, "date"},     {134, "time"},
      {135, "dateTime"}, {200, "varchar"},
      {201, "text"},     {202, "nvarchar"},
      {203, "ntext"},    {204, "sql_variant"},
      {205, "image"},    {16, "unknown"},
      {7, "unknown"},    {11, "unknown"},
      {14, "unknown"},   {0, "unknown"},
      {-3, "unknown"},   {132, "unknown"},
      {206, "unknown"},  {65536 + 3, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Variant code = Variant::longInt(c.code);
    Variant out;
    ASSERT_EQ(describe(code, out), kOk);
    ASSERT_TRUE(out.isString());
    EXPECT_EQ(out.asText().utf8(), c.name);
    EXPECT_EQ(code.kind(), Kind::Long);
    EXPECT_EQ(code.asLong(), c.code);
  }
}

TEST_F(TypeDescriptionTest, ComparesEveryKindAsANumber) {
  struct Case {
    const char* label;
    Variant code;
    const char* name;
  };
  // The comparison is exact: 129.5 is not rounded to a neighbouring code. Currency counts in
  // ten-thousandths, so 60000 is 6. Blanks around a number in text are accepted, and Empty and
  // Null give "unknown" without failing.
  const Case cases[] = {
      {"Integer 129", Variant::integer(129), "char"},
      {"Byte 17", Variant::byte(17), "tinyint"},
      {"Double 129.0", Variant::dbl(129.0), "char"},
      {"Double 129.5", Variant::dbl(129.5), "unknown"},
      {"Single 3", Variant::single(3.0f), "int"},
      {"Currency 6", Variant::currency(Currency{60000}), "money"},
      {"Decimal 131", Variant::decimal(Decimal::fromInt64(131)), "numeric"},
      {"text 200", Variant::string("200"), "varchar"},
      {"text 135", Variant::string("135"), "dateTime"},
      {"text with blanks", Variant::string(" 202 "), "nvarchar"},
      {"true", Variant::boolean(true), "unknown"},
      {"false", Variant::boolean(false), "unknown"},
      {"Empty", Variant(), "unknown"},
      {"Null", Variant::null(), "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Variant code = c.code;
    Variant out;
    ASSERT_EQ(describe(code, out), kOk);
    ASSERT_TRUE(out.isString());
    EXPECT_EQ(out.asText().utf8(), c.name);
    EXPECT_EQ(describeWrite(code), describeWrite(c.code)) << "the argument is left unchanged";
  }
}

TEST_F(TypeDescriptionTest, TextThatIsNoNumberFailsWithTypeMismatch) {
  // Digits at the start are not enough, so "12abc" fails as a whole. Empty text fails too, unlike
  // an Empty Variant.
  for (const char* text : {"abc", "", "12abc"}) {
    SCOPED_TRACE(text);
    Variant code = Variant::string(text);
    Variant out;
    const HResult status = describe(code, out);
    ASSERT_TRUE(failed(status));
    EXPECT_EQ(pageErrorOf(status).number, errors::kTypeMismatch);
    EXPECT_TRUE(out.isEmpty());
  }
}

TEST_F(TypeDescriptionTest, CallableByNameAsAPageCallsIt) {
  Variant code = Variant::longInt(202);
  // The arguments are pointers to the caller's Variants. The name is given in capitals, so the
  // lookup must ignore case.
  Variant* const args[] = {&code};
  const Variant out = getByName(service.get(), "GETPROPERTYTYPEDSC", args);
  EXPECT_EQ(describeWrite(out), "String:nvarchar");
}

}  // namespace
}  // namespace asp::test
