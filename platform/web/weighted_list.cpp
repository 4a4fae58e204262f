// HTTP's weighted lists, weights in thousandths.
#include "platform/web/detail/weighted_list.h"

#include "src/automation/ascii.h"

namespace asp::web::detail {

namespace {

// `0[.ddd]` or `1[.000]` in thousandths; nullopt for anything else.
std::optional<int> weightOf(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int thousandths = text[0] == '1' ? 1000 : 0;
  if (text.size() == 1) return thousandths;
  // Five characters is the longest form, "0.ddd"; a bare "0." or "1." is accepted with no digits.
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  int scale = 100;
  for (const char c : text.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    // "0.25" gives 2 * 100 + 5 * 10 = 250.
    thousandths += (c - '0') * scale;
    scale /= 10;
  }
  // Refuses "1.5", which adds up to 1500, and lets "1.000" through.
  if (thousandths > 1000) return std::nullopt;
  return thousandths;
}

}  // namespace

std::string_view trimmedOfBlanks(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Finds q among parameters split at semicolons: 1000 when there is none, the last one when several
// are given, nullopt as soon as one is malformed. "level=1; Q = 0.5" gives 500.
std::optional<int> weightOfParameters(std::string_view parameters) noexcept {
  int weight = 1000;
  while (!parameters.empty()) {
    const std::size_t semicolon = parameters.find(';');
    const std::string_view parameter = trimmedOfBlanks(parameters.substr(0, semicolon));
    // Moves on before the checks below, whose continue would otherwise repeat the same parameter
    // forever.
    parameters =
        semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    if (!equalsIgnoringAsciiCase(trimmedOfBlanks(parameter.substr(0, equals)), "q")) continue;
    const std::optional<int> q = weightOf(trimmedOfBlanks(parameter.substr(equals + 1)));
    if (!q) return std::nullopt;
    weight = *q;
  }
  return weight;
}

}  // namespace asp::web::detail
