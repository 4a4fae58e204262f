// The whole-result writer over a recordset of arbitrary field names, type codes and values, on the
// in-memory recordset and the test host.
//
// Whatever the input, the writer gives a status and never crashes. When every field name is a valid
// XML name, a writer that succeeded has written a document libxml2 parses, with one item per record
// and, in each, one element per field under its name, with its type's name and the value's text
// (each character XML cannot carry as U+FFFD, then XML's own end-of-line handling).
#include <fuzzer/FuzzedDataProvider.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "src/automation/error_state.h"
#include "src/automation/operations.h"
#include "tests/support/fake_recordset.h"
#include "tests/support/test_host.h"
#include "tests/support/xml_reading.h"

namespace {

using asp::Kind;
using asp::Variant;
using asp::fuzz::require;
using asp::test::attributeOf;
using asp::test::contentOf;
using asp::test::elementsIn;

constexpr std::int32_t kTypeCodes[] = {2,   3,   4,   5,   6,   17,  20,  72,  128, 129, 130,
                                       131, 133, 134, 135, 200, 201, 202, 203, 204, 205};

// The valid (generalised) UTF-8 `text` with each character XML 1.0 does not allow as U+FFFD.
std::string asCarried(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t c;
    std::size_t n;
    if (b < 0x80) {
      c = b, n = 1;
    } else if (b < 0xE0) {
      c = b & 0x1F, n = 2;
    } else if (b < 0xF0) {
      c = b & 0x0F, n = 3;
    } else {
      c = b & 0x07, n = 4;
    }
    for (std::size_t k = 1; k < n && i + k < text.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    const bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    out += allowed ? text.substr(i, n) : std::string_view("\xEF\xBF\xBD");
    i += n;
  }
  return out;
}

// What a parser gives back for character data: CR LF and lone CR read as LF.
std::string afterLineEnds(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// And for an attribute value: line ends as above, then tab and LF as spaces.
std::string asAttribute(std::string_view text) {
  std::string out = afterLineEnds(text);
  for (char& c : out) {
    if (c == '\t' || c == '\n') c = ' ';
  }
  return out;
}

std::string validXmlName(FuzzedDataProvider& in) {
  static constexpr std::string_view kFirst =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_";
  static constexpr std::string_view kRest =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_0123456789.-";
  std::string name(1, kFirst[in.ConsumeIntegralInRange<std::size_t>(0, kFirst.size() - 1)]);
  const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, 12);
  for (std::size_t i = 0; i < length; ++i) {
    name += kRest[in.ConsumeIntegralInRange<std::size_t>(0, kRest.size() - 1)];
  }
  return name;
}

Variant consumeTypeCode(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return Variant::longInt(in.ConsumeIntegral<std::int32_t>());
    case 1:
      return Variant::string(in.ConsumeRandomLengthString(8));
    case 2:
      return Variant::dbl(in.ConsumeFloatingPoint<double>());
    case 3:
      return Variant::null();
    default:
      return Variant::longInt(
          kTypeCodes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kTypeCodes) - 1)]);
  }
}

Variant consumeValue(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      return Variant();
    case 1:
      return Variant::null();
    case 2:
      return Variant::longInt(in.ConsumeIntegral<std::int32_t>());
    case 3:
      return Variant::dbl(in.ConsumeFloatingPoint<double>());
    case 4:
      return Variant::boolean(in.ConsumeBool());
    case 5:
      return Variant::currency(asp::Currency{in.ConsumeIntegral<std::int64_t>()});
    default:
      return Variant::string(in.ConsumeRandomLengthString(48));
  }
}

struct Column {
  std::string name;
  Variant type;
  std::string typeName;  // what getPropertyTypeDsc gives for `type`
};

void checkDocument(const std::string& document, const std::string& functionName,
                   const std::vector<Column>& columns,
                   const std::vector<std::vector<Variant>>& rows) {
  xmlDoc* doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), "fuzz.xml",
                              "UTF-8", XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  require(doc != nullptr, "the document parses", document);
  xmlNode* root = xmlDocGetRootElement(doc);
  require(root && std::string_view(reinterpret_cast<const char*>(root->name)) == "dataXML",
          "the root is dataXML", document);
  require(attributeOf(root, "functionName") == asAttribute(asCarried(functionName)),
          "functionName reads back", document);
  const std::vector<xmlNode*> items = elementsIn(root);
  require(items.size() == rows.size(), "one item per record", document);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::vector<xmlNode*> fields = elementsIn(items[r]);
    require(fields.size() == columns.size(), "one element per field", document);
    for (std::size_t f = 0; f < columns.size(); ++f) {
      require(reinterpret_cast<const char*>(fields[f]->name) == columns[f].name,
              "an element is named after its field", document);
      require(attributeOf(fields[f], "type") == columns[f].typeName,
              "an element carries its type's name", document);
      const Variant& value = rows[r][f];
      const std::string expected = value.isEmpty() || value.isNull()
                                       ? std::string()
                                       : afterLineEnds(asCarried(asp::textOf(value).utf8()));
      require(contentOf(fields[f]) == expected, "a field's text reads back",
              document + "\nexpected: " + expected);
    }
  }
  xmlFreeDoc(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  asp::errorState().clear();
  asp::test::TestPage page;
  asp::ComPtr<asp::component::_aspservice> service = page.create();

  bool checkable = true;
  const std::string subName = in.ConsumeRandomLengthString(24);
  page.host().request().setVariable("amp;subName", Variant::string(subName));

  std::vector<Column> columns(in.ConsumeIntegralInRange<std::size_t>(1, 4));
  std::vector<asp::test::FakeColumn> fakeColumns;
  for (Column& column : columns) {
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
      column.name = in.ConsumeRandomLengthString(12);
      checkable = false;
    } else {
      column.name = validXmlName(in);
    }
    column.type = consumeTypeCode(in);
    Variant code = column.type, description;
    if (service->getPropertyTypeDsc(&code, &description) == asp::kOk && description.isString()) {
      column.typeName = std::string(description.asText().utf8());
    } else {
      checkable = false;
    }
    (void)asp::takeErrorInfo();
    fakeColumns.emplace_back(Variant::string(column.name), column.type);
  }
  std::vector<std::vector<Variant>> rows(in.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (std::vector<Variant>& row : rows) {
    for (std::size_t f = 0; f < columns.size(); ++f) {
      row.push_back(consumeValue(in));
    }
  }

  Variant name = Variant::string("subName"), functionName;
  require(service->getVar(&name, &functionName) == asp::kOk, "getVar reads a text variable");
  // The attribute holds the variable's text, as the writer takes it.
  const std::string functionText = functionName.isEmpty() || functionName.isNull()
                                       ? std::string()
                                       : std::string(asp::textOf(functionName).utf8());

  asp::test::RecordsetVariant records = asp::test::makeRecordset(fakeColumns, rows);
  Variant out;
  const asp::HResult status = service->result(&records.value, &out);
  (void)asp::takeErrorInfo();
  asp::errorState().clear();
  if (status == asp::kOk && checkable) {
    checkDocument(page.response().body(), functionText, columns, rows);
  }
  return 0;
}
