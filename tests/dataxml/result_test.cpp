/*
 * Checks what the service's result() writes for one value: a dataXML start tag that names the
 * value's type, a body that depends on that type, and an end tag. Simple values are passed as
 * Variants, while recordsets come from a fake that counts its calls and can be told to fail. Tests
 * that loop over cases build a new ServicePage for each one, so the recorded writes start empty
 * every time. A pending error is reached through errorState() and not through the page, so the
 * tests that set one also clear it.
 */
#include <string>
#include <vector>

#include "tests/support/writer_fixture.h"

namespace asp::test {
namespace {

// An object whose class is named "Numeric" and whose default value is 12.5.
class NumericObject final : public DispatchObject<NumericObject> {
 public:
  // The entry under kDispIdValue makes Value the default member. The table is a function-local
  // static, built at the first call, so the returned reference stays valid afterwards.
  static const TypeInfo& typeInfo() {
    static const MemberInfo members[] = {
        {"Value",
         kDispIdValue,
         InvokeKind::PropertyGet,
         {},
         Kind::Variant,
         0,
         [](Dispatch&, Args, Variant& result) { result = Variant::dbl(12.5); }},
    };
    static const TypeInfo info{
        .className = "Numeric",
        .interfaceName = "Numeric",
        .iid = Guid::of("{4F2B8C1D-9E36-4A7B-B5D0-3C8E1F6A2D94}"),
        .members = members,
    };
    return info;
  }
};

// An object of another class, with a default value and one without.
class Widget final : public DispatchObject<Widget> {
 public:
  // The default value contains the end mark of a CDATA section, so writing it needs the same split
  // as text that contains one.
  static const TypeInfo& typeInfo() {
    static const MemberInfo members[] = {
        {"Value",
         kDispIdValue,
         InvokeKind::PropertyGet,
         {},
         Kind::Variant,
         0,
         [](Dispatch&, Args, Variant& result) { result = Variant::string("w]]>"); }},
    };
    static const TypeInfo info{
        .className = "Widget",
        .interfaceName = "Widget",
        .iid = Guid::of("{A1D3E5F7-2B4C-4D6E-8F10-3A5C7E9B1D2F}"),
        .members = members,
    };
    return info;
  }
};
class Opaque final : public DispatchObject<Opaque> {
 public:
  // With an empty member table there is no default value to fetch, and result() is expected to
  // answer kObjectDoesntSupport.
  static const TypeInfo& typeInfo() {
    static const TypeInfo info{
        .className = "Opaque",
        .interfaceName = "Opaque",
        .iid = Guid::of("{B2E4F6A8-3C5D-4E7F-9012-4B6D8F0A2C3E}"),
        .members = {},
    };
    return info;
  }
};

Variant arrayOfOne() {
  return Variant::array(Array::variants(Kind::Variant, {Variant::integer(1)}));
}

class ResultTest : public PageFixture {};

// Runs each case with and without a pending error. Text, Null, dates and an object whose class is
// named Numeric keep their body; the other kinds listed give way to the error's number and
// description. Widget has a default value too, yet is replaced, so having one is not what spares
// an object.
TEST_F(ResultTest, BodyFollowsTheTypeNameWithAndWithoutAPendingError) {
  const std::string error = "<![CDATA[errNumber:-2147467259||errDescription:Unspecified error]]>";
  struct Case {
    const char* label;
    Variant value;
    const char* typeName;
    std::string bodyWithoutError;
    std::string bodyWithError;
  };
  // A section cannot contain its own end mark, so the mark is split over two sections: for a]]>b
  // the first holds a]] and the second holds >b. Null, dates and the Numeric object are written
  // bare, without a section.
  const Case cases[] = {
      {"text", Variant::string("hello"), "String", "<![CDATA[hello]]>", "<![CDATA[hello]]>"},
      {"text with a section end", Variant::string("a]]>b"), "String",
       "<![CDATA[a]]]]><![CDATA[>b]]>", "<![CDATA[a]]]]><![CDATA[>b]]>"},
      {"empty text", Variant::string(""), "String", "<![CDATA[]]>", "<![CDATA[]]>"},
      {"Null", Variant::null(), "Null", "Null", "Null"},
      {"date", Variant::date(36526.0), "Date", "2000-01-01", "2000-01-01"},
      {"object of class Numeric", Variant::object(makeObject<NumericObject>().get()), "Numeric",
       "12.5", "12.5"},
      {"Integer", Variant::integer(42), "Integer", "<![CDATA[42]]>", error},
      {"Long", Variant::longInt(-7), "Long", "<![CDATA[-7]]>", error},
      {"Double", Variant::dbl(0.5), "Double", "<![CDATA[0.5]]>", error},
      {"Boolean", Variant::boolean(true), "Boolean", "<![CDATA[True]]>", error},
      {"Empty", Variant(), "Empty", "<![CDATA[]]>", error},
      {"object with a default value", Variant::object(makeObject<Widget>().get()), "Widget",
       "<![CDATA[w]]]]><![CDATA[>]]>", error},
  };
  for (const bool pending : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (pending ? ", error pending" : ""));
      ServicePage fresh;
      if (pending) {
        errorState().number = -2147467259;
        errorState().description = Text("Unspecified error");
      }
      Variant content = c.value;
      Variant out;
      ASSERT_EQ(fresh.service->result(&content, &out), kOk);
      EXPECT_TRUE(out.isEmpty());
      EXPECT_EQ(fresh.page.response().body(), std::string("<dataXML version='2004' type='") +
                                                  c.typeName + "' functionName='list'>" +
                                                  (pending ? c.bodyWithError : c.bodyWithoutError) +
                                                  "</dataXML>");
      // The start tag, the body and the end tag are one write each, even when the body consists of
      // two CDATA sections.
      EXPECT_EQ(fresh.page.response().writes().size(), 3u);
      EXPECT_TRUE(fresh.page.response().ended());
      // The argument is passed by pointer, so this makes sure the caller's value has not been
      // converted in place.
      EXPECT_EQ(describeWrite(content), describeWrite(c.value));
      if (pending) {
        EXPECT_EQ(errorState().number, -2147467259) << "the error stays pending";
        EXPECT_EQ(errorState().description.utf8(), "Unspecified error");
      }
      // Without this the error would still be pending in the next case, which may expect the body
      // without an error.
      errorState().clear();
    }
  }
}

// The value is 2000-01-01 with a quarter of a day added, 06:00. The middle write must still be a
// Date, so any formatting happens after the value has been handed to the response.
TEST_F(ResultTest, DateGoesToWriteUnconverted) {
  Variant date = Variant::date(36526.25);
  Variant out;
  ASSERT_EQ(service->result(&date, &out), kOk);
  ASSERT_EQ(response().writes().size(), 3u);
  EXPECT_EQ(response().writes()[1].kind(), Kind::Date);
}

TEST_F(ResultTest, RecordsetIsWrittenFromItsCurrentPositionToItsEnd) {
  struct Case {
    const char* label;
    int records;
    // Counted from 0: with 4 records and startAt 2, the records numbered 3 and 4 are still to be
    // written.
    long startAt;
    std::string items;
  };
  const Case cases[] = {
      {"already at its end", 3, 3, ""},
      {"no records", 0, 0, ""},
      {"moved on by the page", 4, 2,
       "<item><n type='int'>3</n></item><item><n type='int'>4</n></item>"},
      {"from the first", 2, 0, "<item><n type='int'>1</n></item><item><n type='int'>2</n></item>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServicePage fresh;
    RecordsetVariant records = makeNumberedRecordset(c.records);
    records.fake->setPosition(c.startAt);
    Variant out;
    ASSERT_EQ(fresh.service->result(&records.value, &out), kOk);
    EXPECT_EQ(
        fresh.page.response().body(),
        "<dataXML version='2004' type='Recordset' functionName='list'>" + c.items + "</dataXML>");
    // Fields and its Count are fetched once per call, whatever the number of records, and even
    // when there are none.
    EXPECT_EQ(records.fake->calls(RecordsetMember::Fields), 1);
    EXPECT_EQ(records.fake->calls(RecordsetMember::Count), 1);
    EXPECT_EQ(records.fake->position(), c.records);
  }
}

// Unlike an Integer or a Double, a recordset is written in full while an error is pending.
TEST_F(ResultTest, PendingErrorDoesNotReplaceARecordset) {
  RecordsetVariant records = makeNumberedRecordset(1);
  errorState().number = 13;
  errorState().description = Text("Type mismatch");
  Variant out;
  ASSERT_EQ(service->result(&records.value, &out), kOk);
  EXPECT_EQ(body(),
            "<dataXML version='2004' type='Recordset' functionName='list'><item><n "
            "type='int'>1</n></item></dataXML>");
  errorState().clear();
}

// The value is turned into text only after the start tag has gone out, so a failure leaves exactly
// that one write and the response is not ended.
TEST_F(ResultTest, ValueThatCannotBeJoinedFailsAfterTheStartTag) {
  struct Case {
    const char* label;
    Variant value;
    std::int32_t number;
  };
  const Case cases[] = {
      {"array", arrayOfOne(), errors::kTypeMismatch},
      {"object without a default value", Variant::object(makeObject<Opaque>().get()),
       errors::kObjectDoesntSupport},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServicePage fresh;
    Variant content = c.value;
    Variant out;
    const HResult status = fresh.service->result(&content, &out);
    ASSERT_TRUE(failed(status));
    EXPECT_EQ(pageErrorOf(status).number, c.number);
    ASSERT_EQ(fresh.page.response().writes().size(), 1u);
    EXPECT_FALSE(fresh.page.response().ended());
  }
}

TEST_F(ResultTest, EndOfTheRecordsetThatFailsStopsTheDocument) {
  RecordsetVariant records = makeNumberedRecordset(3);
  // The second EOF test fails. The first comes before record 1, which is therefore complete in the
  // body; record 2 and the end tag are missing.
  records.fake->failCall(RecordsetMember::Eof, 2, 3704, "closed");
  Variant out;
  const HResult status = service->result(&records.value, &out);
  ASSERT_TRUE(failed(status));
  EXPECT_EQ(pageErrorOf(status).number, 3704);
  EXPECT_EQ(body(),
            "<dataXML version='2004' type='Recordset' functionName='list'><item><n "
            "type='int'>1</n></item>");
  EXPECT_FALSE(response().ended());
}

TEST_F(ResultTest, CallableByName) {
  Variant content = Variant::string("x");
  Variant* const args[] = {&content};
  const Variant out = getByName(service.get(), "Result", args);
  EXPECT_TRUE(out.isEmpty());
  EXPECT_EQ(body(),
            "<dataXML version='2004' type='String' functionName='list'><![CDATA[x]]></dataXML>");
}

}  // namespace
}  // namespace asp::test
