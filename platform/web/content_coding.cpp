// Accept-Encoding read as HTTP reads it, weights in thousandths.
#include "platform/web/content_coding.h"

#include <array>

#include "platform/web/detail/weighted_list.h"
#include "src/automation/ascii.h"

namespace asp::web {

namespace {

// Maps coding tokens to codings and back, and picks a response's coding from the request's
// weights. chooseCoding first records what the header says of each known coding and of `*`, then
// scans the offered ones for the heaviest and weighs identity against it. The value here stays
// below every real weight, so a coding left out differs from one refused with 0.
constexpr int kUnnamed = -1;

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
  detail::forEachWeighted(*acceptEncoding,
                          [&](std::string_view token, std::string_view, int weight) {
                            if (token == "*") {
                              // Only an unset slot is written, so "gzip;q=0, gzip" keeps gzip
                              // refused; "x-gzip" shares gzip's slot.
                              if (star == kUnnamed) star = weight;
                            } else if (const auto coding = codingOfToken(token)) {
                              int& slot = named[static_cast<std::size_t>(*coding)];
                              if (slot == kUnnamed) slot = weight;
                            }
                          });
  const auto weightOfCoding = [&](ContentCoding coding) {
    const int weight = named[static_cast<std::size_t>(coding)];
    return weight != kUnnamed ? weight : star;
  };

  std::optional<ContentCoding> best;
  int bestWeight = 0;
  for (const ContentCoding coding : offered) {
    if (coding == ContentCoding::Identity) continue;
    const int weight = weightOfCoding(coding);
    // Starting from 0, the strict test passes over refused and unnamed codings, and on a tie keeps
    // the one offered earlier.
    if (weight > bestWeight) {
      best = coding;
      bestWeight = weight;
    }
  }
  // Identity unnamed and not covered by `*` is acceptable, below every coding the client weighs.
  const int identity = weightOfCoding(ContentCoding::Identity);
  const bool identityAcceptable = identity != 0;
  // For "gzip;q=0.5, identity;q=0.8", 800 beats 500 and the body stays uncompressed; an unnamed
  // identity at -1 loses to any best.
  if (best && identity <= bestWeight) return {*best, identityAcceptable};
  return {ContentCoding::Identity, identityAcceptable};
}

}  // namespace asp::web
