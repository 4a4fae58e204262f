// Accept-Encoding read as HTTP reads it, weights in thousandths.
#include "platform/web/content_coding.h"

#include <array>

#include "src/automation/ascii.h"

namespace asp::web {

namespace {

constexpr int kUnnamed = -1;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// `0[.ddd]` or `1[.000]` in thousandths; nullopt for anything else.
std::optional<int> weightOf(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int thousandths = text[0] == '1' ? 1000 : 0;
  if (text.size() == 1) return thousandths;
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  int scale = 100;
  for (const char c : text.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    thousandths += (c - '0') * scale;
    scale /= 10;
  }
  if (thousandths > 1000) return std::nullopt;
  return thousandths;
}

// The element's weight: that of its `q` parameter, 1000 without one; nullopt when it cannot be
// read.
std::optional<int> elementWeight(std::string_view parameters) {
  int weight = 1000;
  while (!parameters.empty()) {
    const std::size_t semicolon = parameters.find(';');
    const std::string_view parameter = trimmed(parameters.substr(0, semicolon));
    parameters =
        semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    if (!equalsIgnoringAsciiCase(trimmed(parameter.substr(0, equals)), "q")) continue;
    const std::optional<int> q = weightOf(trimmed(parameter.substr(equals + 1)));
    if (!q) return std::nullopt;
    weight = *q;
  }
  return weight;
}

}  // namespace

std::string_view codingToken(ContentCoding coding) noexcept {
  return coding == ContentCoding::Identity ? std::string_view() : codingRow(coding).token;
}

std::optional<ContentCoding> codingOfToken(std::string_view token) noexcept {
  for (const CodingRow& row : kCodingRows) {
    if (equalsIgnoringAsciiCase(token, row.token) ||
        (!row.alias.empty() && equalsIgnoringAsciiCase(token, row.alias))) {
      return row.coding;
    }
  }
  if (equalsIgnoringAsciiCase(token, "identity")) return ContentCoding::Identity;
  return std::nullopt;
}

CodingChoice chooseCoding(std::optional<std::string_view> acceptEncoding,
                          std::span<const ContentCoding> offered) {
  if (!acceptEncoding) return {};
  // Indexed by ContentCoding.
  std::array<int, 3> named{kUnnamed, kUnnamed, kUnnamed};
  int star = kUnnamed;
  std::string_view rest = *acceptEncoding;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view element = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t semicolon = element.find(';');
    const std::string_view token = trimmed(element.substr(0, semicolon));
    if (token.empty()) continue;
    const std::optional<int> weight = elementWeight(
        semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1));
    if (!weight) continue;
    if (token == "*") {
      if (star == kUnnamed) star = *weight;
    } else if (const auto coding = codingOfToken(token)) {
      int& slot = named[static_cast<std::size_t>(*coding)];
      if (slot == kUnnamed) slot = *weight;
    }
  }
  const auto weightOfCoding = [&](ContentCoding coding) {
    const int weight = named[static_cast<std::size_t>(coding)];
    return weight != kUnnamed ? weight : star;
  };

  std::optional<ContentCoding> best;
  int bestWeight = 0;
  for (const ContentCoding coding : offered) {
    if (coding == ContentCoding::Identity) continue;
    const int weight = weightOfCoding(coding);
    if (weight > bestWeight) {
      best = coding;
      bestWeight = weight;
    }
  }
  // Identity unnamed and not covered by `*` is acceptable, below every coding the client weighs.
  const int identity = weightOfCoding(ContentCoding::Identity);
  const bool identityAcceptable = identity != 0;
  if (best && identity <= bestWeight) return {*best, identityAcceptable};
  return {ContentCoding::Identity, identityAcceptable};
}

}  // namespace asp::web
