// Content codings: the compressions the host can put on a response body, and the choice among them
// that a request's Accept-Encoding header makes.
//
// Plain functions of their arguments, safe on any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace asp::web {

enum class ContentCoding { Identity, Gzip, Zstd };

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
