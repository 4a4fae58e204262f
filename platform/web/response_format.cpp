// Accept and the host's format parameter read as HTTP reads them, weights in thousandths.
#include "platform/web/response_format.h"

#include <array>

#include "platform/web/detail/weighted_list.h"
#include "src/automation/ascii.h"

namespace asp::web {

namespace {

using convert::OutputFormat;

// The formats in the host's order of preference, which breaks ties: the document first.
enum Slot : std::size_t { kXml, kJson, kNdjson, kCsv, kSlots };

// One spelling of a media type and the slot it asks for. Several rows may share a slot, as
// text/xml and application/xml do.
struct MediaType {
  std::string_view type;
  std::string_view subtype;
  Slot slot;
};

constexpr MediaType kMediaTypes[] = {
    {"text", "xml", kXml},
    {"application", "xml", kXml},
    {"application", "json", kJson},
    {"application", "x-ndjson", kNdjson},
    {"application", "ndjson", kNdjson},
    {"text", "csv", kCsv},
};

// How closely a range matched a slot: a more specific match overrides a less specific one.
enum Specificity : int { kUnmatched = -1, kAny = 0, kType = 1, kExact = 2 };

// What the Accept header has said so far about each slot. A slot that no range matched keeps
// weight 0, so it ends up the same as one refused with q=0.
struct Weighing {
  std::array<int, kSlots> weight{};
  std::array<int, kSlots> specificity{kUnmatched, kUnmatched, kUnmatched, kUnmatched};

  void offer(Slot slot, Specificity how, int w) {
    // Of two ranges equally specific for a slot, the first counts.
    if (how <= specificity[slot]) return;
    specificity[slot] = how;
    weight[slot] = w;
  }
};

// Slot kXml takes the default branch, whose default-built choice has the kind Document.
FormatChoice choiceOfSlot(std::size_t slot) {
  switch (slot) {
    case kJson:
      return {FormatChoice::Kind::Converted, OutputFormat::Json};
    case kNdjson:
      return {FormatChoice::Kind::Converted, OutputFormat::Ndjson};
    case kCsv:
      return {FormatChoice::Kind::Converted, OutputFormat::Csv};
    default:
      return {};
  }
}

FormatChoice chooseByAccept(std::string_view accept) {
  Weighing weighing;
  bool asked = false;
  detail::forEachWeighted(accept, [&](std::string_view range, std::string_view, int weight) {
    // Set before the range is examined, so a header holding just an unusable range, such as one
    // without '/', counts as an ask and ends as NotAcceptable, not as the document.
    asked = true;
    const std::size_t slash = range.find('/');
    if (slash == std::string_view::npos) return;
    const std::string_view type = range.substr(0, slash);
    const std::string_view subtype = range.substr(slash + 1);
    if (type == "*" && subtype == "*") {
      for (std::size_t slot = 0; slot < kSlots; ++slot) {
        weighing.offer(static_cast<Slot>(slot), kAny, weight);
      }
      return;
    }
    for (const MediaType& media : kMediaTypes) {
      if (!equalsIgnoringAsciiCase(type, media.type)) continue;
      if (subtype == "*") {
        weighing.offer(media.slot, kType, weight);
      } else if (equalsIgnoringAsciiCase(subtype, media.subtype)) {
        weighing.offer(media.slot, kExact, weight);
      }
    }
  });
  if (!asked) return {};
  std::size_t best = kSlots;
  int bestWeight = 0;
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    // The strict comparison lets the earlier slot keep a tie, which is how the order of Slot acts
    // as the preference, and it keeps a slot of weight 0 from being chosen.
    if (weighing.weight[slot] > bestWeight) {
      best = slot;
      bestWeight = weighing.weight[slot];
    }
  }
  if (best == kSlots) return {FormatChoice::Kind::NotAcceptable, OutputFormat::Json};
  return choiceOfSlot(best);
}

}  // namespace

FormatChoice chooseFormat(std::optional<std::string_view> accept,
                          std::optional<std::string_view> parameter) {
  if (parameter) {
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
      // A slot number indexes kFormatNames here, so that table must keep the order of Slot and one
      // row for each slot.
      if (equalsIgnoringAsciiCase(*parameter, kFormatNames[slot].name)) return choiceOfSlot(slot);
    }
    return {FormatChoice::Kind::NotAcceptable, OutputFormat::Json};
  }
  if (!accept || *accept == "*/*") return {};
  return chooseByAccept(*accept);
}

std::optional<std::string_view> formatParameterOf(std::string_view query) noexcept {
  // Most queries hold no '_' at all: one scan answers them.
  std::size_t at = query.find(kFormatParameter);
  while (at != std::string_view::npos) {
    const std::size_t after = at + kFormatParameter.size();
    // The name must stand at the start or after '&' and be followed by '='. In
    // "x_aspservice.format=json&_aspservice.format=csv" the first hit follows an 'x' and is passed
    // over, so the value is "csv".
    if ((at == 0 || query[at - 1] == '&') && after < query.size() && query[after] == '=') {
      const std::string_view value = query.substr(after + 1);
      return value.substr(0, value.find('&'));
    }
    at = query.find(kFormatParameter, at + 1);
  }
  return std::nullopt;
}

std::string_view contentTypeOf(OutputFormat format) noexcept {
  switch (format) {
    case OutputFormat::Json:
      return "application/json";
    case OutputFormat::Ndjson:
      return "application/x-ndjson";
    case OutputFormat::Csv:
      return "text/csv; charset=utf-8; header=present";
    case OutputFormat::Table:
      break;
  }
  // Table leaves the switch and gets the plain text type.
  return "text/plain; charset=utf-8";
}

}  // namespace asp::web
