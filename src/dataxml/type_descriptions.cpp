// getPropertyTypeDsc: the database column type name of a field's data type code.
#include <array>
#include <cstdint>
#include <string_view>

#include "src/component/aspservice.h"
#include "src/automation/operations.h"

namespace asp::component {

namespace {

struct TypeName {
  std::int32_t code;
  std::string_view name;
};

// In the order the codes are tried.
constexpr std::array<TypeName, 21> kTypeNames{{
    {2, "smallint"}, {3, "int"},        {4, "real"},       {5, "float"},
    {6, "money"},    {17, "tinyint"},   {20, "bigint"},    {72, "uniqueidentifier"},
    {128, "binary"}, {129, "char"},     {130, "nchar"},    {131, "numeric"},
    {133, "date"},   {134, "time"},     {135, "dateTime"}, {200, "varchar"},
    {201, "text"},   {202, "nvarchar"}, {203, "ntext"},    {204, "sql_variant"},
    {205, "image"},
}};

// The names as immortal texts: a Variant made of one shares it and costs nothing. Built out of
// line, so that the lookup, once they are built, is the guard's test alone.
struct TypeNameTexts {
  std::array<Text, kTypeNames.size()> names;
  Text unknown;

  [[gnu::noinline]] TypeNameTexts() : unknown(Text::immortal("unknown")) {
    for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
      names[i] = Text::immortal(kTypeNames[i].name);
    }
  }
};

const TypeNameTexts& typeNameTexts() {
  static const TypeNameTexts texts;
  return texts;
}

// The entry of `code`, or kTypeNames.size() for none: every code appears once, so this is the
// entry the comparisons in order would reach first. A table by code below 256, as every code is.
constexpr std::array<std::uint8_t, 256> kIndexByCode = [] {
  std::array<std::uint8_t, 256> index{};
  index.fill(static_cast<std::uint8_t>(kTypeNames.size()));
  for (std::size_t i = kTypeNames.size(); i-- > 0;) {
    index[static_cast<std::size_t>(kTypeNames[i].code)] = static_cast<std::uint8_t>(i);
  }
  return index;
}();

std::size_t indexOfCode(std::int32_t code) noexcept {
  return code >= 0 && code < 256 ? kIndexByCode[static_cast<std::size_t>(code)] : kTypeNames.size();
}

// Any kind but a whole number is compared with each code as a number: a text that does not read as
// one fails at the first comparison, Null never compares equal. Kept out of the whole-number path,
// which a record writer takes for every field.
[[gnu::noinline]] Variant typeNameByComparison(const Variant& lngType) {
  const TypeNameTexts& texts = typeNameTexts();
  const Variant code = lngType;
  for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
    if (condition(compareNumber(code, Relation::Equal, kTypeNames[i].code))) {
      return Variant(texts.names[i]);
    }
  }
  return Variant(texts.unknown);
}

}  // namespace

Variant aspservice::getPropertyTypeDscImpl(Variant& lngType) {
  // A field's Type is a whole number: found directly, with the outcome of the comparisons.
  std::int32_t code = 0;
  switch (lngType.kind()) {
    case Kind::Byte:
      code = lngType.asByte();
      break;
    case Kind::Integer:
      code = lngType.asInteger();
      break;
    case Kind::Long:
      code = lngType.asLong();
      break;
    default:
      return typeNameByComparison(lngType);
  }
  const TypeNameTexts& texts = typeNameTexts();
  const std::size_t i = indexOfCode(code);
  return Variant(i < kTypeNames.size() ? texts.names[i] : texts.unknown);
}

}  // namespace asp::component
