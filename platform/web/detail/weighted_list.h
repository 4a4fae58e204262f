// The weighted lists of HTTP's content negotiation (Accept, Accept-Encoding): elements split on
// commas, each `token[;parameter...][;q=VALUE]`, read as HTTP reads them, weights in thousandths.
//
// Plain functions of their arguments, safe on any thread; views handed on point into the header.
#pragma once

#include <optional>
#include <string_view>

namespace asp::web::detail {

// `text` without the blanks (space, tab) around it.
std::string_view trimmedOfBlanks(std::string_view text) noexcept;

// For each element of `header` with a token and a readable weight, in order:
// `visit(token, parameters, weight)`, `parameters` being what follows the token's ';' (empty when
// none) and `weight` 0 to 1000 (1000 without a q parameter). An element whose weight cannot be
// read (not a number from 0 to 1 with at most three decimals) counts for nothing.
template <typename Visit>
void forEachWeighted(std::string_view header, Visit&& visit);

// The weight of an element's parameters: that of its `q` parameter, 1000 without one; nullopt when
// it cannot be read.
std::optional<int> weightOfParameters(std::string_view parameters) noexcept;

template <typename Visit>
void forEachWeighted(std::string_view header, Visit&& visit) {
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    const std::string_view element = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const std::size_t semicolon = element.find(';');
    const std::string_view token = trimmedOfBlanks(element.substr(0, semicolon));
    if (token.empty()) continue;
    const std::string_view parameters =
        semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1);
    const std::optional<int> weight = weightOfParameters(parameters);
    if (!weight) continue;
    visit(token, parameters, *weight);
  }
}

}  // namespace asp::web::detail
