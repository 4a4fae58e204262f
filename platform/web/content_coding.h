// Content codings: the compressions the host can put on a response body, and the choice among them
// that a request's Accept-Encoding header makes.
//
// Plain functions of their arguments, safe on any thread.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace asp::web {

enum class ContentCoding { Identity, Gzip, Zstd };

class Compressor;  // compressing_stream.cpp
std::unique_ptr<Compressor> makeGzipCompressor(int level);
std::unique_ptr<Compressor> makeZstdCompressor(int level);

// The codings the host can compress with, one row each, in the order the host prefers them: the
// token Content-Encoding writes and site.toml names it by, another token a request may name it by
// (or none), the most its level may be (the least is 1, the fastest), and its compressor. Adding
// a coding is adding its row (and its level's key in the site settings).
struct CodingRow {
  ContentCoding coding;
  std::string_view token;
  std::string_view alias;
  int mostLevel;
  std::unique_ptr<Compressor> (*make)(int level);
};
inline constexpr std::array<CodingRow, 2> kCodingRows{{
    {ContentCoding::Zstd, "zstd", "", 19, makeZstdCompressor},
    {ContentCoding::Gzip, "gzip", "x-gzip", 9, makeGzipCompressor},
}};

// Each coding but Identity has one row, with a token, a level range and a compressor.
constexpr bool codingRowsAreWhole() {
  for (const ContentCoding coding : {ContentCoding::Gzip, ContentCoding::Zstd}) {
    int rows = 0;
    for (const CodingRow& row : kCodingRows) {
      if (row.coding != coding) continue;
      if (row.token.empty() || row.mostLevel < 1 || !row.make) return false;
      ++rows;
    }
    if (rows != 1) return false;
  }
  for (const CodingRow& row : kCodingRows) {
    if (row.coding == ContentCoding::Identity) return false;
  }
  return true;
}
static_assert(codingRowsAreWhole(), "every content coding needs exactly one whole row");

// The row of `coding`. Requires: `coding` is not Identity.
constexpr const CodingRow& codingRow(ContentCoding coding) noexcept {
  for (const CodingRow& row : kCodingRows) {
    if (row.coding == coding) return row;
  }
  return kCodingRows.front();
}

// The coding's token as Content-Encoding writes it ("gzip", "zstd"); empty for Identity, which a
// response never names.
std::string_view codingToken(ContentCoding coding) noexcept;

// The coding a token names ("gzip", "x-gzip", "zstd", "identity"), in any case; nullopt for any
// other token.
std::optional<ContentCoding> codingOfToken(std::string_view token) noexcept;

struct CodingChoice {
  ContentCoding coding = ContentCoding::Identity;
  // Whether the client takes an uncompressed body too: a response too short to be worth
  // compressing may then go out as it is. When false with `coding` Identity, the client accepts
  // nothing the server offers.
  bool identityAcceptable = true;
};

// Chooses from `offered` (the server's codings, most preferred first) by `acceptEncoding`, the
// request's header value, or nullopt when the request has none (then the body goes uncompressed:
// a client that asks for nothing may not be able to decode anything).
//
// HTTP's rules: each element is `coding[;q=VALUE]` with a weight from 0 to 1 (1 when left out); q=0
// refuses the coding; `*` weighs every coding the header does not name; identity is acceptable
// unless refused by name or by `*;q=0`. The heaviest offered coding wins, the server's order
// deciding ties; identity wins only when the client weighs it above every offered coding. An
// element that cannot be read (a weight that is not a number from 0 to 1) counts for nothing; of
// two elements naming one coding the first counts.
CodingChoice chooseCoding(std::optional<std::string_view> acceptEncoding,
                          std::span<const ContentCoding> offered);

}  // namespace asp::web
