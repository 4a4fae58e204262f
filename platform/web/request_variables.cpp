// Request variable collections and the decoders that fill them.
#include "platform/web/request_variables.h"

#include "src/automation/ascii.h"

namespace asp::web {

namespace {

// U+FFFD takes three bytes in UTF-8, so text with bad bytes can outgrow the reserved size; the
// string then simply reallocates.
std::string validUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  appendValidUtf8(out, bytes);
  return out;
}

std::string_view trimBlanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

void RequestVariables::add(std::string_view name, std::string_view value) {
  entries_.emplace_back(validUtf8(name), validUtf8(value));
}

// Collects views into entries_ and copies nothing until the join, which is sound because this
// const method leaves entries_ alone. With the entries a=1 and A=2, find("a") gives "1, 2".
std::optional<Text> RequestVariables::find(std::string_view name) const {
  std::vector<std::string_view> pieces;
  for (const auto& [entryName, value] : entries_) {
    if (!equalsIgnoringAsciiCase(entryName, name)) continue;
    // An empty value still counts as a piece, so a= followed by a=2 joins to ", 2", and a lone a=
    // gives an empty text, not nullopt.
    if (!pieces.empty()) pieces.push_back(", ");
    pieces.push_back(value);
  }
  if (pieces.empty()) return std::nullopt;
  return Text::joinValid(pieces);
}

// Each entry is compared with the names kept so far, so the cost grows with the square of the
// distinct names. The spelling of the first occurrence is the one returned.
std::vector<std::string> RequestVariables::names() const {
  std::vector<std::string> out;
  for (const auto& entry : entries_) {
    bool seen = false;
    for (const auto& name : out) seen = seen || equalsIgnoringAsciiCase(name, entry.first);
    if (!seen) out.push_back(entry.first);
  }
  return out;
}

std::string percentDecode(std::string_view encoded, bool plusIsSpace) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < encoded.size() && hexValue(encoded[i + 1]) >= 0 &&
               hexValue(encoded[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. The result is not scanned again, so "%2541"
      // becomes "%41" and stays so.
      out.push_back(static_cast<char>(hexValue(encoded[i + 1]) * 16 + hexValue(encoded[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void addUrlEncoded(RequestVariables& into, std::string_view encoded) {
  while (!encoded.empty()) {
    const std::size_t amp = encoded.find('&');
    const std::string_view part = encoded.substr(0, amp);
    // Advancing before the checks below lets `continue` skip a part without looping on it forever.
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    const std::string_view name = part.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    // Decoding comes after the split, so an escaped %26 or %3D ends up inside a name or value and
    // separates nothing.
    into.add(percentDecode(name, true), percentDecode(value, true));
  }
}

void addCookies(RequestVariables& into, std::string_view header) {
  while (!header.empty()) {
    const std::size_t semi = header.find(';');
    const std::string_view part = trimBlanks(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    // Unlike a query part, a cookie part without '=' is dropped, not kept as a name with an empty
    // value.
    if (eq == std::string_view::npos) continue;
    // Blanks are trimmed before decoding, so a value's own %20 at either end survives. The name is
    // not decoded, and a '+' in the value stays a plus.
    into.add(trimBlanks(part.substr(0, eq)), percentDecode(trimBlanks(part.substr(eq + 1)), false));
  }
}

}  // namespace asp::web
